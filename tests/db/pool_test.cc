#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/datetime.h"
#include "db/db.h"
#include "db/device_id.h"
#include "db/devices.h"
#include "db_testutil.h"

namespace tarvix::db {
namespace {

using testing::RunSync;
using testing::ScratchDatabase;
using testing::TestServer;

// A read as another tool would write it, through the schema's functions.
constexpr char kSelectByText[] = "SELECT BIN_TO_UUID(id) FROM devices WHERE id = UUID_TO_BIN(?)";

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::DatabaseConfig> server = TestServer();
    if (!server) GTEST_SKIP() << testing::kNoServer;
    scratch_ = std::make_unique<ScratchDatabase>(*server);
    ASSERT_FALSE(HasFailure());
  }

  Pool& pool() { return scratch_->pool(); }

  Rows MustQueryText(const std::string& sql) {
    Result<Rows> rows = RunSync(pool().QueryText(sql));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    return rows.ok() ? *rows : Rows();
  }

  std::unique_ptr<ScratchDatabase> scratch_;
};

TEST_F(PoolTest, DeviceRowRoundTripsThroughBothProtocols) {
  const DeviceID device_id = *DeviceID::Generate();
  const Bytes id(device_id.bytes());
  const std::string_view id_bytes(reinterpret_cast<const char*>(id.data()), id.size());
  const std::string name = "O'Brien \"quoted\" \\ ; DROP TABLE devices; -- \xF0\x9F\x9A\x80";
  const std::string description(60000, 'd');  // longer than any first guess of a buffer
  Result<uint64_t> inserted = RunSync(
      pool().Exec(kInsertDevice, {id, name, description, std::string_view("hall"), int64_t{4}}));
  ASSERT_TRUE(inserted.ok()) << inserted.status().message();
  EXPECT_EQ(*inserted, 1u);

  Result<Rows> one = RunSync(pool().Query(kSelectDevice, {id}));
  ASSERT_TRUE(one.ok()) << one.status().message();
  Result<Rows> all = RunSync(pool().QueryText(kSelectDevices));
  ASSERT_TRUE(all.ok()) << all.status().message();
  for (const Rows* rows : {&*one, &*all}) {
    ASSERT_EQ(rows->size(), 1u);
    const Row& row = rows->front();
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0].Text(), id_bytes);
    EXPECT_EQ(row[1].Text(), name);
    EXPECT_EQ(row[2].Text(), description);
    EXPECT_EQ(row[3].Text(), "hall");
    EXPECT_EQ(row[4].Int(), 4);
    ASSERT_TRUE(row[5].DateTime().has_value());
    EXPECT_EQ(row[5].DateTime(), row[6].DateTime());
    const auto age = std::chrono::system_clock::now() - *row[5].DateTime();
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1)) << FormatRFC3339(*row[5].DateTime());
  }
  EXPECT_EQ(MustQueryText("SELECT COUNT(*) FROM devices")[0][0].Int(), 1);

  // The stored bytes are what the schema's UUID_TO_BIN makes of the id's
  // text in any letter case, and BIN_TO_UUID gives the canonical text back.
  std::string upper = device_id.ToString();
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Result<Rows> by_upper = RunSync(pool().Query(kSelectByText, {upper}));
  ASSERT_TRUE(by_upper.ok()) << by_upper.status().message();
  ASSERT_EQ(by_upper->size(), 1u);
  EXPECT_EQ(by_upper->front()[0].Text(), device_id.ToString());

  Result<uint64_t> updated = RunSync(
      pool().Exec(UpdateDeviceStatement({.Name = "renamed", .StatusID = 99}),
                  {std::string_view("renamed"), int64_t{99}, id}));
  ASSERT_TRUE(updated.ok()) << updated.status().message();
  EXPECT_EQ(*updated, 1u);
  Rows after = MustQueryText(kSelectDevices);
  EXPECT_EQ(after[0][1].Text(), "renamed");
  EXPECT_EQ(after[0][4].Int(), 99);
  EXPECT_GT(*after[0][6].DateTime(), *after[0][5].DateTime());  // the table moves updated_at

  Result<uint64_t> missing =
      RunSync(pool().Exec(kDeleteDevice, {Bytes(DeviceID::Generate()->bytes())}));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0u);
}

// Rows handed over one at a time; stopping early leaves the connection
// ready for the next statement, and a failure shows as the call's error.
TEST_F(PoolTest, QueryTextEachHandsOverRowsAndCanStopEarly) {
  auto each = [&](const std::string& sql, int stop_after, std::vector<int64_t>* seen) {
    return RunSync(pool().Run([&](Conn& conn) -> boost::asio::awaitable<Status> {
      co_return co_await conn.QueryTextEach(sql, [&](RowView row) {
        seen->push_back(row[0].Int().value_or(-1));
        return static_cast<int>(seen->size()) != stop_after;
      });
    }));
  };
  std::vector<int64_t> all, some, none;
  EXPECT_TRUE(each("SELECT seq FROM seq_1_to_500", 0, &all).ok());
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(all.back(), 500);
  // The pool's connection is reused: the dropped rows must not be in the way.
  EXPECT_TRUE(each("SELECT seq FROM seq_1_to_500", 3, &some).ok());
  EXPECT_EQ(some, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(MustQueryText("SELECT 7").at(0).at(0).Int(), 7);
  Status failed = each("SELECT no_such_column FROM devices", 0, &none);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(none.empty());
}
TEST_F(PoolTest, DateTimesKeepMicrosecondsAndTheZeroDate) {
  MustQueryText("SET SESSION sql_mode = ''");  // this connection only; allows the zero date
  const std::string create =
      "CREATE TABLE times (n INT, fine DATETIME(6), coarse DATETIME, day DATE, stamp "
      "TIMESTAMP(6) NULL)";
  ASSERT_TRUE(RunSync(pool().Run([&](Conn& conn) -> boost::asio::awaitable<Status> {
                for (const char* sql :
                     {"SET SESSION sql_mode = ''", create.c_str(),
                      "INSERT INTO times VALUES (1, '2024-05-01 10:00:00.12', '2024-05-01 "
                      "10:00:00', '2024-05-01', '2024-05-01 10:00:00.000001'), (2, "
                      "'0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00', NULL)"}) {
                  Result<Rows> done = co_await conn.QueryText(sql);
                  if (!done.ok()) co_return done.status();
                }
                co_return Status::OK();
              })).ok());
  const std::string select = "SELECT fine, coarse, day, stamp FROM times ORDER BY n";
  Result<Rows> binary = RunSync(pool().Query(select, {}));
  ASSERT_TRUE(binary.ok()) << binary.status().message();
  Rows text = MustQueryText(select);
  for (const Rows* rows : {&*binary, &text}) {
    ASSERT_EQ(rows->size(), 2u);
    const Row& first = (*rows)[0];
    EXPECT_EQ(FormatRFC3339(*first[0].DateTime()), "2024-05-01T10:00:00.12Z");
    EXPECT_EQ(FormatRFC3339(*first[1].DateTime()), "2024-05-01T10:00:00Z");
    EXPECT_EQ(FormatRFC3339(*first[2].DateTime()), "2024-05-01T00:00:00Z");
    EXPECT_EQ(FormatRFC3339(*first[3].DateTime()), "2024-05-01T10:00:00.000001Z");
    const Row& zero = (*rows)[1];
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(zero[i].DateTime().has_value()) << i;
      EXPECT_EQ(FormatRFC3339(*zero[i].DateTime()), "0001-01-01T00:00:00Z") << i;
    }
    EXPECT_TRUE(zero[3].IsNull());
    EXPECT_FALSE(zero[3].DateTime().has_value());
  }
}

TEST_F(PoolTest, ServerErrorsKeepTheConnectionUsable) {
  // One connection, so every statement below meets the one that failed before.
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);

  Result<Rows> missing = RunSync(single->Query("SELECT * FROM nope WHERE 1 = ?", {int64_t{1}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "Error 1146 (42S02): Table '" + config.Name + ".nope' doesn't exist");

  const DeviceID device_id = *DeviceID::Generate();
  const Bytes id(device_id.bytes());
  const std::vector<Arg> args = {id, std::string_view("n"), std::string_view("d"),
                                 std::string_view("l"), int64_t{1}};
  ASSERT_TRUE(RunSync(single->Exec(kInsertDevice, args)).ok());
  Result<uint64_t> again = RunSync(single->Exec(kInsertDevice, args));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message().rfind("Error 1062 (23000): Duplicate entry", 0), 0u);

  Result<uint64_t> wrong_count = RunSync(single->Exec(kInsertDevice, {id}));
  ASSERT_FALSE(wrong_count.ok());
  EXPECT_EQ(wrong_count.status().message(), "statement takes 5 arguments, got 1");

  Result<Rows> bad_uuid = RunSync(single->Query(kSelectByText, {std::string_view("xyz")}));
  ASSERT_FALSE(bad_uuid.ok());
  EXPECT_EQ(bad_uuid.status().message(),
            "Error 1411 (HY000): Incorrect string value: 'xyz' for function uuid_to_bin");

  Result<Rows> rows = RunSync(single->Query(kSelectDevice, {id}));
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(PoolTest, PreparesEachStatementOncePerConnection) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  // The server prepares a statement again by itself when stored functions
  // change anywhere (as other tests' schemas do) and counts that as a
  // preparation too: only the client's own count.
  auto prepared = [&]() {
    Result<Rows> rows = RunSync(single->QueryText(
        "SHOW SESSION STATUS WHERE Variable_name IN ('Com_stmt_prepare', 'Com_stmt_reprepare')"));
    EXPECT_TRUE(rows.ok() && rows->size() == 2) << rows.status().message();
    int64_t count = 0;
    for (const auto& row : *rows) {
      int64_t n = std::stoll(std::string(*row[1].Text()));
      count += *row[0].Text() == "Com_stmt_prepare" ? n : -n;
    }
    return count;
  };
  const DeviceID id = *DeviceID::Generate();
  const int64_t before = prepared();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(RunSync(single->Query(kSelectDevice, {Bytes(id.bytes())})).ok());
  }
  EXPECT_EQ(prepared() - before, 1);
}

TEST_F(PoolTest, AThrowingJobReachesItsCoroutineAndFreesItsConnection) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  EXPECT_THROW(RunSync(single->Run([](Conn& conn) -> boost::asio::awaitable<Status> {
                 (void)co_await conn.QueryText("SELECT 1");
                 throw std::runtime_error("boom");
               })),
               std::runtime_error);
  // The one connection allowed is free again.
  EXPECT_TRUE(RunSync(single->QueryText("SELECT 1")).ok());

  single->Close();
  Result<Rows> closed = RunSync(single->QueryText("SELECT 1"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.status().message(), "database is closed");
}

// Connecting and every statement after it run on the awaiting coroutine's
// own thread.
TEST_F(PoolTest, StatementsRunOnTheCallersThread) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  auto reader = [&] {
    std::thread::id read_on;
    Status status = RunSync(single->QueryEach("SELECT ? + 1", {int64_t{1}}, [&](RowView row) {
      read_on = std::this_thread::get_id();
      EXPECT_EQ(row[0].Int(), 2);
      return true;
    }));
    EXPECT_TRUE(status.ok()) << status.message();
    return read_on;
  };
  EXPECT_EQ(reader(), std::this_thread::get_id());  // connects first
  EXPECT_EQ(reader(), std::this_thread::get_id());
  Result<uint64_t> inserted = RunSync(single->Exec(
      "INSERT INTO devices (id, name, description, location, status_id) VALUES (?, 'a', '', '', 1)",
      Bytes(DeviceID::Generate()->bytes())));
  ASSERT_TRUE(inserted.ok()) << inserted.status().message();
  EXPECT_EQ(*inserted, 1u);
  EXPECT_EQ(reader(), std::this_thread::get_id());
}

// A statement abandoned while it waits for the server, as when its
// coroutine's io_context goes away, leaves the pool whole: its connection
// is closed, not reused half-way through a result, and Close does not wait
// for it.
TEST_F(PoolTest, AStatementAbandonedWhileItWaitsClosesItsConnection) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  ASSERT_TRUE(RunSync(single->Query("SELECT ?", int64_t{1})).ok());
  {
    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await single->Query("SELECT SLEEP(?)", int64_t{3});
          finished = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(finished);
    EXPECT_EQ(single->stats().in_use, 1u);
  }
  for (int i = 0; i < 200 && single->stats().open > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(single->stats().open, 0u);
  Result<Rows> again = RunSync(single->Query("SELECT ? + 1", int64_t{1}));
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)[0][0].Int(), 2);
}

// A connection stays registered with the io_context of its last call: it
// goes on serving calls that alternate between two contexts, and calls on
// one context after the other has gone away while the connection sat idle
// in the pool.
TEST_F(PoolTest, AConnectionFollowsItsCallersFromContextToContext) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  ASSERT_TRUE(RunSync(single->Query("SELECT ?", int64_t{1})).ok());  // connects
  auto plus_one_on = [&](boost::asio::io_context& io, int64_t n) -> int64_t {
    Result<Rows> got = testing::RunOn(io, single->Query("SELECT ? + 1", n));
    if (!got.ok()) return -1;
    return (*got)[0][0].Int().value_or(-1);
  };
  auto first = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context second;
  for (int64_t n = 0; n < 3; ++n) {
    EXPECT_EQ(plus_one_on(*first, n), n + 1);
    EXPECT_EQ(plus_one_on(second, n), n + 1);
  }
  EXPECT_EQ(plus_one_on(*first, 7), 8);
  first.reset();
  EXPECT_EQ(plus_one_on(second, 9), 10);
  EXPECT_EQ(single->stats().open, 1u);  // the one connection all along
}

// A row handler that throws on the caller's thread: the exception reaches
// the coroutine and the connection, its result read only part-way, is
// closed.
TEST_F(PoolTest, AThrowingRowHandlerReachesItsCoroutineAndClosesTheConnection) {
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  ASSERT_TRUE(RunSync(single->Query("SELECT ?", int64_t{1})).ok());
  EXPECT_THROW(RunSync(single->QueryEach("SELECT ?", {int64_t{1}},
                                         [](RowView) -> bool { throw std::runtime_error("boom"); })),
               std::runtime_error);
  Result<Rows> again = RunSync(single->Query("SELECT ? + 1", int64_t{1}));
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)[0][0].Int(), 2);
}

// Jobs that keep their connection until the test lets them go, and what
// the calls beside them get meanwhile.
class HeldJobsTest : public PoolTest {
 protected:
  // A pool of `connections` on the scratch database that waits at most one
  // second for a connection.
  std::unique_ptr<Pool> Open(int64_t connections) {
    config::DatabaseConfig config = scratch_->config();
    config.MaxOpenConns = connections;
    config.AcquireTimeout = 1;
    return testing::MustOpen(config);
  }

  // Keeps its connection until Release().
  boost::asio::awaitable<Status> Held(Conn& conn) {
    boost::system::error_code ec;
    co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return (co_await conn.QueryText("SELECT 1")).status();
  }
  void Release() { gate_.cancel(); }

  boost::asio::io_context io_;

 private:
  boost::asio::steady_timer gate_{io_, boost::asio::steady_timer::time_point::max()};
};

TEST_F(HeldJobsTest, AWaitForAConnectionEndsAtTheAcquireLimit) {
  namespace asio = boost::asio;
  std::unique_ptr<Pool> single = Open(1);
  Status held, waited, after;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        held = co_await single->Run([&](Conn& conn) { return Held(conn); });
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        waited = (co_await single->QueryText("SELECT 1")).status();
        Release();
        after = (co_await single->QueryText("SELECT 1")).status();
      },
      asio::detached);
  io_.run();
  EXPECT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(waited.message(), "timed out waiting for a database connection");
  EXPECT_TRUE(after.ok()) << after.message();
}

TEST_F(HeldJobsTest, StatsShowHeldAndWaitingCallsAndCountFailures) {
  namespace asio = boost::asio;
  std::unique_ptr<Pool> single = Open(1);
  Pool::Stats meanwhile, after;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { co_await single->Run([&](Conn& conn) { return Held(conn); }); },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        (void)co_await single->QueryText("SELECT 1");  // waits out the acquire limit
        Release();
        (void)co_await single->QueryText("SELECT * FROM no_such_table");
        after = single->stats();
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_, std::chrono::milliseconds(300));
        co_await timer.async_wait(asio::use_awaitable);
        meanwhile = single->stats();
      },
      asio::detached);
  io_.run();
  EXPECT_EQ(meanwhile.open, 1u);
  EXPECT_EQ(meanwhile.in_use, 1u);
  EXPECT_EQ(meanwhile.waiting, 1u);
  EXPECT_EQ(meanwhile.errors, 0u);
  // The wait that ran out and the statement the server refused; the
  // connection stays open.
  EXPECT_EQ(after.errors, 2u);
  EXPECT_EQ(after.open, 1u);
  EXPECT_EQ(after.in_use, 0u);
  EXPECT_EQ(after.waiting, 0u);
}

TEST_F(PoolTest, BoundsOpenConnectionsUnderConcurrency) {
  namespace asio = boost::asio;
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 4;
  std::unique_ptr<Pool> bounded = testing::MustOpen(config);

  asio::io_context io;
  std::set<int64_t> connections;
  int succeeded = 0, finished = 0;
  bool timer_fired_while_waiting = false;
  auto burst = [&](int clients) {
    for (int i = 0; i < clients; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            Result<Rows> rows = co_await bounded->Query("SELECT CONNECTION_ID(), SLEEP(?)", "0.02");
            ++finished;
            if (rows.ok()) {
              ++succeeded;
              connections.insert(*(*rows)[0][0].Int());
            }
          },
          asio::detached);
    }
  };
  const int kClients = 100;
  burst(kClients);
  // The I/O thread stays free while every client waits for the database.
  asio::steady_timer timer(io, std::chrono::milliseconds(5));
  timer.async_wait([&](boost::system::error_code) {
    timer_fired_while_waiting = finished < kClients;
  });
  io.run();
  EXPECT_EQ(succeeded, kClients);
  EXPECT_LE(connections.size(), 4u);
  EXPECT_TRUE(timer_fired_while_waiting);

  // The connections stay open for the next burst.
  const std::set<int64_t> first = connections;
  succeeded = finished = 0;
  io.restart();
  burst(kClients);
  io.run();
  EXPECT_EQ(succeeded, kClients);
  EXPECT_EQ(connections, first);
}

}  // namespace
}  // namespace tarvix::db
