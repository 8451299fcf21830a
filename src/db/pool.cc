#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mysql.h>

#include "db/conn.h"
#include "db/db.h"
#include "log/log.h"

namespace tarvix::db {

namespace asio = boost::asio;

// The pool is a set of workers, one thread each, and each worker keeps at
// most one connection between its jobs: so connections never exceed the
// bound, a job is handed straight to the thread that will run it (one wake
// up, no shared queue to contend for), and jobs beyond the bound wait in
// `pending` until a worker is done.
struct Pool::Rep {
  struct Worker;
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run(Rep& rep, Worker& worker) = 0;
  };

  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    std::unique_ptr<Task> task;       // handed over before `wake` is released
    std::unique_ptr<MySQLConn> conn;  // kept between jobs
  };

  explicit Rep(const config::DatabaseConfig& settings) : config(settings) {
    workers.resize(static_cast<size_t>(settings.MaxOpenConns));
    for (auto& worker : workers) {
      worker = std::make_unique<Worker>();
      worker->thread = std::thread([this, w = worker.get()] { Work(*w); });
    }
  }

  // Hands `task` to an idle worker, or queues it; false once closed.
  bool Submit(std::unique_ptr<Task> task);
  void Work(Worker& worker);
  // Runs `job` on the worker's connection, connecting first when it has
  // none or the server has closed it.
  Status RunJob(Worker& worker, const std::function<void(Conn&)>& job);

  const config::DatabaseConfig config;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<Worker*> idle;                  // guarded by mu; most recently used last
  std::deque<std::unique_ptr<Task>> pending;  // guarded by mu
  std::vector<std::unique_ptr<Worker>> workers;
};

namespace {

template <class F>
class CallTask final : public Pool::Rep::Task {
 public:
  explicit CallTask(F f) : f_(std::move(f)) {}
  void Run(Pool::Rep& rep, Pool::Rep::Worker& worker) override { f_(rep, worker); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<Pool::Rep::Task> MakeTask(F f) {
  return std::make_unique<CallTask<F>>(std::move(f));
}

}  // namespace

bool Pool::Rep::Submit(std::unique_ptr<Task> task) {
  std::unique_lock lock(mu);
  if (closed) return false;
  if (idle.empty()) {
    pending.push_back(std::move(task));
    return true;
  }
  Worker* worker = idle.back();
  idle.pop_back();
  lock.unlock();
  worker->task = std::move(task);
  worker->wake.release();
  return true;
}

void Pool::Rep::Work(Worker& worker) {
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard lock(mu);
      if (!pending.empty()) {
        task = std::move(pending.front());
        pending.pop_front();
      } else if (closed) {
        break;
      } else {
        idle.push_back(&worker);
      }
    }
    if (!task) {
      worker.wake.acquire();
      task = std::move(worker.task);
      if (!task) break;  // closing
    }
    task->Run(*this, worker);
  }
  worker.conn.reset();
}

Status Pool::Rep::RunJob(Worker& worker, const std::function<void(Conn&)>& job) {
  for (int attempt = 0;; ++attempt) {
    if (closed) return Status::Error("database is closed");
    bool reused = worker.conn != nullptr;
    if (reused && !worker.conn->IdleAndOpen()) {
      worker.conn.reset();
      reused = false;
    }
    if (!worker.conn) {
      Result<std::unique_ptr<MySQLConn>> conn = MySQLConn::Connect(config);
      if (!conn.ok()) return conn.status();
      worker.conn = std::move(*conn);
    }
    worker.conn->BeginCheckout(reused);
    try {
      job(*worker.conn);
    } catch (...) {
      // Abandoned part-way: what the connection is in the middle of is unknown.
      worker.conn.reset();
      throw;
    }
    // A connection that the server closed while it sat idle (a restart, an
    // idle time-out) is no failure of the statement: run it again, once.
    const bool again = attempt == 0 && worker.conn->lost_before_use();
    if (worker.conn->broken()) worker.conn.reset();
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
  std::promise<Status> done;
  auto task = MakeTask([&done](Rep& rep, Rep::Worker& worker) {
    Status pinged;
    Status ran = rep.RunJob(worker, [&pinged](Conn& conn) { pinged = static_cast<MySQLConn&>(conn).Ping(); });
    done.set_value(ran.ok() ? pinged : ran);
  });
  if (!rep_->Submit(std::move(task))) return Status::Error("database is closed");
  return done.get_future().get();
}

void Pool::Close() {
  std::vector<Rep::Worker*> idle;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) return;
    rep_->closed = true;
    idle.swap(rep_->idle);
  }
  for (Rep::Worker* worker : idle) worker->wake.release();  // with no task: stop
  for (auto& worker : rep_->workers) worker->thread.join();
}

asio::awaitable<Status> Pool::Dispatch(std::function<void(Conn&)> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Status)>(
      [rep = rep_.get()](auto handler, std::function<void(Conn&)> job) {
        // The awaiting coroutine's executor, kept busy until the job is back
        // so that its io_context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto task = MakeTask([job = std::move(job), shared, home](Rep& rep, Rep::Worker& worker) {
          std::exception_ptr panic;
          Status status;
          try {
            status = rep.RunJob(worker, job);
          } catch (...) {
            panic = std::current_exception();  // rethrown in the awaiting coroutine
          }
          asio::post(home, [shared, panic, status = std::move(status)]() mutable {
            std::move(*shared)(panic, std::move(status));
          });
        });
        if (!rep->Submit(std::move(task))) {
          asio::post(home, [shared]() mutable { std::move(*shared)(nullptr, Status::Error("database is closed")); });
        }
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
