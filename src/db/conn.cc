#include "db/conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvix::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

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
  // The arguments' binds, and the lengths they point at.
  std::vector<MYSQL_BIND> params;
  std::vector<unsigned long> lengths;

  // A statement still set here goes after its connection has closed, when
  // the client frees it without a word to the server; Forget closes one on
  // an open connection first.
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

namespace {

// The waits with a limit under way on one io_context, watched by one timer.
// The timer is armed while any of them is under way, for the earliest limit
// or a later one (armed again when it expires before the next limit runs
// out), and cancelled once none is, so that the context's run can end. Under
// load, with waits always under way, it is armed about once per length of a
// limit, not once per call. For an io_context run by one thread, as the
// server's are: the waits are made and ended there, and only its shutdown
// runs elsewhere.
class Deadlines : public asio::execution_context::service {
 public:
  // One wait under way, linked in while it lasts.
  struct Wait {
    Clock::time_point deadline;
    asio::posix::stream_descriptor* socket;
    bool timed_out = false;
    Wait* prev = nullptr;
    Wait* next = nullptr;
  };

  static asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& context) : asio::execution_context::service(context) {}

  void Add(Wait* wait, const asio::any_io_executor& executor) {
    wait->next = waits_;
    if (waits_ != nullptr) waits_->prev = wait;
    waits_ = wait;
    if (shut_down_) return;
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || wait->deadline < timer_->expiry()) Arm(wait->deadline);
  }

  void Remove(Wait* wait) {
    if (wait->prev != nullptr) wait->prev->next = wait->next;
    if (wait->next != nullptr) wait->next->prev = wait->prev;
    if (waits_ == wait) waits_ = wait->next;
    if (waits_ == nullptr && armed_) {
      armed_ = false;
      timer_->cancel();
    }
  }

 private:
  void Arm(Clock::time_point when) {
    armed_ = true;
    timer_->expires_at(when);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      // A timer that had expired when it was set again finds its expiry
      // moved on.
      if (!ec && timer_->expiry() <= Clock::now()) Expired();
    });
  }

  // Ends the waits whose limit has run out and arms the timer for the
  // earliest of the others.
  void Expired() {
    armed_ = false;
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Wait* wait = waits_; wait != nullptr; wait = wait->next) {
      if (wait->timed_out) continue;
      if (now >= wait->deadline) {
        wait->timed_out = true;
        wait->socket->cancel();
      } else if (!next || wait->deadline < *next) {
        next = wait->deadline;
      }
    }
    if (next) Arm(*next);
  }

  // The timer goes before the context's timer service; waits that end in
  // the shutdown (their coroutines destroyed) only unlink themselves.
  void shutdown() override {
    shut_down_ = true;
    armed_ = false;
    timer_.reset();
  }

  std::optional<asio::steady_timer> timer_;
  Wait* waits_ = nullptr;
  bool armed_ = false;
  bool shut_down_ = false;
};

asio::execution_context::id Deadlines::id;

}  // namespace

asio::awaitable<int> MySQLConn::WaitFor(int status) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Registered at the first wait, once the socket exists: a connect makes
  // it only in its first step.
  Result<asio::posix::stream_descriptor*> socket =
      registration_.With(mysql_get_socket(mysql_), executor);
  // Without a way to wait the call cannot go on: what it is told instead
  // ends it with a time-out, and the connection is closed.
  if (!socket.ok()) co_return MYSQL_WAIT_TIMEOUT;
  // Unlinked however the wait ends, its coroutine destroyed included.
  struct Watched {
    ~Watched() {
      if (deadlines != nullptr) deadlines->Remove(&wait);
    }
    Deadlines* deadlines = nullptr;
    Deadlines::Wait wait;
  } watched;
  watched.wait.socket = *socket;
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    watched.wait.deadline =
        Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
    watched.deadlines =
        &asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
    watched.deadlines->Add(&watched.wait, executor);
  }
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  boost::system::error_code ec;
  co_await (*socket)->async_wait(write ? asio::posix::descriptor_base::wait_write
                                       : asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
  // Any other error shows to the client on its next read or write.
  if (watched.wait.timed_out) co_return MYSQL_WAIT_TIMEOUT;
  co_return write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
}

// Runs one non-blocking call of the client to its end: its _start call,
// then its _cont call, which names what came to pass `ready`, after each
// wait. A macro, not a coroutine, so that a fetch costs no frame.
#define TARVIX_AWAIT_CALL(start_call, cont_call)                          \
  do {                                                                   \
    int wait = (start_call);                                            \
    while (wait != 0) {                                                 \
      const int ready = co_await WaitFor(wait);                        \
      /* the client's text for a limit that ran out names errno */      \
      if (ready & MYSQL_WAIT_TIMEOUT) errno = ETIMEDOUT;                \
      wait = (cont_call);                                               \
    }                                                                    \
  } while (0)

MySQLConn::MySQLConn(MYSQL* mysql) : mysql_(mysql) {}

// A connection closed here is one abandoned part-way or never said goodbye
// to: the client's close sends at most its farewell, and the statements go
// after it, without a word.
MySQLConn::~MySQLConn() {
  registration_.Reset();  // the reactor lets go of the socket before it closes
  if (mysql_ != nullptr) mysql_close(mysql_);
  cache_.clear();
}

asio::awaitable<void> MySQLConn::Close() {
  if (mysql_ == nullptr) co_return;
  TARVIX_AWAIT_CALL(mysql_close_start(mysql_), mysql_close_cont(mysql_, ready));
  mysql_ = nullptr;  // freed by the client
  registration_.Reset();
  cache_.clear();
}

namespace {

// The client's text for a failed connect names the address it was given;
// the one to show is the host of the settings.
std::string NamingHost(std::string message, const std::string& address, const std::string& host) {
  const std::string quoted = "'" + address + "'";
  if (address != host) {
    if (size_t at = message.find(quoted); at != std::string::npos) {
      message.replace(at, quoted.size(), "'" + host + "'");
    }
  }
  return message;
}

// Asio's resolver resolves on a thread of each io_context that asks: one
// per I/O thread once enough connections are made. Names are resolved on
// one thread of the process instead, made when the first name comes.
asio::thread_pool& ResolvingThread() {
  static asio::thread_pool resolving(1);
  return resolving;
}

// The addresses of `host`, each once, in the resolver's order; run on the
// resolving thread, where it may block.
asio::awaitable<std::pair<boost::system::error_code, std::vector<std::string>>> Resolve(
    std::string host, std::string port) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  std::vector<std::string> addresses;
  for (const auto& entry : found) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  co_return std::make_pair(ec, std::move(addresses));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<MySQLConn>>> MySQLConn::Connect(
    const config::DatabaseConfig& config) {
  // An IPv6 address may be written in brackets, as in a URL.
  std::string host = config.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The client would resolve a name with a blocking call: the addresses
  // come from Asio's resolver instead, and the client is handed each in turn.
  std::vector<std::string> addresses;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    addresses.push_back(host);
  } else {
    std::tie(ec, addresses) = co_await asio::co_spawn(
        ResolvingThread(), Resolve(host, std::to_string(config.Port)), asio::use_awaitable);
    if (ec) {
      co_return Status::Unavailable("Unknown server host '" + host + "' (" + ec.message() + ")");
    }
  }
  Status failed = Status::Unavailable("Unknown server host '" + host + "'");
  for (const std::string& address : addresses) {
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) co_return Status::Internal("out of memory");
    std::unique_ptr<MySQLConn> conn(new MySQLConn(mysql));
    failed = co_await conn->ConnectTo(address, config);
    if (failed.ok()) co_return conn;
    failed = Status::WithMessage(failed, NamingHost(failed.message(), address, host));
    // Refused by the server itself: another address of it would say the same.
    if (!failed.IsUnavailable()) break;
  }
  co_return failed;
}

asio::awaitable<Status> MySQLConn::ConnectTo(const std::string& address,
                                             const config::DatabaseConfig& config) {
  // The client's non-blocking calls need the context that this sets up.
  if (mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    co_return Status::Internal("out of memory");
  }
  // TCP even for "localhost", which would otherwise mean the Unix socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 announced in the handshake selects utf8mb4_general_ci.
  mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Plain TCP without TLS, and no LOAD DATA LOCAL: a server must not be able
  // to ask for this machine's files.
  my_bool off = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_SSL_ENFORCE, &off);
  unsigned int no_local_files = 0;
  mysql_optionsv(mysql_, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // A server that stops answering costs a call at most these limits; a read
  // that runs out fails the call and breaks the connection, which is then
  // closed (Fail). The connect limit covers the server's greeting too.
  for (auto [option, seconds] : {std::pair{MYSQL_OPT_CONNECT_TIMEOUT, config.ConnectTimeout},
                                 std::pair{MYSQL_OPT_READ_TIMEOUT, config.ReadTimeout},
                                 std::pair{MYSQL_OPT_WRITE_TIMEOUT, config.WriteTimeout}}) {
    if (seconds <= 0) continue;  // no limit
    unsigned int limit = static_cast<unsigned int>(std::min(seconds, kLongestLimit));
    mysql_optionsv(mysql_, option, &limit);
  }
  const char* database = config.Name.empty() ? nullptr : config.Name.c_str();
  MYSQL* connected = nullptr;
  TARVIX_AWAIT_CALL(
      mysql_real_connect_start(&connected, mysql_, address.c_str(), config.User.c_str(),
                               config.Password.c_str(), database,
                               static_cast<unsigned int>(config.Port), nullptr, 0),
      mysql_real_connect_cont(&connected, mysql_, ready));
  if (connected == nullptr) {
    co_return ErrorStatus(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
  }
  // Keep-alive lets the kernel notice a peer that vanished without a word.
  int on = 1;
  setsockopt(mysql_get_socket(mysql_), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  co_return Status::OK();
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

Status MySQLConn::FailConn(bool executed) {
  return Fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_), executed);
}

Status MySQLConn::FailStmt(MYSQL_STMT* stmt, bool executed) {
  return Fail(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), executed);
}

asio::awaitable<Status> MySQLConn::Ping() {
  int rc = 0;
  TARVIX_AWAIT_CALL(mysql_ping_start(&rc, mysql_), mysql_ping_cont(&rc, mysql_, ready));
  if (rc != 0) co_return FailConn(false);
  used_ = true;
  co_return Status::OK();
}

asio::awaitable<void> MySQLConn::Forget(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) co_return;
  std::unique_ptr<Statement> statement = std::move(it->second);
  cache_.erase(it);
  my_bool rc = 0;
  TARVIX_AWAIT_CALL(mysql_stmt_close_start(&rc, statement->stmt),
                    mysql_stmt_close_cont(&rc, statement->stmt, ready));
  statement->stmt = nullptr;  // freed by the client
}

asio::awaitable<Result<MySQLConn::Statement*>> MySQLConn::Prepare(std::string_view sql) {
  if (cache_.size() >= kMaxCachedStatements) co_await Forget(cache_.begin()->first);

  auto statement = std::make_unique<Statement>();
  MYSQL_STMT* stmt = statement->stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return FailConn(false);
  int rc = 0;
  TARVIX_AWAIT_CALL(mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size()),
                    mysql_stmt_prepare_cont(&rc, stmt, ready));
  if (rc != 0) {
    Status failed = FailStmt(stmt, false);
    // Closed on the server's side already; the client frees it without a word.
    my_bool closed = 0;
    TARVIX_AWAIT_CALL(mysql_stmt_close_start(&closed, stmt),
                      mysql_stmt_close_cont(&closed, stmt, ready));
    statement->stmt = nullptr;
    co_return failed;
  }
  statement->metadata = mysql_stmt_result_metadata(stmt);
  Statement* raw = statement.get();
  cache_.emplace(std::string(sql), std::move(statement));
  co_return raw;
}

asio::awaitable<Result<MySQLConn::Statement*>> MySQLConn::Execute(std::string_view sql,
                                                                  std::span<const Arg> args) {
  // A statement in the cache costs no coroutine frame of Prepare's.
  auto cached = cache_.find(sql);
  Statement* found = cached != cache_.end() ? cached->second.get() : nullptr;
  if (found == nullptr) {
    Result<Statement*> prepared = co_await Prepare(sql);
    if (!prepared.ok()) co_return prepared.status();
    found = *prepared;
  }
  Statement& statement = *found;
  MYSQL_STMT* stmt = statement.stmt;

  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != args.size()) {
    used_ = true;
    co_return Status::Internal("statement takes " + std::to_string(expected) +
                               " arguments, got " + std::to_string(args.size()));
  }
  std::vector<MYSQL_BIND>& binds = statement.params;
  std::vector<unsigned long>& lengths = statement.lengths;
  binds.resize(args.size());
  lengths.resize(args.size());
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
    TARVIX_AWAIT_CALL(mysql_stmt_execute_start(&rc, stmt),
                      mysql_stmt_execute_cont(&rc, stmt, ready));
  }
  if (rc != 0) {
    Status status = FailStmt(stmt, true);
    // Failures are rare; preparing afresh next time rules out a statement
    // left in a state the server no longer knows.
    co_await Forget(sql);
    co_return status;
  }
  co_return &statement;
}

asio::awaitable<Result<uint64_t>> MySQLConn::Exec(std::string_view sql,
                                                  std::span<const Arg> args) {
  Result<Statement*> statement = co_await Execute(sql, args);
  if (!statement.ok()) co_return statement.status();
  const uint64_t affected = mysql_stmt_affected_rows((*statement)->stmt);
  // A result nobody asked for still has to be read off the connection.
  Status read = co_await FetchRows(**statement, [](RowView) { return false; });
  if (!read.ok()) co_return read;
  used_ = true;
  co_return affected;
}

asio::awaitable<Status> MySQLConn::QueryEach(std::string_view sql, std::span<const Arg> args,
                                             const std::function<bool(RowView)>& row) {
  Result<Statement*> statement = co_await Execute(sql, args);
  if (!statement.ok()) co_return statement.status();
  Status status = co_await FetchRows(**statement, row);
  used_ = true;
  co_return status;
}

Status MySQLConn::BindResult(Statement& statement) {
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
    if (column.kind == Kind::kText && column.text.size() < 256) column.text.resize(256);
  }
  statement.BindColumns();
  if (mysql_stmt_bind_result(statement.stmt, statement.binds.data()) != 0) {
    return FailStmt(statement.stmt, true);
  }
  return Status::OK();
}

Status MySQLConn::ReadRow(Statement& statement, bool* rebind) {
  for (size_t i = 0; i < statement.columns.size(); ++i) {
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
          // full, from what the client holds already; the later rows are
          // fetched into the larger buffer.
          column.text.resize(column.length);
          MYSQL_BIND bind;
          std::memset(&bind, 0, sizeof bind);
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = column.text.data();
          bind.buffer_length = column.text.size();
          if (mysql_stmt_fetch_column(statement.stmt, &bind, static_cast<unsigned int>(i), 0) !=
              0) {
            return FailStmt(statement.stmt, true);
          }
          *rebind = true;
        }
        field = Field(std::string_view(column.text.data(), column.length));
        break;
    }
  }
  return Status::OK();
}

asio::awaitable<Status> MySQLConn::FetchRows(Statement& statement,
                                             const std::function<bool(RowView)>& each) {
  if (statement.metadata == nullptr) co_return Status::OK();
  MYSQL_STMT* stmt = statement.stmt;
  // Each row is read off the connection when it is fetched; an error the
  // server sends part-way ends the fetch.
  Status status = BindResult(statement);
  bool wanted = true;
  bool rebind = false;  // a text buffer grew
  while (status.ok()) {
    if (rebind) {
      statement.BindColumns();
      if (mysql_stmt_bind_result(stmt, statement.binds.data()) != 0) {
        status = FailStmt(stmt, true);
        break;
      }
      rebind = false;
    }
    int rc = 0;
    TARVIX_AWAIT_CALL(mysql_stmt_fetch_start(&rc, stmt), mysql_stmt_fetch_cont(&rc, stmt, ready));
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      status = FailStmt(stmt, true);
      break;
    }
    if (!wanted) continue;
    status = ReadRow(statement, &rebind);
    if (status.ok()) wanted = each(statement.row);
  }
  my_bool freed = 0;
  TARVIX_AWAIT_CALL(mysql_stmt_free_result_start(&freed, stmt),
                    mysql_stmt_free_result_cont(&freed, stmt, ready));
  co_return status;
}

asio::awaitable<Status> MySQLConn::QueryTextEach(std::string_view sql,
                                                 const std::function<bool(RowView)>& each) {
  int rc = 0;
  TARVIX_AWAIT_CALL(mysql_real_query_start(&rc, mysql_, sql.data(), sql.size()),
                    mysql_real_query_cont(&rc, mysql_, ready));
  if (rc != 0) co_return FailConn(true);
  // Each row is read off the connection when it is fetched; an error
  // part-way then ends the fetch and shows in mysql_errno.
  MYSQL_RES* result = mysql_use_result(mysql_);
  if (result == nullptr) {
    if (mysql_field_count(mysql_) != 0) co_return FailConn(true);
    used_ = true;
    co_return Status::OK();
  }
  const unsigned int count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<Field> row(count);
  bool wanted = true;
  for (;;) {
    MYSQL_ROW values = nullptr;
    TARVIX_AWAIT_CALL(mysql_fetch_row_start(&values, result),
                      mysql_fetch_row_cont(&values, result, ready));
    if (values == nullptr) break;
    if (!wanted) continue;
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (unsigned int i = 0; i < count; ++i) {
      row[i] = values[i] == nullptr ? Field() : TextField(fields[i], values[i], lengths[i]);
    }
    wanted = each(row);
  }
  Status status;
  if (mysql_errno(mysql_) != 0) status = FailConn(true);
  TARVIX_AWAIT_CALL(mysql_free_result_start(result), mysql_free_result_cont(result, ready));
  used_ = true;
  co_return status;
}

}  // namespace tarvix::db
