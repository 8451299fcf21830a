// A private MariaDB server, stopped and started again under a live pool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/db.h"
#include "db/devices.h"
#include "db_testutil.h"
#include "testutil/test_env.h"

namespace tarvix::db {
namespace {

using testing::RunSync;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::PrivateDatabase>> db = testutil::PrivateDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run through scripts/test.sh)";
    db_ = std::move(db).value();
    config_.Host = db_->settings().host;
    config_.Port = db_->settings().port;
    config_.User = db_->settings().user;
    config_.Name = db_->settings().name;
    config_.MaxOpenConns = 2;
    pool_ = testing::MustOpen(config_);
  }

  Status Select() {
    Result<Rows> prepared = RunSync(pool_->Query("SELECT ? + 1", int64_t{41}));
    if (!prepared.ok()) return prepared.status();
    Result<Rows> text = RunSync(pool_->QueryText("SELECT 42"));
    if (!text.ok()) return text.status();
    EXPECT_EQ((*prepared)[0][0].Int(), 42);
    EXPECT_EQ((*text)[0][0].Int(), 42);
    return Status::OK();
  }

  std::unique_ptr<testutil::PrivateDatabase> db_;
  config::DatabaseConfig config_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(RestartTest, StatementsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  ASSERT_TRUE(Select().ok());
  ASSERT_TRUE(db_->Stop().ok());
  Status down = Select();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.message(), "Can't connect to server on '127.0.0.1' (111)");
  ASSERT_TRUE(db_->Start().ok());
  Status back = Select();
  EXPECT_TRUE(back.ok()) << back.message();
}

TEST_F(RestartTest, IdleConnectionsClosedByARestartAreReplacedUnnoticed) {
  ASSERT_TRUE(Select().ok());  // leaves an idle connection with a cached statement
  ASSERT_TRUE(db_->Stop().ok());
  ASSERT_TRUE(db_->Start().ok());
  Status status = Select();
  EXPECT_TRUE(status.ok()) << status.message();
}

// A server that stops answering but keeps its sockets open: a call on an
// open connection ends at the read limit, one that has to connect at the
// connect limit, and the connection that timed out is closed, never reused.
// The same for a plain-text statement, a prepared one, a point read and a
// batch of a listing.
TEST_F(RestartTest, AFrozenServerCostsACallNoMoreThanItsLimit) {
  config::DatabaseConfig config = config_;
  config.MaxOpenConns = 1;
  config.ConnectTimeout = 1;
  config.ReadTimeout = 1;
  config.WriteTimeout = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  ASSERT_TRUE(testing::ApplySchema(*single).ok());
  const DeviceID id = *DeviceID::Generate();
  auto connection_id = [&]() -> std::optional<int64_t> {
    Result<Rows> rows = RunSync(single->QueryText("SELECT CONNECTION_ID()"));
    if (!rows.ok()) return std::nullopt;
    return (*rows)[0][0].Int();
  };
  const struct {
    const char* name;
    std::function<Status()> call;
  } ways[] = {
      {"text", [&] { return RunSync(single->QueryText("SELECT 1")).status(); }},
      {"prepared", [&] { return RunSync(single->Query("SELECT ?", int64_t{1})).status(); }},
      {"point read", [&] { return RunSync(FindDevice(*single, id)).status(); }},
      {"listing",
       [&] {
         DeviceCursor cursor(*single, DeviceQuery{});
         return RunSync(cursor.Next()).status();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::optional<int64_t> before = connection_id();
    ASSERT_TRUE(before.has_value());
    // Prepared on the open connection beforehand: a preparation that times
    // out proves that nothing ran, and is tried once more on a new one.
    ASSERT_TRUE(way.call().ok());

    ASSERT_TRUE(db_->Freeze().ok());
    const char* expected[] = {"Lost connection to server during query",
                              "Lost connection to server at 'handshake: reading initial "
                              "communication packet', system error: 110"};
    for (const char* message : expected) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(way.call().message(), message);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    ASSERT_TRUE(db_->Thaw().ok());
    const std::optional<int64_t> after = connection_id();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*after, *before);
  }
}

// The waits under way on one thread share one timer: a wait with a shorter
// limit that begins after one with a longer limit still ends at its own,
// and the longer one waits on until the server answers.
TEST_F(RestartTest, EachWaitOnAThreadEndsAtItsOwnLimit) {
  config::DatabaseConfig patient = config_;
  patient.MaxOpenConns = 1;
  patient.ReadTimeout = 120;
  config::DatabaseConfig hasty = patient;
  hasty.ReadTimeout = 1;
  std::unique_ptr<Pool> slow = testing::MustOpen(patient);
  std::unique_ptr<Pool> quick = testing::MustOpen(hasty);
  // Connected, and the statement prepared, before the server stops answering.
  ASSERT_TRUE(RunSync(slow->Query("SELECT ?", int64_t{1})).ok());
  ASSERT_TRUE(RunSync(quick->Query("SELECT ?", int64_t{1})).ok());

  ASSERT_TRUE(db_->Freeze().ok());
  boost::asio::io_context io(1);
  std::optional<Status> slow_done, quick_done;
  auto run = [](Pool& pool, std::optional<Status>& done) -> boost::asio::awaitable<void> {
    done = (co_await pool.Query("SELECT ?", int64_t{1})).status();
  };
  boost::asio::co_spawn(io, run(*slow, slow_done), boost::asio::detached);
  boost::asio::co_spawn(io, run(*quick, quick_done), boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  const auto waited = [&] { return std::chrono::steady_clock::now() - start; };
  while (!quick_done && waited() < std::chrono::seconds(60)) io.run_one_for(std::chrono::seconds(1));
  ASSERT_TRUE(quick_done.has_value());
  EXPECT_EQ(quick_done->message(), "Lost connection to server during query");
  EXPECT_LT(waited(), std::chrono::seconds(10));
  EXPECT_FALSE(slow_done.has_value());

  ASSERT_TRUE(db_->Thaw().ok());
  while (!slow_done && waited() < std::chrono::seconds(60)) io.run_one_for(std::chrono::seconds(1));
  ASSERT_TRUE(slow_done.has_value());
  EXPECT_TRUE(slow_done->ok()) << slow_done->message();
}

}  // namespace
}  // namespace tarvix::db
