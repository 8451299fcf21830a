#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mysql.h>

#include "db/conn.h"
#include "db/db.h"

namespace tarvix::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Far more connections than one server process has any use for; the bound
// keeps a mistyped setting from letting the pool open connections by the
// hundred thousand.
constexpr int64_t kMostConnections = 4096;

namespace {

constexpr char kWaitedTooLong[] = "timed out waiting for a database connection";
constexpr char kClosed[] = "database is closed";

// What a call gets from the pool: an idle connection, or the right to make
// one (no connection, status OK), or the error that ends the call.
struct Grant {
  std::unique_ptr<PooledConn> conn;
  Status status;
};

}  // namespace

// The pool holds connections, never threads: idle ones, and a count of those
// open or being made, which never exceeds the bound. A call takes an idle
// connection or makes one on its own thread; at the bound it waits in
// `waiting`, and a call that gives a connection back hands it to the oldest
// waiting call (or, when it closes it, the right to make one), resumed on its
// own executor.
struct Pool::Rep {
  struct Idle {
    std::unique_ptr<PooledConn> conn;
    const void* home;  // the io_context of its last call, whose reactor holds its socket
  };
  struct Waiter {
    // Resumes the waiting call on its own executor with `grant`; called
    // once, by whoever takes the waiter out of `waiting`.
    std::function<void(Grant)> complete;
  };

  Rep(const config::DatabaseConfig& settings, Connector connector)
      : config(settings),
        connect(std::move(connector)),
        most(static_cast<size_t>(settings.MaxOpenConns)),
        acquire_limit(std::chrono::seconds(std::min(settings.AcquireTimeout, kLongestLimit))) {}

  // An idle connection, one registered with `home` first, or the right to
  // make one, or the error that ends the call; nothing at the bound. Called
  // under mu.
  std::optional<Grant> Take(const void* home);
  // The same, or the wait for either at the bound.
  asio::awaitable<Grant> Acquire();
  // Gives back a checked-out connection (null: one that could not be made),
  // kept for the next call when `keep` is set and the pool is open; gives
  // what the caller is to close, if anything.
  std::unique_ptr<PooledConn> GiveBack(std::unique_ptr<PooledConn> conn, const void* home,
                                       bool keep);
  // Ends a wait that lasted the acquire limit, unless it has ended already.
  void Expire(const std::shared_ptr<Waiter>& waiter);

  const config::DatabaseConfig config;
  const Connector connect;
  const size_t most;
  const Clock::duration acquire_limit;  // zero: none
  mutable std::mutex mu;
  bool closed = false;                        // guarded by mu
  std::vector<Idle> idle;                     // guarded by mu; most recently used last
  std::list<std::shared_ptr<Waiter>> waiting;  // guarded by mu; oldest first
  size_t open = 0;    // guarded by mu; open or being made
  size_t in_use = 0;  // guarded by mu
  std::atomic<uint64_t> errors{0};
};

std::optional<Grant> Pool::Rep::Take(const void* home) {
  if (closed) {
    errors.fetch_add(1, std::memory_order_relaxed);
    return Grant{nullptr, Status::Unavailable(kClosed)};
  }
  if (!idle.empty()) {
    // One already registered with the caller's context saves registering
    // it again.
    auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const Idle& i) { return i.home == home; });
    if (it == idle.rend()) it = idle.rbegin();
    std::unique_ptr<PooledConn> conn = std::move(it->conn);
    idle.erase(std::next(it).base());
    ++in_use;
    return Grant{std::move(conn), Status::OK()};
  }
  if (open < most) {
    ++open;
    ++in_use;
    return Grant{nullptr, Status::OK()};
  }
  return std::nullopt;
}

asio::awaitable<Grant> Pool::Rep::Acquire() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_lock lock(mu);
  if (std::optional<Grant> taken = Take(&asio::query(executor, asio::execution::context))) {
    co_return std::move(*taken);
  }
  auto waiter = std::make_shared<Waiter>();
  std::optional<asio::steady_timer> timer;
  if (acquire_limit > Clock::duration::zero()) timer.emplace(executor, acquire_limit);
  // Queued and suspended under the one lock, so that no connection given
  // back in between is missed.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Grant)>(
      [&](auto handler) {
        // The caller's executor stays busy while it waits, so that its
        // io_context's run goes on until the wait ends.
        auto work = asio::prefer(asio::get_associated_executor(handler, executor),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        asio::steady_timer* waits = timer ? &*timer : nullptr;
        waiter->complete = [shared, work, waits](Grant grant) {
          asio::post(work, [shared, waits, grant = std::move(grant)]() mutable {
            if (waits != nullptr) waits->cancel();  // the frame is still suspended here
            std::move(*shared)(std::move(grant));
          });
        };
        waiting.push_back(waiter);
        lock.unlock();
        if (waits != nullptr) {
          waits->async_wait([this, waiter](const boost::system::error_code& ec) {
            if (!ec) Expire(waiter);
          });
        }
      },
      asio::use_awaitable);
}

void Pool::Rep::Expire(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu);
    auto it = std::find(waiting.begin(), waiting.end(), waiter);
    if (it == waiting.end()) return;  // granted or closed meanwhile
    waiting.erase(it);
  }
  errors.fetch_add(1, std::memory_order_relaxed);
  waiter->complete(Grant{nullptr, Status::DeadlineExceeded(kWaitedTooLong)});
}

std::unique_ptr<PooledConn> Pool::Rep::GiveBack(std::unique_ptr<PooledConn> conn,
                                                const void* home, bool keep) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu);
    --in_use;
    if (closed || !keep || conn == nullptr) {
      --open;
      if (closed || waiting.empty()) return conn;
      // The next call makes a connection of its own in place of this one.
      next = std::move(waiting.front());
      waiting.pop_front();
      ++open;
      ++in_use;
    } else if (waiting.empty()) {
      idle.push_back({std::move(conn), home});
      return nullptr;
    } else {
      next = std::move(waiting.front());
      waiting.pop_front();
      ++in_use;
    }
  }
  next->complete(Grant{std::move(conn), Status::OK()});
  return nullptr;
}

Result<std::unique_ptr<Pool>> Pool::Open(const config::DatabaseConfig& config) {
  return Open(config, [](const config::DatabaseConfig& settings)
                          -> asio::awaitable<Result<std::unique_ptr<PooledConn>>> {
    Result<std::unique_ptr<MySQLConn>> conn = co_await MySQLConn::Connect(settings);
    if (!conn.ok()) co_return conn.status();
    co_return std::unique_ptr<PooledConn>(std::move(*conn));
  });
}

Result<std::unique_ptr<Pool>> Pool::Open(const config::DatabaseConfig& config,
                                         Connector connect) {
  for (const auto& [name, value] : {std::pair{"host", &config.Host}, std::pair{"user", &config.User},
                                    std::pair{"password", &config.Password},
                                    std::pair{"name", &config.Name}}) {
    if (value->find('\0') != std::string::npos) {
      return Status::InvalidArgument(std::string("database ") + name + " holds a NUL character");
    }
  }
  if (config.Port < 1 || config.Port > 65535) {
    return Status::InvalidArgument("invalid database port " + std::to_string(config.Port));
  }
  if (config.MaxOpenConns < 1) {
    return Status::InvalidArgument("max_open_conns must be at least 1, not " +
                                   std::to_string(config.MaxOpenConns));
  }
  if (config.MaxOpenConns > kMostConnections) {
    return Status::InvalidArgument("max_open_conns must be at most " +
                                   std::to_string(kMostConnections) + ", not " +
                                   std::to_string(config.MaxOpenConns));
  }
  // The library's global set-up is not thread-safe; do it before any
  // connection is made.
  static std::once_flag library_once;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  return std::unique_ptr<Pool>(new Pool(std::make_shared<Rep>(config, std::move(connect))));
}

Pool::Pool(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

Pool::~Pool() { Close(); }

Pool::Stats Pool::stats() const {
  Stats stats;
  std::lock_guard lock(rep_->mu);
  stats.open = rep_->open;
  stats.in_use = rep_->in_use;
  stats.waiting = rep_->waiting.size();
  stats.errors = rep_->errors.load(std::memory_order_relaxed);
  return stats;
}

void Pool::Close() {
  std::vector<Rep::Idle> idle;
  std::list<std::shared_ptr<Rep::Waiter>> waiting;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) return;
    rep_->closed = true;
    idle.swap(rep_->idle);
    waiting.swap(rep_->waiting);
    rep_->open -= idle.size();
  }
  for (const auto& waiter : waiting) waiter->complete(Grant{nullptr, Status::Unavailable(kClosed)});
  // Closed here, on the closing thread: an idle connection has nothing
  // under way, and its farewell fits the socket's buffer.
  idle.clear();
}

asio::awaitable<Status> Pool::Use(std::function<asio::awaitable<void>(Conn&)> job) {
  // Kept alive by the call even when the Pool goes before it ends.
  const std::shared_ptr<Rep> rep = rep_;
  const void* home = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  for (int attempt = 0;; ++attempt) {
    // Mostly had at once, without the frame of a coroutine that may wait.
    std::optional<Grant> taken;
    {
      std::lock_guard lock(rep->mu);
      taken = rep->Take(home);
    }
    if (!taken) taken = co_await rep->Acquire();
    Grant grant = std::move(*taken);
    if (!grant.status.ok()) co_return grant.status;
    // Gives the connection (or its place) back however the call ends; a
    // call abandoned part-way (an exception, or its coroutine destroyed)
    // leaves its connection in an unknown state, and so closed.
    struct Checkout {
      ~Checkout() {
        if (!given_back) rep.GiveBack(std::move(conn), home, false);
      }
      Rep& rep;
      const void* home;
      std::unique_ptr<PooledConn> conn;
      bool given_back = false;
    } checkout{*rep, home, std::move(grant.conn)};
    bool reused = checkout.conn != nullptr;
    if (reused && (checkout.conn->broken() || !checkout.conn->IdleAndOpen())) {
      // Closed by the server while idle (a restart, an idle time-out).
      co_await checkout.conn->Close();
      checkout.conn.reset();
      reused = false;
    }
    if (checkout.conn == nullptr) {
      Result<std::unique_ptr<PooledConn>> made = co_await rep->connect(rep->config);
      if (!made.ok()) {
        rep->errors.fetch_add(1, std::memory_order_relaxed);
        co_return made.status();
      }
      checkout.conn = std::move(*made);
    }
    PooledConn& conn = *checkout.conn;
    conn.BeginCheckout(reused);
    co_await job(conn);
    // A connection that the server closed while it sat idle is no failure
    // of the statement: run it again, once, on another.
    const bool again = attempt == 0 && conn.lost_before_use();
    if (!again && conn.failures() > 0) {
      rep->errors.fetch_add(static_cast<uint64_t>(conn.failures()), std::memory_order_relaxed);
    }
    const bool keep = !conn.broken();
    checkout.given_back = true;
    if (std::unique_ptr<PooledConn> done = rep->GiveBack(std::move(checkout.conn), home, keep)) {
      co_await done->Close();
    }
    if (!again) co_return Status::OK();
  }
}

asio::awaitable<Status> Pool::Probe() {
  co_return co_await Run([](Conn& conn) { return static_cast<PooledConn&>(conn).Ping(); });
}

asio::awaitable<Result<uint64_t>> Pool::Exec(std::string_view sql, std::vector<Arg> args) {
  co_return co_await Run([&](Conn& conn) { return conn.Exec(sql, args); });
}

asio::awaitable<Status> Pool::QueryEach(std::string_view sql, std::vector<Arg> args,
                                        std::function<bool(RowView)> row) {
  co_return co_await Run([&](Conn& conn) { return conn.QueryEach(sql, args, row); });
}

asio::awaitable<Result<Rows>> Pool::Query(std::string_view sql, std::vector<Arg> args) {
  co_return co_await Run([&](Conn& conn) { return conn.Query(sql, args); });
}

asio::awaitable<Result<Rows>> Pool::QueryText(std::string_view sql) {
  co_return co_await Run([&](Conn& conn) { return conn.QueryText(sql); });
}

asio::awaitable<Result<Rows>> Conn::Query(std::string_view sql, std::span<const Arg> args) {
  Rows rows;
  Status status = co_await QueryEach(sql, args, [&](RowView row) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  });
  if (!status.ok()) co_return status;
  co_return rows;
}

asio::awaitable<Result<Rows>> Conn::QueryText(std::string_view sql) {
  Rows rows;
  Status status = co_await QueryTextEach(sql, [&](RowView row) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  });
  if (!status.ok()) co_return status;
  co_return rows;
}

}  // namespace tarvix::db
