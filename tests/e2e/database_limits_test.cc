// The server against a database that stops answering, against listing
// clients that stop reading, and with a connection bound it cannot keep:
// every request is answered within the database's time limits, requests
// that need no database are not held up, and point requests are served
// while listings stall.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/connection.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDevice[] = R"({"name":"n","description":"d","location":"l","status_id":1})";

// A server on a private database of its own with `connections` connections
// and short database time limits.
class DatabaseLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<PrivateDatabase>> db = PrivateDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run the suite with scripts/test.sh)";
    db_ = std::move(db).value();
  }

  ServerOptions Options(int connections, const Env& settings = {}) {
    ServerOptions options = AccountOptions(db_->settings(), "database-limits-key");
    options.env.insert(settings.begin(), settings.end());
    options.env["DB_MAX_OPEN_CONNS"] = std::to_string(connections);
    options.env["DB_CONNECT_TIMEOUT"] = "1";
    options.env["DB_READ_TIMEOUT"] = "1";
    options.env["DB_WRITE_TIMEOUT"] = "1";
    options.env["DB_ACQUIRE_TIMEOUT"] = "2";
    return options;
  }

  void Serve(int connections, const Env& settings = {}) {
    Result<std::unique_ptr<ServerProcess>> server = StartServing(Options(connections, settings));
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    Result<std::string> token = Login(server_->port(), "admin", "pw");
    ASSERT_TRUE(token.ok()) << token.status().message();
    auth_ = {{"Authorization", "Bearer " + *token}};
  }

  Result<Response> Device(const char* method, const std::string& target,
                          std::string_view body = {}) {
    return Fetch(server_->port(), method, target, auth_, body);
  }

  std::string Create() {
    Result<Response> created = Device("POST", "/devices", kDevice);
    EXPECT_TRUE(created.ok() && created->status == 201)
        << (created.ok() ? created->body : created.status().message());
    if (!created.ok() || created->status != 201) return "";
    return json::Parse(created->body)->find("id")->as_string();
  }

  void ExpectAliveAndOrderlyExit() {
    EXPECT_EQ(server_->WaitForExit(0ms), std::nullopt) << "the server stopped:\n"
                                                       << server_->Output();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(), 0) << server_->Output();
  }

  std::unique_ptr<PrivateDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  Headers auth_;
};

struct Route {
  const char* method;
  std::string target;
  const char* body;
  const char* failure;  // the answer while the database is frozen
  int status;           // and the status when it runs
};

TEST_F(DatabaseLimitsTest, FrozenDatabaseGivesEachDeviceRouteItsFailureAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(Serve(2));
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  const std::vector<Route> routes = {
      {"POST", "/devices", kDevice, R"({"error":"failed to create device"})", 201},
      {"GET", "/devices", "", R"({"error":"failed to fetch devices"})", 200},
      {"GET", "/devices/" + id, "", R"({"error":"failed to fetch device"})", 200},
      {"PUT", "/devices/" + id, R"({"name":"m"})", R"({"error":"failed to update device"})", 200},
      {"DELETE", "/devices/" + id, "", R"({"error":"failed to delete device"})", 200},
  };

  ASSERT_TRUE(db_->Freeze().ok());
  // All at once, so that some wait for one of the two connections.
  std::vector<Result<Response>> answers(routes.size(), Status::Error("not sent"));
  std::vector<Clock::duration> took(routes.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < routes.size(); ++i) {
    clients.emplace_back([&, i] {
      const Clock::time_point sent = Clock::now();
      answers[i] = Device(routes[i].method, routes[i].target, routes[i].body);
      took[i] = Clock::now() - sent;
    });
  }
  // Meanwhile the routes that need no database answer at once.
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point sent = Clock::now();
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok() && health->status == 200) << health.status().message();
    EXPECT_TRUE(Login(server_->port(), "admin", "pw").ok());
    EXPECT_LT(Clock::now() - sent, 1s);
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < routes.size(); ++i) {
    const Route& route = routes[i];
    ASSERT_TRUE(answers[i].ok()) << route.method << " " << route.target << ": "
                                 << answers[i].status().message();
    EXPECT_EQ(answers[i]->status, 500) << route.method << " " << route.target;
    EXPECT_EQ(answers[i]->body, route.failure) << route.method << " " << route.target;
    // Two limits at most (a wait for a connection, then a connect), with room.
    EXPECT_LT(took[i], 8s) << route.method << " " << route.target;
  }

  ASSERT_TRUE(db_->Thaw().ok());
  // The server runs on with the same connections bound: normal answers
  // come back without a restart.
  Result<Response> back = Status::Error("not tried");
  for (const Clock::time_point until = Clock::now() + 10s; Clock::now() < until;) {
    back = Device("GET", "/devices/" + id);
    if (back.ok() && back->status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back.ok() && back->status == 200)
      << (back.ok() ? back->body : back.status().message());
  for (const Route& route : routes) {
    Result<Response> answer = Device(route.method, route.target, route.body);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, route.status)
        << route.method << " " << route.target << ": " << answer->body;
  }
  ExpectAliveAndOrderlyExit();
}

// A database frozen before the start: the first connect ends at its limit,
// and so does the start, with the ping line and before anything is served.
TEST_F(DatabaseLimitsTest, FrozenDatabaseEndsTheStartAtTheConnectLimit) {
  ASSERT_TRUE(db_->Freeze().ok());
  const Clock::time_point started = Clock::now();
  Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(Options(2));
  ASSERT_TRUE(server.ok()) << server.status().message();
  EXPECT_EQ((*server)->WaitForExit(), 1) << (*server)->Output();
  EXPECT_LT(Clock::now() - started, 10s);
  ASSERT_TRUE(db_->Thaw().ok());
  const std::vector<std::string> lines = (*server)->Lines();
  ASSERT_FALSE(lines.empty());
  const TestDatabase& db = db_->settings();
  EXPECT_TRUE(lines.back().ends_with(
      "failed to ping database: " + db.host + ":" + std::to_string(db.port) +
      ": Lost connection to server at 'handshake: reading initial communication packet', "
      "system error: 110"))
      << (*server)->Output();
  EXPECT_EQ((*server)->Output().find("starting server"), std::string::npos) << (*server)->Output();
}

// Listing clients that stop reading hold no database connection: with two
// connections and four times as many stalled listings, point requests and a
// further listing are served at once, and the stalled ones go out whole
// once their clients read.
TEST_F(DatabaseLimitsTest, StalledListingsHoldNoConnection) {
  // About 16 MiB of listing: far beyond what the sockets between can hold.
  Query(db_->settings(),
        "INSERT INTO devices (id, name, description, location, status_id) SELECT "
        "UNHEX(LPAD(HEX(seq), 32, '0')), CONCAT('device ', seq), REPEAT('x', 4000), 'rack', 1 "
        "FROM seq_1_to_4000");
  ASSERT_EQ(FirstLine(Query(db_->settings(), "SELECT COUNT(*) FROM devices")), "4000");
  ASSERT_NO_FATAL_FAILURE(Serve(2));
  const std::string listing = "GET /devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Authorization: " + auth_[0].second + "\r\n\r\n";
  std::vector<Connection> stalled;
  for (int i = 0; i < 8; ++i) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(listing).ok());
    stalled.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(500ms);

  // For longer than a request may wait for a connection.
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  for (const Clock::time_point until = Clock::now() + 3s; Clock::now() < until;) {
    const Clock::time_point sent = Clock::now();
    Result<Response> one = Device("GET", "/devices/" + id);
    ASSERT_TRUE(one.ok()) << one.status().message();
    EXPECT_EQ(one->status, 200) << one->body;
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok() && health->status == 200) << health.status().message();
    EXPECT_LT(Clock::now() - sent, 3s);
  }
  Result<Response> all = Device("GET", "/devices");
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->status, 200) << all->body.substr(0, 200);
  Result<json::Value> devices = json::Parse(all->body);
  ASSERT_TRUE(devices.ok() && devices->is_array());
  EXPECT_EQ(devices->as_array().size(), 4001u);

  // The stalled ones went on where they stood, in the same order.
  for (Connection& c : stalled) {
    Result<Response> head = c.ReadHead();
    ASSERT_TRUE(head.ok()) << head.status().message();
    EXPECT_EQ(head->status, 200);
    bool closed = false;
    std::string rest = c.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest.size();
  }
  Result<Response> health = Fetch(server_->port(), "GET", "/health");
  ASSERT_TRUE(health.ok() && health->status == 200) << health.status().message();
  ExpectAliveAndOrderlyExit();
}

// A connection bound the pool cannot keep ends the start with the database
// line, before anything is served, and never with an abort.
TEST(DatabaseLimits, ConnectionBoundOutsideItsRangeIsFatalAtStart) {
  struct Case {
    const char* connections;
    const char* line;
  } cases[] = {
      {"0", "failed to connect to database: max_open_conns must be at least 1, not 0"},
      {"4097", "failed to connect to database: max_open_conns must be at most 4096, not 4097"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    // Refused before any connection is tried: nothing needs to listen there.
    options.env = {{"DB_HOST", "127.0.0.1"},
                   {"DB_PORT", std::to_string(FreePort())},
                   {"DB_MAX_OPEN_CONNS", c.connections}};
    options.config_toml = std::string(kNoMQTT);
    Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(std::move(options));
    ASSERT_TRUE(server.ok()) << server.status().message();
    EXPECT_EQ((*server)->WaitForExit(), 1) << (*server)->Output();
    std::vector<std::string> lines = (*server)->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(c.line)) << (*server)->Output();
    EXPECT_EQ((*server)->Output().find("starting server"), std::string::npos)
        << (*server)->Output();
  }
}

}  // namespace
}  // namespace tarvix::testutil
