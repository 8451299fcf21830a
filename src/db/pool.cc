#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mysql.h>

#include "db/conn.h"
#include "db/db.h"
#include "log/log.h"

namespace tarvix::db {

namespace asio = boost::asio;

struct Pool::Rep {
  Rep(const config::DatabaseConfig& settings)
      : config(settings),
        max_open(static_cast<size_t>(settings.MaxOpenConns)),
        threads(max_open) {}

  // A connection for one job: an idle one that is still open, or a new one
  // while fewer than max_open exist; otherwise waits for one to come back.
  Result<std::unique_ptr<MySQLConn>> Acquire(bool* reused);
  void Release(std::unique_ptr<MySQLConn> conn);
  void Drop(std::unique_ptr<MySQLConn> conn);
  Status RunJob(const std::function<void(Conn&)>& job);

  const config::DatabaseConfig config;
  const size_t max_open;
  std::mutex mu;
  std::condition_variable returned;
  std::vector<std::unique_ptr<MySQLConn>> idle;  // the most recently used last
  size_t open = 0;                               // idle and checked out
  bool closed = false;
  // One thread per connection allowed: a job never waits for a thread while
  // a connection is free, and jobs beyond the bound queue here.
  asio::thread_pool threads;
};

Result<std::unique_ptr<MySQLConn>> Pool::Rep::Acquire(bool* reused) {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return Status::Error("database is closed");
    if (!idle.empty()) {
      std::unique_ptr<MySQLConn> conn = std::move(idle.back());
      idle.pop_back();
      if (conn->IdleAndOpen()) {
        *reused = true;
        return conn;
      }
      lock.unlock();
      Drop(std::move(conn));
      lock.lock();
      continue;
    }
    if (open < max_open) break;
    returned.wait(lock);
  }
  ++open;
  lock.unlock();
  *reused = false;
  Result<std::unique_ptr<MySQLConn>> conn = MySQLConn::Connect(config);
  if (!conn.ok()) {
    lock.lock();
    --open;
    returned.notify_one();
  }
  return conn;
}

void Pool::Rep::Drop(std::unique_ptr<MySQLConn> conn) {
  conn.reset();
  std::lock_guard lock(mu);
  --open;
  returned.notify_one();
}

void Pool::Rep::Release(std::unique_ptr<MySQLConn> conn) {
  std::unique_lock lock(mu);
  if (conn->broken() || closed) {
    lock.unlock();
    Drop(std::move(conn));
    return;
  }
  idle.push_back(std::move(conn));
  returned.notify_one();
}

Status Pool::Rep::RunJob(const std::function<void(Conn&)>& job) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Result<std::unique_ptr<MySQLConn>> conn = Acquire(&reused);
    if (!conn.ok()) return conn.status();
    (*conn)->BeginCheckout(reused);
    try {
      job(**conn);
    } catch (...) {
      // Abandoned part-way: what the connection is in the middle of is unknown.
      Drop(std::move(*conn));
      throw;
    }
    // A connection that the server closed while it sat idle (a restart, an
    // idle time-out) is no failure of the statement: run it again, once.
    const bool again = attempt == 0 && (*conn)->lost_before_use();
    Release(std::move(*conn));
    if (!again) return Status::OK();
  }
}

Result<std::unique_ptr<Pool>> Pool::Open(const config::DatabaseConfig& config) {
  for (const auto& [name, value] : {std::pair{"host", &config.Host}, std::pair{"user", &config.User},
                                    std::pair{"password", &config.Password},
                                    std::pair{"name", &config.Name}}) {
    if (value->find('\0') != std::string::npos) {
      return Status::Error(std::string("database ") + name + " holds a NUL character");
    }
  }
  if (config.Port < 1 || config.Port > 65535) {
    return Status::Error("invalid database port " + std::to_string(config.Port));
  }
  if (config.MaxOpenConns < 1) {
    return Status::Error("max_open_conns must be at least 1, not " +
                         std::to_string(config.MaxOpenConns));
  }
  // The library's global set-up is not thread-safe; do it before any thread.
  static std::once_flag library_once;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  return std::unique_ptr<Pool>(new Pool(std::make_unique<Rep>(config)));
}

Pool::Pool(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Pool::~Pool() { Close(); }

Status Pool::Ping() {
  bool reused = false;
  Result<std::unique_ptr<MySQLConn>> conn = rep_->Acquire(&reused);
  if (!conn.ok()) return conn.status();
  (*conn)->BeginCheckout(reused);
  Status status = (*conn)->Ping();
  rep_->Release(std::move(*conn));
  return status;
}

void Pool::Close() {
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) return;
    rep_->closed = true;
    rep_->returned.notify_all();
  }
  rep_->threads.join();
  std::vector<std::unique_ptr<MySQLConn>> idle;
  {
    std::lock_guard lock(rep_->mu);
    idle.swap(rep_->idle);
    rep_->open -= idle.size();
  }
}

asio::awaitable<Status> Pool::Dispatch(std::function<void(Conn&)> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Status)>(
      [rep = rep_.get()](auto handler, std::function<void(Conn&)> job) {
        // The awaiting coroutine's executor, kept busy until the job is back
        // so that its io_context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // Posting under the lock: Close() cannot slip in between the check
        // and the post, and the threads it joins run every job posted before.
        std::lock_guard lock(rep->mu);
        if (rep->closed) {
          asio::post(home, [handler = std::move(handler)]() mutable {
            std::move(handler)(nullptr, Status::Error("database is closed"));
          });
          return;
        }
        asio::post(rep->threads, [rep, job = std::move(job), handler = std::move(handler),
                                  home = std::move(home)]() mutable {
          std::exception_ptr panic;
          Status status;
          try {
            status = rep->RunJob(job);
          } catch (...) {
            panic = std::current_exception();  // rethrown in the awaiting coroutine
          }
          asio::post(home, [handler = std::move(handler), panic,
                            status = std::move(status)]() mutable {
            std::move(handler)(panic, std::move(status));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

asio::awaitable<Result<uint64_t>> Pool::Exec(std::string_view sql, std::vector<Arg> args) {
  co_return co_await Run([&](Conn& conn) { return conn.Exec(sql, args); });
}

asio::awaitable<Result<Rows>> Pool::Query(std::string_view sql, std::vector<Arg> args) {
  co_return co_await Run([&](Conn& conn) { return conn.Query(sql, args); });
}

asio::awaitable<Result<Rows>> Pool::QueryText(std::string_view sql) {
  co_return co_await Run([&](Conn& conn) { return conn.QueryText(sql); });
}

std::unique_ptr<Pool> OpenDatabase(const config::DatabaseConfig& config) {
  Result<std::unique_ptr<Pool>> pool = Pool::Open(config);
  if (!pool.ok()) {
    log::Fatal("failed to connect to database: " + log::Escape(pool.status().message()));
  }
  Status status = (*pool)->Ping();
  if (!status.ok()) log::Fatal("failed to ping database: " + log::Escape(status.message()));
  log::Print("connected to database");
  return std::move(*pool);
}

}  // namespace tarvix::db
