// Device change events through the running server and the test mosquitto:
// a subscriber sees created, updated and deleted in the order of the
// answers, each with its device as GET /devices/:id shows it, and nothing
// when the setting is off or nothing changed.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/subscriber.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Each case starts a server of its own, runs the same requests against it and then looks at what
// the subscriber holds: exactly three messages with the setting on, none with it off.
TEST(DeviceEvents, CreateUpdateDeleteArePublishedOnlyWhenSwitchedOn) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  std::optional<std::string> port = GetEnv("TARVIX_TEST_MQTT_PORT");
  if (!db || !port) GTEST_SKIP() << "the test database or mosquitto is not configured";

  const struct {
    const char* name;
    // Null and "off" are different cases: null leaves the choice to the file or the default, while
    // "off" has to win over a file that says true.
    const char* env;    // MQTT_DEVICE_EVENTS, unset when null
    const char* toml;   // the [mqtt] table's extra line
    bool on;
  } cases[] = {
      {"variable", "1", "", true},
      {"file", nullptr, "device_events = true\n", true},
      {"default", nullptr, "", false},
      {"variable over file", "off", "device_events = true\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id and the case's index keep runs and cases apart on a shared broker: the third
    // case, "default", has index 2 and its topic ends in "/events-2".
    const std::string topic = "tarvix-e2e/" + std::to_string(::getpid()) + "/events-" +
                              std::to_string(&c - cases);
    // Subscribed before the server starts, so no event can come too early to be seen. The server's
    // own "started" message goes to the bare topic, which this filter does not match, so it does
    // not add to the counts below.
    Subscriber subscriber(*port, topic + "/devices/#");
    ServerOptions options;
    options.env = DatabaseEnv(*db);
    options.env["MQTT_BROKER"] = "tcp://127.0.0.1:" + *port;
    options.env["MQTT_CLIENT_ID"] = topic;
    options.env["JWT_SECRET"] = "events-key";
    options.env["ADMIN_USERNAME"] = "admin";
    options.env["ADMIN_PASSWORD"] = "pw";
    if (c.env != nullptr) options.env["MQTT_DEVICE_EVENTS"] = c.env;
    // The extra line has to follow the table header to belong to [mqtt]; it ends in its own
    // newline, or is empty.
    options.config_toml = "[mqtt]\ntopic = \"" + topic + "\"\n" + c.toml;
    Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(std::move(options));
    ASSERT_TRUE(server.ok()) << server.status().message();
    // The server logs this on receiving its own message back, which shows that the broker passes
    // its messages on before any device is changed.
    ASSERT_TRUE((*server)->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started"))
        << (*server)->Output();
    Result<Response> login = FetchOnceListening((*server)->port(), "POST", "/login", {},
                                                R"({"username":"admin","password":"pw"})");
    ASSERT_TRUE(login.ok() && login->status == 200);
    const Headers auth = {{"Authorization", "Bearer " + json::Parse(login->body)->find("token")->as_string()}};
    // A request that fails outright is recorded and gives a default Response, so the test goes on
    // to the status checks. ASSERT_TRUE cannot stand here, as it returns without a value.
    auto send = [&](const char* method, const std::string& target, const std::string& body) {
      Result<Response> r = Fetch((*server)->port(), method, target, auth, body);
      EXPECT_TRUE(r.ok()) << r.status().message();
      return r.ok() ? *r : Response();
    };

    Response created = send("POST", "/devices",
                            R"({"name":"Pump","description":"d","location":"Cellar","status_id":2})");
    ASSERT_EQ(created.status, 201);
    const std::string id = json::Parse(created.body)->find("id")->as_string();
    EXPECT_EQ(send("PUT", "/devices/" + id, R"({"location":"Attic"})").status, 200);
    // Read between the update and the delete, the only time when the row exists in the form the
    // second event must carry.
    const std::string updated = send("GET", "/devices/" + id, "").body;
    // Nothing changes: no events for these.
    EXPECT_EQ(send("PUT", "/devices/0123abcd-4567-49ab-8def-0123456789ab", R"({"name":"x"})").status, 200);
    EXPECT_EQ(send("DELETE", "/devices/0123abcd-4567-49ab-8def-0123456789ab", "").status, 200);
    // This delete does remove the row and accounts for the third event; the repeat after it finds
    // nothing, yet still answers 200.
    EXPECT_EQ(send("DELETE", "/devices/" + id, "").status, 200);
    EXPECT_EQ(send("DELETE", "/devices/" + id, "").status, 200);

    if (!c.on) {
      // Absence can only be shown by waiting: an event sent by mistake gets a second to arrive.
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(subscriber.WaitFor(0).empty());
      continue;
    }
    std::vector<std::pair<std::string, std::string>> got = subscriber.WaitFor(3);
    // Fatal, because the loop indexes kinds by message and the checks after it read got[0] and
    // got[1].
    ASSERT_EQ(got.size(), 3u) << (*server)->Output();
    const char* kinds[] = {"created", "updated", "deleted"};
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, topic + "/devices/" + id);
      Result<json::Value> event = json::Parse(got[i].second);
      ASSERT_TRUE(event.ok() && event->is_object()) << got[i].second;
      EXPECT_EQ(event->find("event")->as_string(), kinds[i]) << got[i].second;
      EXPECT_EQ(event->find("id")->as_string(), id);
      EXPECT_TRUE(std::regex_match(event->find("at")->as_string(),
                                   std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
          << got[i].second;
      // Created and updated carry the device; the deleted event must have no such member.
      EXPECT_EQ(event->find("device") != nullptr, i < 2) << got[i].second;
    }
    // The device as GET /devices/:id showed it after the update.
    EXPECT_NE(got[1].second.find(R"("device":)" + updated + ","), std::string::npos)
        << got[1].second << "\n" << updated;
    // The first event keeps the location from before the update, "Cellar" and not "Attic", so it
    // shows the device as it was created.
    EXPECT_NE(got[0].second.find(R"("location":"Cellar")"), std::string::npos) << got[0].second;
    // Three messages are already in; the pause lets a surplus one from the requests that changed
    // nothing show up as a fourth.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(subscriber.WaitFor(0).size(), 3u);
  }
}

// With the broker gone, changes still answer at once and their events are
// counted as lost.
TEST(DeviceEvents, ABrokerThatIsDownLosesAndCountsThemWithoutHoldingUpAnswers) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  // A broker of the test's own, since it is stopped midway and other tests may be using the shared
  // one.
  std::unique_ptr<PrivateBroker> broker = PrivateBroker::Create();
  if (!db || broker == nullptr) GTEST_SKIP() << "the test database or TARVIX_SERVICES is not set";
  ServerOptions options;
  options.env = DatabaseEnv(*db);
  options.env["MQTT_BROKER"] = "tcp://127.0.0.1:" + std::to_string(broker->port());
  options.env["MQTT_DEVICE_EVENTS"] = "true";
  options.env["JWT_SECRET"] = "events-key";
  options.env["ADMIN_USERNAME"] = "admin";
  options.env["ADMIN_PASSWORD"] = "pw";
  Result<std::unique_ptr<ServerProcess>> server = ServerProcess::Start(std::move(options));
  ASSERT_TRUE(server.ok()) << server.status().message();
  ASSERT_TRUE((*server)->WaitForLine("starting server on")) << (*server)->Output();
  ASSERT_TRUE(broker->Stop());
  std::this_thread::sleep_for(1s);  // for the client to see the connection end
  Result<Response> login = FetchOnceListening((*server)->port(), "POST", "/login", {},
                                              R"({"username":"admin","password":"pw"})");
  ASSERT_TRUE(login.ok() && login->status == 200);
  const Headers auth = {{"Authorization", "Bearer " + json::Parse(login->body)->find("token")->as_string()}};
  // Three creations with the broker stopped should lose three events, the number looked for in the
  // metrics below.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = Fetch((*server)->port(), "POST", "/devices",
                               auth, R"({"name":"n","description":"d","location":"l","status_id":1})");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The counter shows on the metrics page when the server has one.
  Result<Response> metrics = Fetch((*server)->port(), "GET", "/metrics");
  // The count may lag behind the answers, so it is polled for about five seconds, 50 rounds of 100
  // ms. An answer other than 200 ends the wait at once.
  for (int i = 0; i < 50 && metrics.ok() && metrics->status == 200 &&
                  metrics->body.find("tarvix_device_events_lost_total 3") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
    metrics = Fetch((*server)->port(), "GET", "/metrics");
  }
  ASSERT_TRUE(metrics.ok());
  if (metrics->status == 200) {
    EXPECT_NE(metrics->body.find("tarvix_device_events_lost_total 3"), std::string::npos)
        << metrics->body;
  }
}

}  // namespace
}  // namespace tarvix::testutil
