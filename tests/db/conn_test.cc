// One client connection driven from an io_context, against the test server.
#include "db/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "db_testutil.h"

namespace tarvix::db {
namespace {

// Runs one statement of `conn` on `io`, as a coroutine of that context.
Status RunOn(boost::asio::io_context& io, MySQLConn& conn, const std::string& sql) {
  return testing::RunOn(io, conn.Exec(sql, {})).status();
}

// A connection that times out is closed by the client, whose descriptor
// number the next socket opened takes. The lost connection's registration
// with the context, handed back after that, leaves the new one's waits
// answered.
TEST(MySQLConnTest, ALostConnectionLeavesTheSocketThatTookItsNumberAlone) {
  std::optional<config::DatabaseConfig> server = testing::TestServer();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  config::DatabaseConfig config = *server;
  config.ReadTimeout = 1;
  boost::asio::io_context io;

  Result<std::unique_ptr<MySQLConn>> lost = testing::RunOn(io, MySQLConn::Connect(config));
  ASSERT_TRUE(lost.ok()) << lost.status().message();
  ASSERT_TRUE(RunOn(io, **lost, "SELECT 1").ok());  // registered with io
  Status timed_out = RunOn(io, **lost, "SELECT SLEEP(3)");
  EXPECT_EQ(timed_out.message(), "Lost connection to server during query");
  EXPECT_TRUE((*lost)->broken());

  Result<std::unique_ptr<MySQLConn>> next = testing::RunOn(io, MySQLConn::Connect(config));
  ASSERT_TRUE(next.ok()) << next.status().message();
  ASSERT_TRUE(RunOn(io, **next, "SELECT 1").ok());
  lost->reset();
  Status after = RunOn(io, **next, "SELECT 2");
  EXPECT_TRUE(after.ok()) << after.message();
}

}  // namespace
}  // namespace tarvix::db
