// Clients that hold connections against the running server: more idle
// connections than it has file descriptors for, requests that never finish or
// trickle in, bodies that together pass the memory budget, too many
// connections from one client, and a shutdown while such requests are on the
// way. After each the server must still answer GET /health.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// A stop closes heads still arriving at once and bodies that have not come
// by half its time, so it ends in order.
TEST_F(ConnectionLimitsTest, ShutdownIsOrderlyWithRequestsStillArriving) {
  Start({});
  std::vector<Connection> arriving;
  for (const char* request : {"GET /health HTTP/1.1\r\nHo", "POST /login HTTP/1.1\r\nContent-Le",
                              "POST /login HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"us"}) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(request).ok());
    arriving.push_back(std::move(*c));
  }
  ExpectHealthy();
  ExpectOrderlyExit();
}

// Connections that announce a large body and send it a byte at a time hold
// descriptors as idle ones do: when the server runs out, the oldest of them
// make room, and a stop does not wait for their bodies.
TEST_F(ConnectionLimitsTest, SlowBodiesMakeRoomWhenDescriptorsRunOut) {
  Start({{"SERVER_REQUEST_MEMORY", "0"}}, 256);
  // The undefined-behaviour sanitizer needs a free descriptor for its first
  // look at a type: a refused request shows it the refusal's types while
  // there is one.
  Result<Response> refused = FetchRaw(server_->port(), "GARBAGE\r\n\r\n");
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 400);
  std::vector<Connection> slow;
  for (int i = 0; i < 300; ++i) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.status().message();
    ASSERT_TRUE(c->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{").ok());
    slow.push_back(std::move(*c));
  }
  ExpectHealthy();
  // The first were closed to make room, without an answer.
  bool closed = false;
  EXPECT_EQ(slow[0].ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  ExpectOrderlyExit();
}

// A head or body that arrives slower than the minimum rate is closed once it
// has taken more than 10 s, without an answer, though no pause reaches a
// time limit; one that sends nothing more is closed by then too.
TEST_F(ConnectionLimitsTest, RequestsBelowTheMinimumRateAreClosed) {
  Start({{"SERVER_MIN_REQUEST_RATE", "100"}});
  ASSERT_TRUE(server_->WaitForLine("path=/health", 5s).has_value()) << server_->Output();
  size_t lines = server_->Lines().size();
  const char* requests[] = {
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{",
      "GET /health HTTP/1.1\r\nHo",
  };
  std::vector<Connection> slow;
  for (const char* request : requests) {
    Result<Connection> c = Connection::Open(server_->port(), 30s);
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(request).ok());
    slow.push_back(std::move(*c));
  }
  // The first trickles a byte a second, until the server closes it.
  auto began = std::chrono::steady_clock::now();
  while (slow[0].Send("x").ok() && std::chrono::steady_clock::now() - began < 30s) {
    std::this_thread::sleep_for(1s);
  }
  for (Connection& c : slow) {
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  ExpectHealthy();
  ASSERT_TRUE(server_->WaitForLine("path=/health", 5s, lines).has_value()) << server_->Output();
  EXPECT_EQ(server_->Lines().size(), lines + 1) << server_->Output();
  ExpectOrderlyExit();
}

// Many connections that each hold part of a large body: past the budget a
// request is answered 503 and closed, the server's resident size stays near
// the budget, and a fresh GET /health is answered all the while.
TEST_F(ConnectionLimitsTest, PartialBodiesStayWithinTheMemoryBudget) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kBudget = 16 * kMiB;
  constexpr int kClients = 800;
  Start({{"SERVER_REQUEST_MEMORY", std::to_string(kBudget)}}, 4096);
  size_t before = server_->ResidentBytes();
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000000\r\n\r\n";
  const std::string part(300000, 'x');
  std::vector<Connection> held;
  for (int i = 0; i < kClients; ++i) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.status().message();
    // A refused one may be closed before all of it is sent.
    (void)c->Send(head + part);
    held.push_back(std::move(*c));
  }
  ExpectHealthy();
  size_t during = server_->ResidentBytes();
  // Without the budget the bodies alone would take 240 MB. The margin leaves
  // room for a sanitizer's shadow memory.
  EXPECT_LT(during, before + kBudget + 96 * kMiB) << "before " << before;
  std::cerr << "resident size before " << before / 1024 << " KiB, with " << kClients
            << " partial bodies " << during / 1024 << " KiB\n";

  // The rest of each body: those within the budget are read and answered.
  const std::string rest(1000000 - part.size(), 'x');
  int refused = 0, answered = 0;
  for (Connection& c : held) {
    (void)c.Send(rest);
    bool closed = false;
    std::string got = c.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    if (StatusOf(got) == 503) {
      ++refused;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n503 Service Unavailable")) << got;
    } else {
      ++answered;
      EXPECT_EQ(StatusOf(got), 400) << got.substr(0, 200);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);
  held.clear();
  ExpectHealthy();
  ExpectOrderlyExit();
}

// Past the cap on connections from one address, a new one is closed at once.
TEST_F(ConnectionLimitsTest, ConnectionsPerClientAreCapped) {
  Start({{"SERVER_MAX_CONNS_PER_CLIENT", "3"}});
  // A connection that has been answered; the server sees a closed one go a
  // moment after it was closed, so a refused one is tried again.
  auto open_answered = [this]() -> Result<Connection> {
    Status last = Status::Error("not tried");
    for (int i = 0; i < 200; ++i) {
      if (i > 0) std::this_thread::sleep_for(25ms);
      Result<Connection> c = Connection::Open(server_->port());
      if (!c.ok()) return c.status();
      Result<Response> answer = c->Request("GET", "/health");
      if (answer.ok()) return std::move(*c);
      last = answer.status();
    }
    return last;
  };
  std::vector<Connection> held;
  for (int i = 0; i < 3; ++i) {
    Result<Connection> c = open_answered();
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.status().message();
    held.push_back(std::move(*c));
  }
  Result<Connection> extra = Connection::Open(server_->port());
  ASSERT_TRUE(extra.ok()) << extra.status().message();
  (void)extra->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(extra->ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  // Once one has gone, another may come.
  held.pop_back();
  EXPECT_TRUE(open_answered().ok());
  held.clear();
  ExpectOrderlyExit();
}

}  // namespace
}  // namespace tarvix::testutil
