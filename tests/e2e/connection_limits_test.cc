// Clients that hold connections against the running server: more idle
// connections than it has file descriptors for, requests that never finish,
// and a shutdown while such requests are on the way. After each the server
// must still answer GET /health.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabaseFromEnv();
    if (!db_) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  }

  void Start(Env settings, int max_files = 0) {
    ServerOptions options;
    options.env = DatabaseEnv(*db_);
    options.env.merge(settings);
    options.config_toml = std::string(kNoMQTT);
    options.max_files = max_files;
    Result<std::unique_ptr<ServerProcess>> server = StartServing(std::move(options));
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
  }

  void ExpectHealthy() {
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server_->Output();
    EXPECT_EQ(health->status, 200);
  }

  void ExpectOrderlyExit() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(), 0) << server_->Output();
    EXPECT_EQ(server_->Output().find("forced to shutdown"), std::string::npos) << server_->Output();
  }

  std::optional<TestDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ConnectionLimitsTest, IdleConnectionsMakeRoomWhenDescriptorsRunOut) {
  Start({}, 512);
  std::vector<Connection> held;
  for (int i = 0; i < 800; ++i) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.status().message();
    // Half of them after one answered request, half without a byte.
    if (i < 400) {
      Result<Response> answer = c->Request("GET", "/health");
      ASSERT_TRUE(answer.ok()) << "client " << i << ": " << answer.status().message() << "\n"
                               << server_->Output();
    }
    held.push_back(std::move(*c));
  }
  auto began = std::chrono::steady_clock::now();
  ExpectHealthy();
  auto took = std::chrono::steady_clock::now() - began;
  std::cerr << "GET /health with 800 idle connections held: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // The condition is logged, but not once per retry.
  int reports = 0;
  for (const std::string& line : server_->Lines()) {
    if (line.find("http: accept: Too many open files; closing idle connections") != std::string::npos) {
      ++reports;
    }
  }
  EXPECT_GE(reports, 1) << server_->Output();
  EXPECT_LE(reports, 30) << server_->Output();
  held.clear();
  ExpectHealthy();
  ExpectOrderlyExit();
}

TEST_F(ConnectionLimitsTest, SlowRequestsAreClosedSilentlyAtTheTimeLimits) {
  Start({{"SERVER_HEADER_TIMEOUT", "1"}, {"SERVER_BODY_TIMEOUT", "1"}});
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHo",
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"user",
  };
  // The request log line of the start's own GET /health may follow its answer.
  ASSERT_TRUE(server_->WaitForLine("path=/health", 5s).has_value()) << server_->Output();
  size_t lines = server_->Lines().size();
  for (const std::string& request : cases) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(request).ok());
    bool closed = false;
    EXPECT_EQ(c->ReadToEnd(&closed), "") << request;
    EXPECT_TRUE(closed) << request;
  }
  ExpectHealthy();
  // Only the request line of GET /health was logged.
  ASSERT_TRUE(server_->WaitForLine("path=/health", 5s, lines).has_value()) << server_->Output();
  EXPECT_EQ(server_->Lines().size(), lines + 1) << server_->Output();
  ExpectOrderlyExit();
}

TEST_F(ConnectionLimitsTest, ShutdownDoesNotWaitForHeadsStillArriving) {
  Start({});
  std::vector<Connection> arriving;
  // Heads still arriving; a request whose head has come is finished.
  for (const char* request : {"GET /health HTTP/1.1\r\nHo", "POST /login HTTP/1.1\r\nContent-Le"}) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(request).ok());
    arriving.push_back(std::move(*c));
  }
  ExpectHealthy();
  ExpectOrderlyExit();
}

}  // namespace
}  // namespace tarvix::testutil
