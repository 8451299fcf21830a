#include "db/conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvix::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Waits in poll(2) for what a non-blocking call of the client asks for, as
// the client's blocking calls do, and gives what came to pass.
int PollFor(int fd, int status, unsigned int limit_ms) {
  pollfd p{fd, 0, 0};
  if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
  const int timeout = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(limit_ms) : -1;
  int n;
  do {
    n = poll(&p, 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return MYSQL_WAIT_TIMEOUT;
  // On an error the call finds out by its next read or write.
  int ready = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
  if (p.revents & (POLLOUT | POLLERR)) ready |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  return ready == 0 ? status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE) : ready;
}

// Runs a statement's coroutine to its end on the calling thread. Without a
// waiter it waits in poll(2) and so never suspends; the io_context only
// gives it an executor.
template <class T>
T Block(asio::awaitable<T> task) {
  static thread_local asio::io_context io;
  io.restart();
  std::optional<T> out;
  std::exception_ptr thrown;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// Statement texts are few and fixed in this server; the bound only keeps a
// caller with ever-new texts from piling up statements on the server.
constexpr size_t kMaxCachedStatements = 256;

bool IsClientError(unsigned int number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || number >= CER_MIN_ERROR;
}

enum class Kind { kText, kInt, kTime };

Kind KindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Kind::kInt;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    default:
      return Kind::kText;
  }
}

// A column that arrived as text (the plain-text protocol) in its kind; what
// does not fit its kind (an unsigned value beyond the signed range) stays text.
Field TextField(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  std::string_view text(data, length);
  switch (KindOf(field)) {
    case Kind::kInt: {
      int64_t number;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc() && end == text.data() + text.size()) return Field(number);
      break;
    }
    case Kind::kTime:
      if (std::optional<Time> time = ParseTime(text)) return Field(*time);
      break;
    case Kind::kText:
      break;
  }
  return Field(text);
}

}  // namespace

std::string ErrorText(unsigned int number, const char* sqlstate, const char* message) {
  if (IsClientError(number)) return message;
  std::string text = "Error " + std::to_string(number);
  if (sqlstate != nullptr && sqlstate[0] != '\0') text += std::string(" (") + sqlstate + ")";
  return text + ": " + message;
}

namespace {

// A lost or refused connection may work on another, but a statement that
// went out before the connection was lost may have run or not: in doubt. An
// index that a statement names and the table lacks is not found, and a row
// that a unique key holds already exists.
Status ErrorStatus(unsigned int number, const char* sqlstate, const char* message,
                   bool executed = false) {
  std::string text = ErrorText(number, sqlstate, message);
  if (executed && (number == CR_SERVER_LOST || number == CR_SERVER_GONE_ERROR)) {
    return Status::InDoubt(std::move(text));
  }
  if (IsClientError(number) || number == ER_CONNECTION_KILLED || number == ER_SERVER_SHUTDOWN) {
    return Status::Unavailable(std::move(text));
  }
  if (number == ER_KEY_DOES_NOT_EXISTS) return Status::NotFound(std::move(text));
  if (number == ER_DUP_ENTRY) return Status::AlreadyExists(std::move(text));
  return Status::Internal(std::move(text));
}

}  // namespace

// A prepared statement with its result metadata and the buffers its rows
// are fetched into, kept per connection so that a statement run again
// allocates nothing.
struct MySQLConn::Statement {
  struct Column {
    Kind kind;
    bool is_unsigned;
    int64_t number;
    MYSQL_TIME time;
    std::string text;  // grows to the longest value met
    unsigned long length;
    my_bool is_null;
    my_bool truncated;
  };

  MYSQL_STMT* stmt = nullptr;
  MYSQL_RES* metadata = nullptr;  // null for statements without a result
  std::vector<Column> columns;
  std::vector<MYSQL_BIND> binds;
  std::vector<Field> row;

  ~Statement() {
    if (metadata != nullptr) mysql_free_result(metadata);
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }

  // Points the result binds at the columns' buffers.
  void BindColumns() {
    for (size_t i = 0; i < columns.size(); ++i) {
      Column& column = columns[i];
      MYSQL_BIND& bind = binds[i];
      std::memset(&bind, 0, sizeof bind);
      bind.length = &column.length;
      bind.is_null = &column.is_null;
      bind.error = &column.truncated;
      switch (column.kind) {
        case Kind::kInt:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &column.number;
          bind.is_unsigned = column.is_unsigned;
          break;
        case Kind::kTime:
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &column.time;
          break;
        case Kind::kText:
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = column.text.data();
          bind.buffer_length = column.text.size();
          break;
      }
    }
  }
};

Result<std::unique_ptr<MySQLConn>> MySQLConn::Connect(const config::DatabaseConfig& config) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Status::Internal("out of memory");
  std::unique_ptr<MySQLConn> conn(new MySQLConn(mysql));

  // The prepared statements run on the client's non-blocking calls, which
  // need the context that this sets up.
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0) return Status::Internal("out of memory");
  // TCP even for "localhost", which would otherwise mean the Unix socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 announced in the handshake selects utf8mb4_general_ci.
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Plain TCP without TLS, and no LOAD DATA LOCAL: a server must not be able
  // to ask for this machine's files.
  my_bool off = 0;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &off);
  unsigned int no_local_files = 0;
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // A server that stops answering costs a call at most these limits; a read
  // that runs out fails the call and breaks the connection, which is then
  // closed (Fail). The connect limit covers the server's greeting too.
  for (auto [option, seconds] : {std::pair{MYSQL_OPT_CONNECT_TIMEOUT, config.ConnectTimeout},
                                 std::pair{MYSQL_OPT_READ_TIMEOUT, config.ReadTimeout},
                                 std::pair{MYSQL_OPT_WRITE_TIMEOUT, config.WriteTimeout}}) {
    if (seconds <= 0) continue;  // no limit
    unsigned int limit = static_cast<unsigned int>(std::min(seconds, kLongestLimit));
    mysql_optionsv(mysql, option, &limit);
  }

  // An IPv6 address may be written in brackets, as in a URL.
  std::string host = config.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const char* database = config.Name.empty() ? nullptr : config.Name.c_str();
  if (mysql_real_connect(mysql, host.c_str(), config.User.c_str(), config.Password.c_str(),
                         database, static_cast<unsigned int>(config.Port), nullptr, 0) == nullptr) {
    return ErrorStatus(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
  }
  // Keep-alive lets the kernel notice a peer that vanished without a word.
  int on = 1;
  setsockopt(mysql_get_socket(mysql), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return conn;
}

MySQLConn::MySQLConn(MYSQL* mysql) : mysql_(mysql) {}

MySQLConn::~MySQLConn() {
  cache_.clear();  // statements go before their connection
  Unregister();    // and the reactor lets go of the socket before it closes
  mysql_close(mysql_);
}

void MySQLConn::BeginCheckout(bool reused) {
  reused_ = reused;
  used_ = false;
  lost_before_use_ = false;
  failures_ = 0;
}

bool MySQLConn::IdleAndOpen() const {
  pollfd fd{mysql_get_socket(mysql_), POLLIN, 0};
  int n;
  do {
    n = poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  // An idle connection has nothing to read: readable means end of stream,
  // an error, or a message from a server that is closing it.
  return n == 0;
}

Status MySQLConn::Fail(unsigned int number, const char* sqlstate, const char* message,
                       bool executed) {
  if (IsClientError(number) || number == ER_CONNECTION_KILLED || number == ER_SERVER_SHUTDOWN) {
    broken_ = true;
  }
  // A failed send (server gone) never reached the server; a lost answer only
  // proves nothing ran when the request was a preparation.
  const bool lost = number == CR_SERVER_GONE_ERROR || (number == CR_SERVER_LOST && !executed);
  if (lost && reused_ && !used_) lost_before_use_ = true;
  used_ = true;
  ++failures_;
  return ErrorStatus(number, sqlstate, message, executed);
}

Status MySQLConn::Ping() {
  if (mysql_ping(mysql_) != 0) {
    return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), false);
  }
  used_ = true;
  return Status::OK();
}

namespace {

// The sockets of connections registered with one io_context's reactor. A
// connection stays registered between the calls that coroutines of that
// context make, so that a call costs no registration with the reactor and
// none undone. When the context goes away before a connection, its shutdown
// hands back the sockets still registered.
class Registrations : public asio::execution_context::service {
 public:
  // What a connection and the context share: guarded by mu.
  struct Shared {
    std::mutex mu;
    std::unordered_set<MySQLConn::Registration*> held;
  };

  static asio::execution_context::id id;

  explicit Registrations(asio::execution_context& context)
      : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override;

  std::shared_ptr<Shared> shared_;
};

asio::execution_context::id Registrations::id;

}  // namespace

// A connection's socket as registered with one io_context.
struct MySQLConn::Registration {
  std::shared_ptr<Registrations::Shared> context;
  std::optional<asio::posix::stream_descriptor> socket;  // guarded by context->mu
};

namespace {

// Takes a registered socket out of its reactor and closes the reactor's
// descriptor of it. Released, not closed by Asio: Asio counts on the close
// to take a descriptor out of the epoll set, and the client's own descriptor
// of the socket would keep it there.
void HandBack(std::optional<asio::posix::stream_descriptor> socket) {
  if (socket) ::close(socket->release());
}

// Hands the sockets back outside the lock: a wait still pending on one (a
// call abandoned with its context) ends here, and its coroutine with it,
// which may close its connection.
void Registrations::shutdown() {
  std::vector<std::optional<asio::posix::stream_descriptor>> sockets;
  {
    std::lock_guard lock(shared_->mu);
    for (MySQLConn::Registration* r : shared_->held) {
      sockets.push_back(std::exchange(r->socket, std::nullopt));
    }
    shared_->held.clear();
  }
  for (auto& socket : sockets) HandBack(std::move(socket));
}

}  // namespace

// Under the lock, so that a context going away on another thread waits in
// its shutdown until the socket is handed back, before its services go. No
// call waits on the socket here, so handing it back ends no coroutine.
void MySQLConn::Unregister() {
  if (registration_ == nullptr) return;
  {
    std::lock_guard lock(registration_->context->mu);
    registration_->context->held.erase(registration_.get());
    HandBack(std::exchange(registration_->socket, std::nullopt));
  }
  registration_.reset();
}

Result<asio::posix::stream_descriptor*> MySQLConn::RegisteredWith(
    const asio::any_io_executor& executor) {
  const std::shared_ptr<Registrations::Shared>& context =
      asio::use_service<Registrations>(asio::query(executor, asio::execution::context)).shared();
  if (registration_ != nullptr && registration_->context == context && registration_->socket) {
    return &*registration_->socket;
  }
  Unregister();
  // The reactor gets a descriptor of the socket of its own: the client closes
  // its descriptor when it loses the server, and that number may go to a new
  // socket before the registration is handed back.
  const int fd = fcntl(mysql_get_socket(mysql_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Status::Unavailable(std::string("cannot wait on the database connection: ") +
                               std::strerror(errno));
  }
  auto registration = std::make_unique<Registration>();
  registration->context = context;
  registration->socket.emplace(executor);
  boost::system::error_code ec;
  registration->socket->assign(fd, ec);
  if (ec) {
    ::close(fd);
    return Status::Unavailable("cannot wait on the database connection: " + ec.message());
  }
  {
    std::lock_guard lock(context->mu);
    context->held.insert(registration.get());
  }
  registration_ = std::move(registration);
  return &*registration_->socket;
}

// Waits on the socket through Asio for the calls awaited on an I/O thread.
// The timer's handler may run after the call has ended, so the two share
// it; the socket stays registered with the context when the call ends.
struct MySQLConn::Waiter {
  Waiter(const asio::any_io_executor& executor, asio::posix::stream_descriptor& s)
      : socket(s), timer(executor) {}

  // Called when the timer expires: ends the wait under way once it has
  // lasted its limit, or waits on until then. One timer serves every wait
  // of the call, moved on only when a wait's limit ends sooner.
  static void Expired(const std::shared_ptr<Waiter>& waiter, const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the call has ended, or the limit moved
    waiter->armed = false;
    if (!waiter->waiting || !waiter->limited) return;
    if (Clock::now() >= waiter->deadline) {
      waiter->timed_out = true;
      waiter->socket.cancel();
      return;
    }
    waiter->Arm(waiter);
  }
  void Arm(const std::shared_ptr<Waiter>& self) {
    armed = true;
    timer.expires_at(deadline);
    timer.async_wait([self](const boost::system::error_code& ec) { Expired(self, ec); });
  }

  asio::posix::stream_descriptor& socket;  // the connection's; touched only while waiting
  asio::steady_timer timer;
  Clock::time_point deadline;  // of the wait under way, when it has a limit
  bool limited = false;        // the wait under way has a limit
  bool waiting = false;
  bool armed = false;
  bool timed_out = false;
};

// Sets the connection's waiter for one call awaited on an I/O thread and
// takes it away when the call ends, however it ends.
// Without a registration with the context the call fails before it starts.
class MySQLConn::WaitHere {
 public:
  WaitHere(MySQLConn& conn, const asio::any_io_executor& executor) : conn_(conn) {
    Result<asio::posix::stream_descriptor*> socket = conn_.RegisteredWith(executor);
    status_ = socket.status();
    if (socket.ok()) conn_.waiter_ = std::make_shared<Waiter>(executor, **socket);
  }
  ~WaitHere() {
    if (conn_.waiter_ == nullptr) return;
    conn_.waiter_->timer.cancel();
    conn_.waiter_.reset();
  }
  WaitHere(const WaitHere&) = delete;
  WaitHere& operator=(const WaitHere&) = delete;

  const Status& status() const { return status_; }

 private:
  MySQLConn& conn_;
  Status status_;
};

asio::awaitable<int> MySQLConn::WaitFor(int status) {
  const bool limited = (status & MYSQL_WAIT_TIMEOUT) != 0;
  const unsigned int limit_ms = limited ? mysql_get_timeout_value_ms(mysql_) : 0;
  if (waiter_ == nullptr) co_return PollFor(mysql_get_socket(mysql_), status, limit_ms);

  Waiter& w = *waiter_;
  w.limited = limited;
  w.timed_out = false;
  if (limited) {
    w.deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    if (!w.armed || w.timer.expiry() > w.deadline) w.Arm(waiter_);
  }
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  w.waiting = true;
  boost::system::error_code ec;
  co_await w.socket.async_wait(write ? asio::posix::descriptor_base::wait_write
                                     : asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  w.waiting = false;
  // Any other error shows to the client on its next read or write.
  if (w.timed_out) co_return MYSQL_WAIT_TIMEOUT;
  co_return write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
}

asio::awaitable<Result<MySQLConn::Statement*>> MySQLConn::Prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) co_return it->second.get();

  auto statement = std::make_unique<Statement>();
  MYSQL_STMT* stmt = statement->stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    co_return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), false);
  }
  // Lets the fetch size text buffers from the longest value of the result.
  my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  int rc;
  int wait = mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size());
  while (wait != 0) wait = mysql_stmt_prepare_cont(&rc, stmt, co_await WaitFor(wait));
  if (rc != 0) {
    co_return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt),
                   false);
  }
  statement->metadata = mysql_stmt_result_metadata(stmt);

  if (cache_.size() >= kMaxCachedStatements) cache_.erase(cache_.begin());
  Statement* raw = statement.get();
  cache_.emplace(std::string(sql), std::move(statement));
  co_return raw;
}

asio::awaitable<Result<MySQLConn::Statement*>> MySQLConn::Execute(std::string_view sql,
                                                                  std::span<const Arg> args) {
  Result<Statement*> prepared = co_await Prepare(sql);
  if (!prepared.ok()) co_return prepared.status();
  MYSQL_STMT* stmt = (*prepared)->stmt;

  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != args.size()) {
    used_ = true;
    co_return Status::Internal("statement takes " + std::to_string(expected) +
                               " arguments, got " + std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    if (const auto* text = std::get_if<std::string_view>(&args[i])) {
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text->data());
      bind.buffer_length = text->size();
      lengths[i] = text->size();
      bind.length = &lengths[i];
    } else if (const auto* bytes = std::get_if<Bytes>(&args[i])) {
      // The server takes a BLOB parameter as a binary string: no character
      // set conversion or check, compared byte for byte.
      bind.buffer_type = MYSQL_TYPE_BLOB;
      bind.buffer = const_cast<uint8_t*>(bytes->data());
      bind.buffer_length = bytes->size();
      lengths[i] = bytes->size();
      bind.length = &lengths[i];
    } else {
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<int64_t*>(&std::get<int64_t>(args[i]));
    }
  }
  int rc = !binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0;
  if (rc == 0) {
    int wait = mysql_stmt_execute_start(&rc, stmt);
    while (wait != 0) wait = mysql_stmt_execute_cont(&rc, stmt, co_await WaitFor(wait));
  }
  if (rc != 0) {
    Status status =
        Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), true);
    // Failures are rare; preparing afresh next time rules out a statement
    // left in a state the server no longer knows.
    cache_.erase(cache_.find(sql));
    co_return status;
  }
  co_return *prepared;
}

asio::awaitable<Result<uint64_t>> MySQLConn::ExecRows(std::string_view sql,
                                                      std::span<const Arg> args) {
  Result<Statement*> statement = co_await Execute(sql, args);
  if (!statement.ok()) co_return statement.status();
  const uint64_t affected = mysql_stmt_affected_rows((*statement)->stmt);
  // A result nobody asked for still has to be read off the connection.
  Status read = co_await FetchRows(**statement, false, [](RowView) { return false; });
  if (!read.ok()) co_return read;
  used_ = true;
  co_return affected;
}

Result<uint64_t> MySQLConn::Exec(std::string_view sql, std::span<const Arg> args) {
  return Block(ExecRows(sql, args));
}

asio::awaitable<Result<uint64_t>> MySQLConn::ExecAsync(std::string_view sql,
                                                       std::span<const Arg> args) {
  WaitHere here(*this, co_await asio::this_coro::executor);
  if (!here.status().ok()) co_return here.status();
  co_return co_await ExecRows(sql, args);
}

Result<Rows> MySQLConn::Query(std::string_view sql, std::span<const Arg> args) {
  Rows rows;
  Status status = Block(QueryRows(sql, args, false, [&](RowView row) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  }));
  if (!status.ok()) return status;
  return rows;
}

Status MySQLConn::QueryEach(std::string_view sql, std::span<const Arg> args,
                            const std::function<bool(RowView)>& row) {
  return Block(QueryRows(sql, args, true, row));
}

asio::awaitable<Status> MySQLConn::QueryEachAsync(std::string_view sql, std::span<const Arg> args,
                                                  const std::function<bool(RowView)>& row) {
  WaitHere here(*this, co_await asio::this_coro::executor);
  if (!here.status().ok()) co_return here.status();
  co_return co_await QueryRows(sql, args, true, row);
}

asio::awaitable<Status> MySQLConn::QueryRows(std::string_view sql, std::span<const Arg> args,
                                             bool unbuffered,
                                             const std::function<bool(RowView)>& each) {
  Result<Statement*> statement = co_await Execute(sql, args);
  if (!statement.ok()) co_return statement.status();
  Status status = co_await FetchRows(**statement, unbuffered, each);
  used_ = true;
  co_return status;
}

asio::awaitable<Status> MySQLConn::FetchRows(Statement& statement, bool unbuffered,
                                             const std::function<bool(RowView)>& each) {
  if (statement.metadata == nullptr) co_return Status::OK();
  MYSQL_STMT* stmt = statement.stmt;
  auto failed = [&] {
    return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), true);
  };
  // Buffered, the whole result is read before the first fetch, so an error
  // the server sends part-way is never lost; unbuffered, each row is read
  // off the connection when it is fetched, and such an error ends the fetch.
  if (!unbuffered) {
    int rc;
    int wait = mysql_stmt_store_result_start(&rc, stmt);
    while (wait != 0) wait = mysql_stmt_store_result_cont(&rc, stmt, co_await WaitFor(wait));
    if (rc != 0) co_return failed();
  }
  const size_t count = mysql_num_fields(statement.metadata);
  statement.columns.resize(count);
  statement.binds.resize(count);
  statement.row.resize(count);
  // The kinds as the execution describes the columns, which may differ from
  // the preparation's guess (the type of "? + 1" follows its argument).
  const MYSQL_FIELD* fields = mysql_fetch_fields(statement.metadata);
  for (size_t i = 0; i < count; ++i) {
    auto& column = statement.columns[i];
    column.kind = KindOf(fields[i]);
    column.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    // max_length is known for a buffered result: one fetch per value.
    const size_t longest = unbuffered ? 0 : fields[i].max_length;
    if (column.kind == Kind::kText && column.text.size() < std::max<size_t>(longest, 256)) {
      column.text.resize(std::max<size_t>(longest, 256));
    }
  }
  statement.BindColumns();
  bool wanted = true;
  Status status;
  if (mysql_stmt_bind_result(stmt, statement.binds.data()) != 0) status = failed();
  bool rebind = false;  // a text buffer grew
  while (status.ok()) {
    if (rebind) {
      statement.BindColumns();
      if (mysql_stmt_bind_result(stmt, statement.binds.data()) != 0) {
        status = failed();
        break;
      }
      rebind = false;
    }
    int rc;
    int wait = mysql_stmt_fetch_start(&rc, stmt);
    while (wait != 0) wait = mysql_stmt_fetch_cont(&rc, stmt, co_await WaitFor(wait));
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      status = failed();
      break;
    }
    if (!wanted) continue;
    for (size_t i = 0; i < count && status.ok(); ++i) {
      auto& column = statement.columns[i];
      Field& field = statement.row[i];
      if (column.is_null) {
        field = Field();
        continue;
      }
      switch (column.kind) {
        case Kind::kInt:
          if (column.is_unsigned && column.number < 0) {
            column.text = std::to_string(static_cast<uint64_t>(column.number));
            field = Field(std::string_view(column.text));
          } else {
            field = Field(column.number);
          }
          break;
        case Kind::kTime: {
          const MYSQL_TIME& t = column.time;
          field = Field(MakeTime(static_cast<int>(t.year), static_cast<int>(t.month),
                                 static_cast<int>(t.day), static_cast<int>(t.hour),
                                 static_cast<int>(t.minute), static_cast<int>(t.second),
                                 static_cast<int>(t.second_part)));
          break;
        }
        case Kind::kText:
          if (column.length > column.text.size()) {
            // Longer than the buffer: grow it and fetch this value again in
            // full; the later rows are fetched into the larger buffer.
            column.text.resize(column.length);
            MYSQL_BIND bind;
            std::memset(&bind, 0, sizeof bind);
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = column.text.data();
            bind.buffer_length = column.text.size();
            if (mysql_stmt_fetch_column(stmt, &bind, static_cast<unsigned int>(i), 0) != 0) {
              status = failed();
            }
            rebind = true;
          }
          field = Field(std::string_view(column.text.data(), column.length));
          break;
      }
    }
    if (status.ok()) wanted = each(statement.row);
  }
  my_bool freed;
  int wait = mysql_stmt_free_result_start(&freed, stmt);
  while (wait != 0) wait = mysql_stmt_free_result_cont(&freed, stmt, co_await WaitFor(wait));
  co_return status;
}

Result<Rows> MySQLConn::QueryText(std::string_view sql) {
  Rows rows;
  Status status = TextRows(sql, false, [&](RowView row) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  });
  if (!status.ok()) return status;
  return rows;
}

Status MySQLConn::QueryTextEach(std::string_view sql, const std::function<bool(RowView)>& row) {
  return TextRows(sql, true, row);
}

Status MySQLConn::TextRows(std::string_view sql, bool unbuffered,
                           const std::function<bool(RowView)>& each) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), true);
  }
  // Unbuffered, each row is read off the connection when it is fetched; an
  // error part-way then ends the fetch and shows in mysql_errno.
  MYSQL_RES* result = unbuffered ? mysql_use_result(mysql_) : mysql_store_result(mysql_);
  if (result == nullptr) {
    if (mysql_field_count(mysql_) != 0) {
      return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), true);
    }
    used_ = true;
    return Status::OK();
  }
  const unsigned int count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<Field> row(count);
  bool wanted = true;
  while (MYSQL_ROW values = mysql_fetch_row(result)) {
    if (!wanted) continue;
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (unsigned int i = 0; i < count; ++i) {
      row[i] = values[i] == nullptr ? Field() : TextField(fields[i], values[i], lengths[i]);
    }
    wanted = each(row);
  }
  Status status;
  if (unbuffered && mysql_errno(mysql_) != 0) {
    status = Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), true);
  }
  mysql_free_result(result);
  used_ = true;
  return status;
}

}  // namespace tarvix::db
