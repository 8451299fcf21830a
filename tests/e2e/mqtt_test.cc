// The server's MQTT features end to end, against the test mosquitto: the
// start-up announcement coming back into the inbound log, POST /mqttping,
// a broker that is off at start and one that starts later, long payloads in
// the log; and against a scripted broker that drops every connection.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/connection.h"
#include "json/json.h"
#include "mqtt/fake_broker.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// A topic and client identifier of this test alone: tests run in parallel
// against one broker, which drops a connection when its identifier connects
// again.
std::string Unique(const std::string& name) {
  return "tarvix-e2e/" + std::to_string(::getpid()) + "/" + name;
}

class MQTTEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabaseFromEnv();
    mqtt_port_ = GetEnv("TARVIX_TEST_MQTT_PORT");
    if (!db_ || !mqtt_port_) GTEST_SKIP() << "the test database or mosquitto is not configured";
  }

  ServerOptions Options(const std::string& broker, const std::string& name) {
    ServerOptions options;
    options.env = DatabaseEnv(*db_);
    options.env["MQTT_BROKER"] = broker;
    options.env["MQTT_CLIENT_ID"] = Unique(name);
    return options;
  }

  std::unique_ptr<ServerProcess> Start(ServerOptions options) {
    auto server = ServerProcess::Start(std::move(options));
    EXPECT_TRUE(server.ok()) << server.status().message();
    return server.ok() ? std::move(server).value() : nullptr;
  }

  // POST /mqttping once the server listens.
  static Result<Response> Ping(ServerProcess& server) {
    return FetchOnceListening(server.port(), "POST", "/mqttping", {}, "{\"ignored\": true}");
  }

  static std::string Field(const Response& r, const std::string& key) {
    auto v = json::Parse(r.body);
    if (!v.ok() || !v->is_object() || !v->as_object().contains(key)) return "";
    const json::Value& field = v->as_object().at(key);
    return field.kind() == json::Value::Kind::kString ? field.as_string() : "";
  }

  std::string Broker() const { return "tcp://127.0.0.1:" + *mqtt_port_; }

  std::optional<TestDatabase> db_;
  std::optional<std::string> mqtt_port_;
};

TEST_F(MQTTEndToEnd, AnnouncementComesBackIntoTheLog) {
  std::string topic = Unique("announce");
  ServerOptions options = Options(Broker(), "announce");
  options.config_toml = "[mqtt]\ntopic = \"" + topic + "\"\n";
  auto server = Start(options);
  ASSERT_NE(server, nullptr);
  std::string address = ":" + std::to_string(server->port());
  EXPECT_TRUE(
      server->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started on " + address))
      << server->Output();
  EXPECT_EQ(server->WaitForLine("warning: mqtt", 0ms), std::nullopt) << server->Output();

  // Outside bytes in the log are escaped: they cannot start a line of their own.
  ASSERT_EQ(RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", *mqtt_port_, "-t", topic, "-m",
                        "evil\n2025/01/01 00:00:00 forged \xff"}),
            0);
  EXPECT_TRUE(
      server->WaitForLine("mqtt recv on " + topic + ": evil\\n2025/01/01 00:00:00 forged \\xff"))
      << server->Output();
  for (const std::string& line : server->Lines())
    EXPECT_FALSE(line.starts_with("2025/01/01")) << line;

  // Shutdown closes the client and still ends in order, once start-up is
  // over (a signal during start-up ends the process at once).
  ASSERT_TRUE(FetchOnceListening(server->port(), "GET", "/health").ok()) << server->Output();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
  EXPECT_TRUE(server->Lines().back().ends_with("server exiting")) << server->Output();
}

TEST_F(MQTTEndToEnd, PingPublishesTheTimestamp) {
  struct Case {
    const char* name;
    const char* tz;
    const char* offset;
  } cases[] = {{"utc", "UTC0", "Z"}, {"east", "XST-05:30", "+05:30"}, {"west", "YST3", "-03:00"}};
  for (const Case& c : cases) {
    std::string topic = Unique(std::string("ping-") + c.name);
    ServerOptions options = Options(Broker(), std::string("ping-") + c.name);
    options.env["MQTT_TOPIC"] = topic;  // also the subscription: each ping is logged back
    options.env["TZ"] = c.tz;
    auto server = Start(options);
    ASSERT_NE(server, nullptr);
    Result<Response> r = Ping(*server);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200) << r->body;
    std::string timestamp = Field(*r, "timestamp");
    EXPECT_TRUE(std::regex_match(timestamp,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[-+]\d\d:\d\d))")))
        << timestamp;
    EXPECT_TRUE(timestamp.ends_with(c.offset)) << timestamp;
    EXPECT_TRUE(server->WaitForLine("mqtt recv on " + topic + ": " + timestamp))
        << server->Output();
  }
}

TEST_F(MQTTEndToEnd, NoBrokerConfigured) {
  ServerOptions options = Options("", "none");
  options.config_toml = std::string(kNoMQTT);
  auto server = Start(options);
  ASSERT_NE(server, nullptr);
  Result<Response> r = Ping(*server);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"no default mqtt client\"}");
  // No MQTT line at all ("mqtt ..." or "warning: mqtt ..."); the request
  // log's path=/mqttping does not count.
  EXPECT_EQ(server->WaitForLine(" mqtt ", 0ms), std::nullopt) << server->Output();
}

// The broker is off at start: the warning after the 10-s wait, pings fail,
// and once a broker listens the server connects within the 30-s retry and
// takes up its subscription and announcement.
TEST_F(MQTTEndToEnd, BrokerStartedLaterIsPickedUp) {
  std::unique_ptr<PrivateBroker> broker = PrivateBroker::Create(/*start=*/false);
  if (broker == nullptr) GTEST_SKIP() << "TARVIX_SERVICES is not set";
  int port = broker->port();
  std::string topic = Unique("later");
  ServerOptions options = Options("tcp://127.0.0.1:" + std::to_string(port), "later");
  options.env["MQTT_TOPIC"] = topic;
  auto server = Start(options);
  ASSERT_NE(server, nullptr);
  const std::string refused = "mqtt connect failed: connection refused (127.0.0.1:" + std::to_string(port) + ")";
  EXPECT_TRUE(server->WaitForLine("warning: " + refused, 15s)) << server->Output();
  Result<Response> off = Ping(*server);
  ASSERT_TRUE(off.ok()) << off.status().message();
  EXPECT_EQ(off->status, 500);
  EXPECT_EQ(Field(*off, "error"), "no default mqtt client: " + refused);

  ASSERT_TRUE(broker->Start());
  std::string address = ":" + std::to_string(server->port());
  EXPECT_TRUE(
      server->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started on " + address, 45s))
      << server->Output();
  Result<Response> on = Fetch(server->port(), "POST", "/mqttping");
  ASSERT_TRUE(on.ok()) << on.status().message();
  EXPECT_EQ(on->status, 200) << on->body;
}

// A payload above 16 KiB is logged cut to 16 KiB (before a character the cut
// would split) with its size; one of 16 KiB is logged whole. After 8 MiB the
// next message is logged at once and HTTP answers.
TEST_F(MQTTEndToEnd, LongPayloadsAreLoggedCutWithTheirSize) {
  std::string topic = Unique("long");
  ServerOptions options = Options(Broker(), "long");
  options.env["MQTT_TOPIC"] = topic;
  auto server = Start(options);
  ASSERT_NE(server, nullptr);
  std::optional<size_t> announced =
      server->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started");
  ASSERT_TRUE(announced) << server->Output();
  const std::string prefix = "mqtt recv on " + topic + ": ";
  const struct {
    const char* name;
    std::string payload;
    std::string logged;
  } cases[] = {
      {"8 MiB", std::string(8 << 20, 'x'), std::string(16384, 'x') + "... (8388608 bytes)"},
      {"a character across the cut", std::string(16383, 'a') + "\xc3\xa9" + std::string(10, 'b'),
       std::string(16383, 'a') + "... (16395 bytes)"},
      {"16 KiB", std::string(16384, 'c'), std::string(16384, 'c')},
      {"small", "small", "small"},
  };
  const std::string file = server->dir() + "/payload";
  size_t from = *announced + 1;
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.payload;
    ASSERT_EQ(RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", *mqtt_port_, "-t", topic, "-f",
                          file}),
              0)
        << c.name;
    std::optional<size_t> line = server->WaitForLine(prefix, 15s, from);
    ASSERT_TRUE(line) << c.name;
    std::string text = server->Lines()[*line];
    EXPECT_TRUE(text.ends_with(" " + prefix + c.logged)) << c.name << ": " << text.substr(0, 200);
    EXPECT_LT(text.size(), 16384 + 200u) << c.name;
    from = *line + 1;
    Result<Response> health = Fetch(server->port(), "GET", "/health");
    ASSERT_TRUE(health.ok()) << health.status().message();
    EXPECT_EQ(health->status, 200);
  }
}

// A broker that accepts every connection and drops it right after CONNACK
// (as it drops the older of two clients with one identifier): a few
// attempts with growing waits, not a storm; one warning that names the
// identifier; HTTP serves throughout.
TEST_F(MQTTEndToEnd, BrokerThatDropsEveryConnectionSeesNoStorm) {
  mqtt::testing::FakeBroker broker;
  std::atomic<int> connects = 0;
  std::atomic<bool> stop = false;
  std::thread dropper([&] {
    while (!stop) {
      std::optional<mqtt::testing::Peer> peer = broker.Accept(100);
      if (!peer) continue;
      std::optional<mqtt::testing::RawPacket> p = peer->Read();
      if (!p || p->type != 1) continue;
      ++connects;
      peer->Write(mqtt::testing::Connack(0));
    }  // the peer closes here
  });
  ServerOptions options = Options(broker.url(), "storm");
  options.env["MQTT_CLIENT_ID"] = "twin\x1b" + std::to_string(::getpid());
  options.env["MQTT_TOPIC"] = Unique("storm");
  Result<std::unique_ptr<ServerProcess>> server = StartServing(std::move(options));
  if (!server.ok()) {
    stop = true;
    dropper.join();
    FAIL() << server.status().message();
  }
  std::this_thread::sleep_for(12s);
  stop = true;
  dropper.join();

  EXPECT_GE(connects, 3) << (*server)->Output();
  EXPECT_LE(connects, 12) << (*server)->Output();
  int warnings = 0;
  for (const std::string& line : (*server)->Lines()) {
    if (line.find("mqtt connection lost right after connecting") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(" warning: mqtt connection lost right after connecting, 3 times; last: read: "
                        "End of file; is another client using client id twin\\x1b" +
                        std::to_string(::getpid()) + "?"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(warnings, 1) << (*server)->Output();
  EXPECT_EQ((*server)->WaitForExit(0ms), std::nullopt) << (*server)->Output();
  Result<Response> health = Fetch((*server)->port(), "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message();
  EXPECT_EQ(health->status, 200);
  (*server)->Signal(SIGTERM);
  EXPECT_EQ((*server)->WaitForExit(), 0) << (*server)->Output();
}

}  // namespace
}  // namespace tarvix::testutil
