#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mysql.h>

#include "db/conn.h"
#include "db/db.h"
#include "log/log.h"

namespace tarvix::db {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Far more connections than one server process has any use for; the bound
// keeps a mistyped setting from asking for a thread per connection by the
// hundred thousand.
constexpr int64_t kMostConnections = 4096;

// The pool is a set of workers, one thread each, and each worker keeps at
// most one connection between its jobs: so connections never exceed the
// bound, a job is handed straight to the thread that will run it (one wake
// up, no shared queue to contend for), and jobs beyond the bound wait in
// `pending` until a worker is done, for at most the acquire limit.
//
// A streaming job holds its worker for as long as the consumer of its rows
// takes, which a stalled client can make long. At most `stream_slots` of
// them run at once, so the other workers stay free for the other calls;
// further ones wait in `pending_streams`, under the same limit.
struct Pool::Rep {
  struct Worker;
  class Task {
   public:
    explicit Task(bool streaming) : streams(streaming) {}
    virtual ~Task() = default;
    virtual void Run(Rep& rep, Worker& worker) = 0;
    // In place of Run, for a task that will not run: the pool is closed, or
    // it waited longer than the acquire limit.
    virtual void Drop(Status why) = 0;

    const bool streams;
    Clock::time_point queued;  // when it began to wait
    // Set by Run: what to do once the worker is free again, so that whoever
    // it tells finds the connection back in the pool.
    std::function<void()> then;
  };

  struct Worker {
    std::thread thread;
    std::binary_semaphore wake{0};
    std::unique_ptr<Task> task;       // handed over before `wake` is released
    std::unique_ptr<PooledConn> conn;  // kept between jobs
    // The io_context whose coroutines ran the last call on this worker's
    // connection: it is registered with that context's reactor. A hint for
    // TakeReady; written while the worker is checked out.
    const void* home = nullptr;
  };

  Rep(const config::DatabaseConfig& settings, Connector connector)
      : config(settings),
        connect(std::move(connector)),
        stream_slots(std::max<size_t>(1, static_cast<size_t>(settings.MaxOpenConns) / 2)),
        acquire_limit(std::chrono::seconds(std::min(settings.AcquireTimeout, kLongestLimit))) {}

  // Starts the workers, and the watch over waiting tasks when waits are
  // limited. On failure the threads started so far are left for Close.
  Status Start();
  // Hands `task` to an idle worker or queues it; drops it once closed.
  void Submit(std::unique_ptr<Task> task);
  // The oldest waiting task that a free worker may run, or null; under mu.
  std::unique_ptr<Task> TakeLocked();
  void Work(Worker& worker);
  // Drops the tasks that have waited longer than the acquire limit.
  void Expire();
  // Runs `job` on the worker's connection, connecting first when it has
  // none or the server has closed it.
  Status RunJob(Worker& worker, const std::function<void(Conn&)>& job);
  // Closes the worker's connection, if any.
  void CloseConn(Worker& worker);
  // The most recently used idle worker whose last call ran on `home`, else
  // the most recently used one, taken out of the idle set, when its
  // connection can run statements on the caller's thread; else null.
  Worker* TakeReady(const void* home);
  // Gives back a worker that TakeReady took: to the oldest waiting task, or
  // to the idle set, closing its connection first on the worker's own
  // thread when `close` is set.
  void GiveBack(Worker& worker, bool close);

  const config::DatabaseConfig config;
  const Connector connect;
  const size_t stream_slots;            // half the workers, at least one
  const Clock::duration acquire_limit;  // zero: none
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable queue_started;  // a queue was empty, or closing
  std::vector<Worker*> idle;              // guarded by mu; most recently used last
  // Guarded by mu, oldest first. Every task may wait equally long, so the
  // first of each queue is the next to expire.
  std::deque<std::unique_ptr<Task>> pending;
  std::deque<std::unique_ptr<Task>> pending_streams;
  size_t streams = 0;  // streaming tasks running; guarded by mu
  std::vector<std::unique_ptr<Worker>> workers;
  std::thread expirer;
  // Written on failures and when connections open or close, never per call.
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> errors{0};
};

namespace {

constexpr char kWaitedTooLong[] = "timed out waiting for a database connection";

template <class R, class D>
class CallTask final : public Pool::Rep::Task {
 public:
  CallTask(bool streaming, R run, D drop)
      : Task(streaming), run_(std::move(run)), drop_(std::move(drop)) {}
  void Run(Pool::Rep& rep, Pool::Rep::Worker& worker) override { run_(rep, worker, *this); }
  void Drop(Status why) override { drop_(std::move(why)); }

 private:
  R run_;
  D drop_;
};

template <class R, class D>
std::unique_ptr<Pool::Rep::Task> MakeTask(bool streaming, R run, D drop) {
  return std::make_unique<CallTask<R, D>>(streaming, std::move(run), std::move(drop));
}

}  // namespace

Status Pool::Rep::Start() {
  workers.reserve(static_cast<size_t>(config.MaxOpenConns));
  try {
    while (workers.size() < workers.capacity()) {
      auto worker = std::make_unique<Worker>();
      worker->thread = std::thread([this, w = worker.get()] { Work(*w); });
      workers.push_back(std::move(worker));
    }
    if (acquire_limit > Clock::duration::zero()) expirer = std::thread([this] { Expire(); });
  } catch (const std::system_error& e) {
    return Status::Internal(std::string("cannot start database worker thread: ") + e.what());
  }
  return Status::OK();
}

void Pool::Rep::Submit(std::unique_ptr<Task> task) {
  std::unique_lock lock(mu);
  if (closed) {
    lock.unlock();
    errors.fetch_add(1, std::memory_order_relaxed);
    task->Drop(Status::Unavailable("database is closed"));
    return;
  }
  if (idle.empty() || (task->streams && streams == stream_slots)) {
    auto& waiting = task->streams ? pending_streams : pending;
    task->queued = Clock::now();
    waiting.push_back(std::move(task));
    if (waiting.size() == 1) queue_started.notify_one();
    return;
  }
  if (task->streams) ++streams;
  Worker* worker = idle.back();
  idle.pop_back();
  lock.unlock();
  worker->task = std::move(task);
  worker->wake.release();
}

std::unique_ptr<Pool::Rep::Task> Pool::Rep::TakeLocked() {
  std::deque<std::unique_ptr<Task>>* from = &pending;
  if (!pending_streams.empty() && streams < stream_slots &&
      (pending.empty() || pending_streams.front()->queued < pending.front()->queued)) {
    from = &pending_streams;
  }
  if (from->empty()) return nullptr;
  std::unique_ptr<Task> task = std::move(from->front());
  from->pop_front();
  if (task->streams) ++streams;
  return task;
}

void Pool::Rep::Work(Worker& worker) {
  bool streamed = false;  // the last task held a streaming slot
  std::function<void()> then;  // of the last task
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard lock(mu);
      if (streamed) --streams;
      task = TakeLocked();
      if (!task && !closed) idle.push_back(&worker);
    }
    if (then) std::exchange(then, nullptr)();
    if (!task && closed) break;
    if (!task) {
      worker.wake.acquire();
      task = std::move(worker.task);
      if (!task) break;  // closing
    }
    streamed = task->streams;
    task->Run(*this, worker);
    then = std::move(task->then);
  }
  CloseConn(worker);
}

void Pool::Rep::CloseConn(Worker& worker) {
  if (worker.conn == nullptr) return;
  worker.conn.reset();
  open.fetch_sub(1, std::memory_order_relaxed);
}

void Pool::Rep::Expire() {
  std::unique_lock lock(mu);
  while (!closed) {
    std::deque<std::unique_ptr<Task>>* oldest = nullptr;
    for (auto* waiting : {&pending, &pending_streams}) {
      if (!waiting->empty() &&
          (oldest == nullptr || waiting->front()->queued < oldest->front()->queued)) {
        oldest = waiting;
      }
    }
    if (oldest == nullptr) {
      queue_started.wait(lock);
      continue;
    }
    const Clock::time_point deadline = oldest->front()->queued + acquire_limit;
    if (Clock::now() < deadline) {
      queue_started.wait_until(lock, deadline);
      continue;
    }
    std::unique_ptr<Task> task = std::move(oldest->front());
    oldest->pop_front();
    lock.unlock();
    errors.fetch_add(1, std::memory_order_relaxed);
    task->Drop(Status::DeadlineExceeded(kWaitedTooLong));
    task.reset();  // outside the lock
    lock.lock();
  }
}

Pool::Rep::Worker* Pool::Rep::TakeReady(const void* home) {
  std::lock_guard lock(mu);
  if (closed || idle.empty()) return nullptr;
  // An idle worker's thread waits for its next task, so its connection is
  // the pool's to hand out. One already registered with the caller's
  // context saves registering it again.
  auto it = std::find_if(idle.rbegin(), idle.rend(), [&](Worker* w) { return w->home == home; });
  if (it == idle.rend()) it = idle.rbegin();
  Worker* worker = *it;
  if (worker->conn == nullptr || worker->conn->async() == nullptr) return nullptr;
  idle.erase(std::next(it).base());
  return worker;
}

void Pool::Rep::GiveBack(Worker& worker, bool close) {
  std::unique_lock lock(mu);
  if (closed) {
    lock.unlock();
    worker.wake.release();  // with no task: the worker closes its connection and stops
    return;
  }
  std::unique_ptr<Task> task;
  if (close) {
    task = MakeTask(
        false, [](Rep& rep, Worker& w, Task&) { rep.CloseConn(w); }, [](Status) {});
  } else {
    task = TakeLocked();
  }
  if (task == nullptr) {
    idle.push_back(&worker);
    return;
  }
  lock.unlock();
  worker.task = std::move(task);
  worker.wake.release();
}

Status Pool::Rep::RunJob(Worker& worker, const std::function<void(Conn&)>& job) {
  for (int attempt = 0;; ++attempt) {
    if (closed) return Status::Unavailable("database is closed");
    bool reused = worker.conn != nullptr;
    if (reused && (worker.conn->broken() || !worker.conn->IdleAndOpen())) {
      CloseConn(worker);
      reused = false;
    }
    if (!worker.conn) {
      Result<std::unique_ptr<PooledConn>> conn = connect(config);
      if (!conn.ok()) {
        errors.fetch_add(1, std::memory_order_relaxed);
        return conn.status();
      }
      worker.conn = std::move(*conn);
      open.fetch_add(1, std::memory_order_relaxed);
    }
    worker.conn->BeginCheckout(reused);
    try {
      job(*worker.conn);
    } catch (...) {
      // Abandoned part-way: what the connection is in the middle of is unknown.
      CloseConn(worker);
      throw;
    }
    // A connection that the server closed while it sat idle (a restart, an
    // idle time-out) is no failure of the statement: run it again, once.
    const bool again = attempt == 0 && worker.conn->lost_before_use();
    if (!again && worker.conn->failures() > 0) {
      errors.fetch_add(static_cast<uint64_t>(worker.conn->failures()), std::memory_order_relaxed);
    }
    if (worker.conn->broken()) CloseConn(worker);
    if (!again) return Status::OK();
  }
}

Result<std::unique_ptr<Pool>> Pool::Open(const config::DatabaseConfig& config) {
  return Open(config, [](const config::DatabaseConfig& settings)
                          -> Result<std::unique_ptr<PooledConn>> {
    Result<std::unique_ptr<MySQLConn>> conn = MySQLConn::Connect(settings);
    if (!conn.ok()) return conn.status();
    return std::unique_ptr<PooledConn>(std::move(*conn));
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
    return Status::InvalidArgument("max_open_conns must be at most " + std::to_string(kMostConnections) +
                         ", not " + std::to_string(config.MaxOpenConns));
  }
  // The library's global set-up is not thread-safe; do it before any thread.
  static std::once_flag library_once;
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  std::unique_ptr<Pool> pool(new Pool(std::make_unique<Rep>(config, std::move(connect))));
  if (Status started = pool->rep_->Start(); !started.ok()) return started;  // ~Pool joins
  return pool;
}

Pool::Pool(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Pool::~Pool() { Close(); }

Status Pool::Ping() {
  std::promise<Status> done;
  rep_->Submit(MakeTask(
      false,
      [&done](Rep& rep, Rep::Worker& worker, Rep::Task&) {
        Status pinged;
        Status ran = rep.RunJob(worker, [&pinged](Conn& conn) {
          pinged = static_cast<PooledConn&>(conn).Ping();
        });
        done.set_value(ran.ok() ? pinged : ran);
      },
      [&done](Status why) { done.set_value(std::move(why)); }));
  return done.get_future().get();
}

asio::awaitable<Status> Pool::Probe() {
  co_return co_await Run([](Conn& conn) { return static_cast<PooledConn&>(conn).Ping(); });
}

Pool::Stats Pool::stats() const {
  Stats stats;
  {
    std::lock_guard lock(rep_->mu);
    stats.in_use = rep_->workers.size() - rep_->idle.size();
    stats.waiting = rep_->pending.size() + rep_->pending_streams.size();
  }
  stats.open = rep_->open.load(std::memory_order_relaxed);
  stats.errors = rep_->errors.load(std::memory_order_relaxed);
  return stats;
}

void Pool::Close() {
  std::vector<Rep::Worker*> idle;
  {
    std::lock_guard lock(rep_->mu);
    if (rep_->closed) return;
    rep_->closed = true;
    idle.swap(rep_->idle);
  }
  rep_->queue_started.notify_all();
  for (Rep::Worker* worker : idle) worker->wake.release();  // with no task: stop
  for (auto& worker : rep_->workers) worker->thread.join();
  if (rep_->expirer.joinable()) rep_->expirer.join();
}

void Pool::Post(std::function<void(Conn&)> job, bool streaming, Done done) {
  auto finish = std::make_shared<Done>(std::move(done));
  rep_->Submit(MakeTask(
      streaming,
      [job = std::move(job), finish](Rep& rep, Rep::Worker& worker, Rep::Task& task) {
        std::exception_ptr panic;
        Status status;
        try {
          status = rep.RunJob(worker, job);
        } catch (...) {
          panic = std::current_exception();
        }
        task.then = [finish, panic, status = std::move(status)]() mutable {
          (*finish)(panic, std::move(status));
        };
      },
      [finish](Status why) { (*finish)(nullptr, std::move(why)); }));
}

asio::awaitable<Status> Pool::Dispatch(std::function<void(Conn&)> job, bool streaming) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Status)>(
      [this, streaming](auto handler, std::function<void(Conn&)> job) {
        // The awaiting coroutine's executor, kept busy until the job is back
        // so that its io_context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Resumes the coroutine on its own executor; an exception of the job
        // is rethrown there.
        Post(std::move(job), streaming, [shared, home](std::exception_ptr panic, Status status) {
          asio::post(home, [shared, panic, status = std::move(status)]() mutable {
            std::move(*shared)(panic, std::move(status));
          });
        });
      },
      asio::use_awaitable, std::move(job));
}

template <class R, class Here, class There>
asio::awaitable<R> Pool::Statement(Here here, There there) {
  Rep& rep = *rep_;
  const void* home = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  Rep::Worker* worker = rep.TakeReady(home);
  if (worker == nullptr) co_return co_await Run(there);
  // Gives the worker back however the call ends; a call abandoned part-way
  // (an exception, or the coroutine destroyed) leaves its connection in an
  // unknown state, and so closed.
  struct Checkout {
    Checkout(Rep& r, Rep::Worker& w) : rep(r), worker(w) {}
    ~Checkout() { rep.GiveBack(worker, close); }
    Rep& rep;
    Rep::Worker& worker;
    bool close = true;
  };
  std::optional<Checkout> checkout(std::in_place, rep, *worker);
  PooledConn& conn = *worker->conn;
  if (!conn.IdleAndOpen()) {
    // Closed by the server while idle: the worker's thread makes a new one.
    checkout.reset();
    co_return co_await Run(there);
  }
  conn.BeginCheckout(true);
  worker->home = home;
  R result = co_await here(*conn.async());
  checkout->close = conn.broken();
  // The server had closed the connection before the statement reached it:
  // run it again, once, where a connection can be made.
  if (conn.lost_before_use()) {
    checkout.reset();
    co_return co_await Run(there);
  }
  if (conn.failures() > 0) {
    rep.errors.fetch_add(static_cast<uint64_t>(conn.failures()), std::memory_order_relaxed);
  }
  co_return result;
}

asio::awaitable<Result<uint64_t>> Pool::Exec(std::string_view sql, std::vector<Arg> args) {
  co_return co_await Statement<Result<uint64_t>>(
      [&](AsyncConn& conn) { return conn.ExecAsync(sql, args); },
      [&](Conn& conn) { return conn.Exec(sql, args); });
}

asio::awaitable<Status> Pool::QueryEach(std::string_view sql, std::vector<Arg> args,
                                        std::function<bool(RowView)> row) {
  co_return co_await Statement<Status>(
      [&](AsyncConn& conn) { return conn.QueryEachAsync(sql, args, row); },
      [&](Conn& conn) { return conn.QueryEach(sql, args, row); });
}

asio::awaitable<Result<Rows>> Pool::Query(std::string_view sql, std::vector<Arg> args) {
  Rows rows;
  Status status = co_await QueryEach(sql, std::move(args), [&](RowView row) {
    rows.emplace_back(row.begin(), row.end());
    return true;
  });
  if (!status.ok()) co_return status;
  co_return rows;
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
  if (!status.ok()) {
    // The client's texts often leave out the port, or the address altogether.
    std::string host = config.Host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    log::Fatal("failed to ping database: " + log::Escape(host) + ":" + std::to_string(config.Port) +
               ": " + log::Escape(status.message()));
  }
  log::PrintAlways("connected to database");
  return std::move(*pool);
}

}  // namespace tarvix::db
