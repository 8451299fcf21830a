// Writes whose database connection is reset around their statement, through
// a proxy between the server and the database: each runs once more on
// another connection, a create's row is there once whether or not its
// first run reached the database, and is announced. The server answers
// GET /health at once after each.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/device_id.h"
#include "db_testutil.h"
#include "e2e/connection.h"
#include "e2e/subscriber.h"
#include "json/json.h"
#include "testutil/fault_proxy.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using db::testing::RunSync;
using Reset = FaultProxy::Reset;

class WriteOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::DatabaseConfig> server = db::testing::TestServer();
    std::optional<std::string> mqtt = GetEnv("TARVIX_TEST_MQTT_PORT");
    if (!server || !mqtt) GTEST_SKIP() << "the test database or mosquitto is not configured";
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(*server);
    ASSERT_FALSE(HasFailure());
    const config::DatabaseConfig& db = scratch_->config();
    Result<std::unique_ptr<FaultProxy>> proxy = FaultProxy::Start(static_cast<int>(db.Port));
    ASSERT_TRUE(proxy.ok()) << proxy.status().message();
    proxy_ = std::move(proxy).value();

    topic_ = "tarvix-e2e/" + std::to_string(::getpid()) + "/write-outcome";
    subscriber_ = std::make_unique<Subscriber>(*mqtt, topic_ + "/devices/#");
    ServerOptions options = WithBroker(
        AccountOptions({"127.0.0.1", proxy_->port(), db.User, db.Password, db.Name}, "outcome-key"),
        std::stoi(*mqtt), topic_, "write-outcome");
    options.env["MQTT_DEVICE_EVENTS"] = "true";
    Result<std::unique_ptr<ServerProcess>> started = ServerProcess::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.status().message();
    server_ = std::move(started).value();
    ASSERT_TRUE(server_->WaitForLine("mqtt recv on " + topic_ + ": tarvixiot-core started"))
        << server_->Output();
    Result<Response> login = FetchOnceListening(server_->port(), "POST", "/login", {},
                                                R"({"username":"admin","password":"pw"})");
    ASSERT_TRUE(login.ok() && login->status == 200) << server_->Output();
    auth_ = {{"Authorization", "Bearer " + json::Parse(login->body)->find("token")->as_string()}};
  }

  // The answer to a request whose statement the proxy resets as `when`,
  // `times` times.
  Response SendLosing(const std::string& marker, Reset when, const char* method,
                      const std::string& target, const std::string& body = "", int times = 1) {
    proxy_->ResetOn(marker, when, times);
    Result<Response> r = Fetch(server_->port(), method, target, auth_, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    // The proxy counts a reset just after the server has met it.
    EXPECT_TRUE(proxy_->WaitForReset(5s)) << method << " " << target << " was not reset";
    EXPECT_EQ(proxy_->resets(), times) << method << " " << target;
    ExpectHealthAtOnce();
    return r.ok() ? *r : Response();
  }

  void ExpectHealthAtOnce() {
    const Clock::time_point sent = Clock::now();
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok() && health->status == 200) << server_->Output();
    EXPECT_LT(Clock::now() - sent, 2s);
  }

  // The events received, `count` of them, each as its device id and kind.
  std::vector<std::pair<std::string, std::string>> Events(size_t count) {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& [topic, payload] : subscriber_->WaitFor(count)) {
      Result<json::Value> event = json::Parse(payload);
      const json::Value* kind = event.ok() ? event->find("event") : nullptr;
      events.emplace_back(topic.substr(topic.rfind('/') + 1),
                          kind != nullptr && kind->is_string() ? kind->as_string() : payload);
    }
    return events;
  }

  // The ids of the rows named `name`, as BIN_TO_UUID reads them.
  std::vector<std::string> Named(const std::string& name) {
    Result<db::Rows> rows = RunSync(
        scratch_->pool().Query("SELECT BIN_TO_UUID(id) FROM devices WHERE name = ?", name));
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const db::Row& row : *rows) ids.emplace_back(row[0].Text().value_or(""));
    }
    return ids;
  }

  static std::string Body(const std::string& name) {
    return R"({"name":")" + name + R"(","description":"d","location":"l","status_id":1})";
  }

  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
  std::unique_ptr<FaultProxy> proxy_;
  std::string topic_;
  std::unique_ptr<Subscriber> subscriber_;
  std::unique_ptr<ServerProcess> server_;
  Headers auth_;
};

TEST_F(WriteOutcomeTest, LostAnswersAreSettled) {
  // The insert ran; its answer was lost: 201, the row once, and its event.
  const std::string kept = "kept-" + std::to_string(::getpid());
  Response created = SendLosing(kept, Reset::kAfterAnswer, "POST", "/devices", Body(kept));
  ASSERT_EQ(created.status, 201) << created.body << "\n" << server_->Output();
  const std::string id = json::Parse(created.body)->find("id")->as_string();
  EXPECT_EQ(Named(kept), std::vector<std::string>{id});

  // The insert never reached the database: made by the second run.
  const std::string lost = "lost-" + std::to_string(::getpid());
  Response made = SendLosing(lost, Reset::kBeforeSending, "POST", "/devices", Body(lost));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string other = json::Parse(made.body)->find("id")->as_string();
  EXPECT_EQ(Named(lost), std::vector<std::string>{other});

  // An update that ran, and a delete that ran: each once more, answered 200.
  const std::string renamed = "renamed-" + std::to_string(::getpid());
  Response updated = SendLosing(renamed, Reset::kAfterAnswer, "PUT", "/devices/" + id,
                                R"({"name":")" + renamed + R"("})");
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Named(renamed), std::vector<std::string>{id});
  const db::DeviceID device = *db::DeviceID::Parse(id);
  const std::string bytes(reinterpret_cast<const char*>(device.bytes().data()), 16);
  Response deleted = SendLosing(bytes, Reset::kAfterAnswer, "DELETE", "/devices/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(Named(renamed).empty());

  // Events in the order of the answers: the creates and the update.
  const std::pair<std::string, std::string> expected[] = {
      {id, "created"}, {other, "created"}, {id, "updated"}};
  std::vector<std::pair<std::string, std::string>> events = subscriber_->WaitFor(3);
  ASSERT_GE(events.size(), 3u) << server_->Output();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].first, topic_ + "/devices/" + expected[i].first);
    Result<json::Value> event = json::Parse(events[i].second);
    ASSERT_TRUE(event.ok()) << events[i].second;
    EXPECT_EQ(event->find("event")->as_string(), expected[i].second);
  }
  // A settled create is logged as any other.
  int logged = 0;
  for (const std::string& line : server_->Lines()) {
    if (line.find("method=POST path=/devices status=201") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 2) << server_->Output();
}

// Writes whose second run is lost too: each answers its failure, is logged
// with its cause and announces nothing; a create that ran leaves its row
// once.
TEST_F(WriteOutcomeTest, AnswersLostTwiceFail) {
  const std::string pid = std::to_string(::getpid());
  const std::string twice = "twice-" + pid;
  Response failed = SendLosing(twice, Reset::kAfterAnswer, "POST", "/devices", Body(twice), 2);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to create device"})");
  EXPECT_LE(Named(twice).size(), 1u);

  Result<Response> made = Fetch(server_->port(), "POST", "/devices", auth_, Body("kept-" + pid));
  ASSERT_TRUE(made.ok() && made->status == 201) << server_->Output();
  const std::string id = json::Parse(made->body)->find("id")->as_string();
  const db::DeviceID device = *db::DeviceID::Parse(id);
  const std::string bytes(reinterpret_cast<const char*>(device.bytes().data()), 16);
  const std::string renamed = "renamed-" + pid;
  failed = SendLosing(renamed, Reset::kAfterAnswer, "PUT", "/devices/" + id,
                      R"({"name":")" + renamed + R"("})", 2);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to update device"})");
  failed = SendLosing(bytes, Reset::kAfterAnswer, "DELETE", "/devices/" + id, "", 2);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to delete device"})");
  EXPECT_TRUE(Named(renamed).empty()) << "the delete ran";

  // The create after them gives the next event: none came for the failures.
  Result<Response> last = Fetch(server_->port(), "POST", "/devices", auth_, Body("last-" + pid));
  ASSERT_TRUE(last.ok() && last->status == 201) << server_->Output();
  const std::string last_id = json::Parse(last->body)->find("id")->as_string();
  const std::vector<std::pair<std::string, std::string>> expected = {{id, "created"},
                                                                     {last_id, "created"}};
  EXPECT_EQ(Events(2), expected) << server_->Output();

  // Each failure is logged as any 500, with the error of its first run.
  const std::pair<std::string, std::string> logged[] = {
      {"POST", "/devices"}, {"PUT", "/devices/" + id}, {"DELETE", "/devices/" + id}};
  for (const auto& [method, path] : logged) {
    std::optional<size_t> at =
        server_->WaitForLine("error: method=" + method + " path=" + path + " status=500 ");
    ASSERT_TRUE(at) << method << " " << path << "\n" << server_->Output();
    EXPECT_NE(server_->Lines()[*at].find("errs=Error #01: Lost connection to server during query"),
              std::string::npos)
        << server_->Lines()[*at];
  }
}

}  // namespace
}  // namespace tarvix::testutil
