// The pool against fake connections, whose statements wait on the caller's
// executor as the client's do: no database server needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/db.h"

namespace tarvix::db {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""ms;

// What the fakes of one pool share with the test.
struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> gone{0};  // destroyed, said goodbye to or not
};

// A statement "hold" waits until `gate` (a timer of the caller's context)
// is cancelled; any other statement answers at once with one affected row.
class FakeConn final : public PooledConn {
 public:
  FakeConn(Counts* counts, asio::steady_timer* gate) : counts_(counts), gate_(gate) {
    ++counts_->made;
  }
  ~FakeConn() override { ++counts_->gone; }

  asio::awaitable<Result<uint64_t>> Exec(std::string_view sql, std::span<const Arg>) override {
    if (sql == "hold") {
      boost::system::error_code ec;
      co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return uint64_t{1};
  }
  asio::awaitable<Status> QueryEach(std::string_view, std::span<const Arg>,
                                    const std::function<bool(RowView)>&) override {
    co_return Status::OK();
  }
  asio::awaitable<Status> QueryTextEach(std::string_view,
                                        const std::function<bool(RowView)>&) override {
    co_return Status::OK();
  }
  asio::awaitable<Status> Ping() override { co_return Status::OK(); }
  asio::awaitable<void> Close() override { co_return; }
  bool IdleAndOpen() const override { return true; }
  void BeginCheckout(bool) override {}
  bool broken() const override { return false; }
  bool lost_before_use() const override { return false; }
  int failures() const override { return 0; }

 private:
  Counts* counts_;
  asio::steady_timer* gate_;
};

// What a call gave, set on its context's thread and read on any.
class Outcome {
 public:
  void Set(Status status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  bool has_value() const {
    std::lock_guard lock(mu_);
    return status_.has_value();
  }
  std::optional<Status> get() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Status> status_;
};

class FakePoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Pool> Open(int64_t connections, int64_t acquire_limit) {
    config::DatabaseConfig config;
    config.MaxOpenConns = connections;
    config.AcquireTimeout = acquire_limit;
    Result<std::unique_ptr<Pool>> pool =
        Pool::Open(config, [this](const config::DatabaseConfig&)
                               -> asio::awaitable<Result<std::unique_ptr<PooledConn>>> {
          co_return std::unique_ptr<PooledConn>(std::make_unique<FakeConn>(&counts_, &gate_));
        });
    EXPECT_TRUE(pool.ok()) << pool.status().message();
    return pool.ok() ? std::move(*pool) : nullptr;
  }

  // Runs `task` on io_ and stores what it gives in *out.
  void Spawn(asio::awaitable<Result<uint64_t>> task, Outcome* out) {
    asio::co_spawn(
        io_,
        [task = std::move(task), out]() mutable -> asio::awaitable<void> {
          Result<uint64_t> done = co_await std::move(task);
          out->Set(done.status());
        },
        asio::detached);
  }

  // Waits, off the io_context's thread, until `done` holds; false after ten seconds.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  void Release() {
    asio::post(io_, [this] { gate_.cancel(); });
  }

  Counts counts_;
  asio::io_context io_;
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
};

// With one connection held by a call and two more queued behind it, Close
// returns while the context runs nothing for it, the queued calls fail at
// once, and the call under way finishes after the pool has gone, its
// connection closed then.
TEST_F(FakePoolTest, CloseFailsQueuedCallsAtOnceAndLetsCallsUnderWayFinish) {
  std::unique_ptr<Pool> pool = Open(1, 0);
  Outcome held, first, second;
  Spawn(pool->Exec("hold"), &held);
  Spawn(pool->Exec("SELECT 1"), &first);
  Spawn(pool->Exec("SELECT 2"), &second);
  std::thread runner([this] {
    auto work = asio::make_work_guard(io_);
    io_.run_for(std::chrono::seconds(20));
  });
  ASSERT_TRUE(Eventually([&] { return pool->stats().waiting == 2; }));
  EXPECT_EQ(pool->stats().in_use, 1u);
  pool->Close();
  ASSERT_TRUE(Eventually([&] { return first.has_value() && second.has_value(); }));
  EXPECT_EQ(first.get()->message(), "database is closed");
  EXPECT_EQ(second.get()->message(), "database is closed");
  EXPECT_FALSE(held.has_value());
  pool.reset();
  EXPECT_EQ(counts_.gone, 0);  // still under way
  Release();
  ASSERT_TRUE(Eventually([&] { return held.has_value(); }));
  EXPECT_TRUE(held.get()->ok()) << held.get()->message();
  EXPECT_TRUE(Eventually([&] { return counts_.gone == 1; }));
  io_.stop();
  runner.join();
  EXPECT_EQ(counts_.made, 1);
}

// A call waits for a connection at most the acquire limit; the connection
// given back later goes to the next call, which makes none.
TEST_F(FakePoolTest, AWaitEndsAtTheAcquireLimit) {
  std::unique_ptr<Pool> pool = Open(1, 1);
  Outcome held;
  std::optional<Status> waited, after;
  Spawn(pool->Exec("hold"), &held);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        waited = (co_await pool->Exec("SELECT 1")).status();
        EXPECT_EQ(pool->stats().waiting, 0u);
        Release();
        after = (co_await pool->Exec("SELECT 2")).status();
      },
      asio::detached);
  io_.run();
  EXPECT_TRUE(held.get()->ok());
  EXPECT_EQ(waited->message(), "timed out waiting for a database connection");
  EXPECT_TRUE(after->ok()) << after->message();
  EXPECT_EQ(counts_.made, 1);
  EXPECT_EQ(pool->stats().errors, 1u);
  EXPECT_EQ(pool->stats().open, 1u);
}

// Calls beyond the bound queue and are served in turn, on their own
// context's thread, by connections that other contexts give back.
TEST_F(FakePoolTest, QueuedCallsResumeOnTheirOwnThreadWithAConnectionGivenBack) {
  std::unique_ptr<Pool> pool = Open(2, 0);
  asio::io_context other;
  std::thread::id resumed_on;
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE((co_await pool->Exec("SELECT 1")).ok());
          resumed_on = std::this_thread::get_id();
          ++done;
        },
        asio::detached);
  }
  Outcome a, b;
  Spawn(pool->Exec("hold"), &a);
  Spawn(pool->Exec("hold"), &b);
  io_.poll();  // both connections held
  std::thread runner([&] { other.run(); });
  ASSERT_TRUE(Eventually([&] { return pool->stats().waiting == 20; }));
  Release();
  io_.run();
  const std::thread::id runner_id = runner.get_id();
  runner.join();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(resumed_on, runner_id);
  EXPECT_EQ(counts_.made, 2);
  EXPECT_EQ(pool->stats().in_use, 0u);
}

// A call whose coroutine is destroyed part-way (its io_context goes away)
// closes its connection and frees its place for the next call.
TEST_F(FakePoolTest, ACallAbandonedPartWayFreesItsConnection) {
  std::unique_ptr<Pool> pool = Open(1, 1);
  {
    asio::io_context doomed;
    asio::steady_timer never(doomed, asio::steady_timer::time_point::max());
    bool finished = false;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          co_await pool->Run([&](Conn&) -> asio::awaitable<Status> {
            boost::system::error_code ec;
            co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return Status::OK();
          });
          finished = true;
        },
        asio::detached);
    doomed.poll();
    EXPECT_EQ(pool->stats().in_use, 1u);
    EXPECT_FALSE(finished);
  }
  EXPECT_EQ(counts_.gone, 1);
  EXPECT_EQ(pool->stats().in_use, 0u);
  EXPECT_EQ(pool->stats().open, 0u);
  Outcome after;
  Spawn(pool->Exec("SELECT 1"), &after);
  io_.run();
  EXPECT_TRUE(after.get()->ok()) << after.get()->message();
}

}  // namespace
}  // namespace tarvix::db
