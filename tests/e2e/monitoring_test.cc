// What a load balancer and Prometheus see: GET /ready while the database is
// up, stopped, frozen and back, and while the broker is away; GET /metrics
// read by the Python client's parser of the format after a known mix of
// requests.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

ServerOptions Options(const TestDatabase& db) { return AccountOptions(db, "monitoring-test-key"); }

// Asks GET /ready every 100 ms, for up to 10 s, until it answers `status`
// with `body`; gives what it last answered otherwise, empty on success.
std::string AwaitReady(ServerProcess& server, int status, std::string_view body) {
  std::string last;
  for (int i = 0; i < 100; ++i) {
    Result<Response> ready = Fetch(server.port(), "GET", "/ready");
    if (ready.ok() && ready->status == status && ready->body == body) return "";
    last = ready.ok() ? std::to_string(ready->status) + " " + ready->body : ready.status().message();
    std::this_thread::sleep_for(100ms);
  }
  return "after 10 s still " + last;
}

constexpr char kReady[] = R"({"status":"ready","database":"ok","mqtt":"off"})";
constexpr char kUnready[] = R"({"status":"unready","database":"unreachable","mqtt":"off"})";

TEST(Ready, FollowsTheDatabaseWhileHealthStaysUp) {
  Result<std::unique_ptr<PrivateDatabase>> db = PrivateDatabase::Create();
  if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run the suite with scripts/test.sh)";
  START_SERVER(server, Options((*db)->settings()));
  Result<Response> ready = Fetch(server->port(), "GET", "/ready");
  ASSERT_TRUE(ready.ok()) << ready.status().message();
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, kReady);
  EXPECT_EQ(ready->Header("Content-Type"), "application/json; charset=utf-8");

  ASSERT_TRUE((*db)->Stop().ok());
  EXPECT_EQ(AwaitReady(*server, 503, kUnready), "");
  Result<Response> health = Fetch(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200) << "liveness must not follow the database";
  ASSERT_TRUE((*db)->Start().ok());
  EXPECT_EQ(AwaitReady(*server, 200, kReady), "");

  // A server that stops answering, with its connections open: the ping
  // waits for the read limit, but the answer may not.
  ASSERT_TRUE((*db)->Freeze().ok());
  EXPECT_EQ(AwaitReady(*server, 503, kUnready), "");
  ASSERT_TRUE((*db)->Thaw().ok());
  EXPECT_EQ(AwaitReady(*server, 200, kReady), "");

  EXPECT_TRUE(server->WaitForLine("method=GET path=/ready status=503 latency=", 0ms)) << server->Output();
  EXPECT_TRUE(server->WaitForLine("method=GET path=/ready status=200 latency=", 0ms)) << server->Output();
}

// Every sample of a GET /metrics answer as parsed by the Python client
// library, one "name{label="value",...}" (labels sorted) to its value.
std::map<std::string, double> ParseMetrics(const std::string& text, std::string* error) {
  char path[] = "/tmp/tarvix-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << text;
  const std::string command =
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = \",\".join(k + \"=\" + chr(34) + v + chr(34) for k, v in sorted(s.labels.items()))\n"
      "        print(s.name + \"{\" + labels + \"}\", repr(float(s.value)))\n"
      "' " + std::string(path) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (pipe != nullptr && ::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  int status = pipe != nullptr ? ::pclose(pipe) : -1;
  ::unlink(path);
  std::map<std::string, double> samples;
  if (status != 0) {
    *error = "the parser failed: " + out;
    return samples;
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end - start);
    size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    start = end + 1;
  }
  return samples;
}

TEST(Metrics, CountWhatWasSentAndParse) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  std::unique_ptr<PrivateBroker> broker = PrivateBroker::Create();
  if (broker == nullptr) GTEST_SKIP() << "no private mosquitto (TARVIX_SERVICES unset or start failed)";
  const std::string topic = "tarvix-monitoring/" + std::to_string(::getpid());
  START_SERVER(server, WithBroker(Options(*db), broker->port(), topic, "tarvix-monitoring"));
  ASSERT_TRUE(server->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started")) << server->Output();

  Result<std::string> token = Login(server->port(), "admin", "pw");
  ASSERT_TRUE(token.ok()) << token.status().message();
  const Headers auth = {{"Authorization", "Bearer " + *token}};
  // StartServing asked GET /health until it answered; that was once.
  struct Sent {
    const char* method;
    std::string target;
    Headers headers;
    int status;
    int times;
  } sent[] = {
      {"GET", "/health", {}, 200, 3},
      {"GET", "/devices/00000000-0000-4000-8000-000000000000", auth, 404, 2},
      {"GET", "/devices/not-an-id", auth, 400, 1},
      {"GET", "/devices", {}, 401, 2},
      {"GET", "/no/such/path", {}, 404, 2},
      {"DELETE", "/health", {}, 404, 1},
      {"POST", "/mqttping", {}, 200, 2},
  };
  for (const Sent& s : sent) {
    for (int i = 0; i < s.times; ++i) {
      Result<Response> answer = Fetch(server->port(), s.method, s.target, s.headers);
      ASSERT_TRUE(answer.ok() && answer->status == s.status) << s.method << " " << s.target;
    }
  }
  ASSERT_TRUE(broker->Stop());
  Result<Response> ping = Fetch(server->port(), "POST", "/mqttping");
  ASSERT_TRUE(ping.ok());
  ASSERT_EQ(ping->status, 500) << ping->body;
  // The broker is optional: its loss is reported, and the server stays ready.
  EXPECT_EQ(AwaitReady(*server, 200, R"({"status":"ready","database":"ok","mqtt":"reconnecting"})"), "");

  auto requests = [](std::string method, std::string route, int status) {
    return "tarvix_http_requests_total{method=\"" + method + "\",route=\"" + route + "\",status=\"" +
           std::to_string(status) + "\"}";
  };
  const std::map<std::string, double> expected = {
      {requests("GET", "/health", 200), 4},
      {requests("POST", "/login", 200), 1},
      {requests("GET", "/devices/:id", 404), 2},
      {requests("GET", "/devices/:id", 400), 1},
      {requests("GET", "/devices", 401), 2},
      {requests("GET", "unmatched", 404), 2},
      {requests("DELETE", "unmatched", 404), 1},
      {requests("POST", "/mqttping", 200), 2},
      {requests("POST", "/mqttping", 500), 1},
      {"tarvix_http_request_duration_seconds_count{method=\"GET\",route=\"/devices/:id\"}", 3},
      {"tarvix_http_request_duration_seconds_bucket{le=\"+Inf\",method=\"GET\",route=\"/devices/:id\"}", 3},
      {"tarvix_mqtt_connected{}", 0},
      {"tarvix_mqtt_publish_failures_total{}", 1},
      {"tarvix_mqtt_reconnections_total{}", 0},
      {"tarvix_mqtt_messages_received_total{}", 3},  // the announcement and the pings
      {"tarvix_db_requests_waiting{}", 0},
      {"tarvix_db_errors_total{}", 0},
  };
  // A request is counted once its answer has gone out, so the client can
  // have it a moment before the count: scrape until the counts are in.
  Result<Response> scraped = Status::Error("not scraped");
  std::map<std::string, double> samples;
  for (int attempt = 0; attempt < 100; ++attempt) {
    scraped = Fetch(server->port(), "GET", "/metrics");
    ASSERT_TRUE(scraped.ok()) << scraped.status().message();
    ASSERT_EQ(scraped->status, 200);
    std::string error;
    samples = ParseMetrics(scraped->body, &error);
    ASSERT_TRUE(error.empty()) << error << "\n" << scraped->body;
    bool counted = samples[requests("GET", "/ready", 200)] >= 1;
    for (const auto& [series, value] : expected) counted &= samples.contains(series) && samples[series] == value;
    if (counted) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(scraped->Header("Content-Type"), "text/plain; version=0.0.4");
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(samples.contains(series)) << series << " missing in\n" << scraped->body;
    EXPECT_EQ(samples[series], value) << series;
  }
  // GET /ready is counted too, as often as it was asked.
  EXPECT_GE(samples[requests("GET", "/ready", 200)], 1);
  EXPECT_GE(samples["tarvix_http_connections_open{}"], 1);
  // Nothing is arriving but the scrape's own head, which needs no budget.
  ASSERT_TRUE(samples.contains("tarvix_http_request_memory_bytes{}")) << scraped->body;
  EXPECT_EQ(samples["tarvix_http_request_memory_bytes{}"], 0);
  EXPECT_GE(samples["tarvix_db_connections_open{}"], 1);
  EXPECT_GT(samples["process_start_time_seconds{}"], 1.7e9);
  // The process's own figures, as the client libraries name them.
  EXPECT_GT(samples["process_resident_memory_bytes{}"], 1 << 20);
  EXPECT_GE(samples["process_virtual_memory_bytes{}"], samples["process_resident_memory_bytes{}"]);
  EXPECT_TRUE(samples.contains("process_cpu_seconds_total{}")) << scraped->body;
  EXPECT_GE(samples["process_open_fds{}"], 3);
  EXPECT_GE(samples["process_max_fds{}"], samples["process_open_fds{}"]);
  // The fastest bucket, 25 us.
  EXPECT_TRUE(samples.contains("tarvix_http_request_duration_seconds_bucket{le=\"2.5e-05\",method=\"GET\","
                               "route=\"/health\"}") ||
              samples.contains("tarvix_http_request_duration_seconds_bucket{le=\"0.000025\",method=\"GET\","
                               "route=\"/health\"}"))
      << scraped->body;
  bool build_info = false;
  for (const auto& [series, value] : samples) build_info |= series.starts_with("tarvix_build_info{commit=");
  EXPECT_TRUE(build_info) << scraped->body;
  EXPECT_TRUE(server->WaitForLine("method=GET path=/metrics status=200 latency=")) << server->Output();

  ASSERT_TRUE(broker->Start());
  EXPECT_EQ(AwaitReady(*server, 200, R"({"status":"ready","database":"ok","mqtt":"connected"})"), "");
  for (int i = 0; i < 100; ++i) {
    scraped = Fetch(server->port(), "GET", "/metrics");
    if (scraped.ok() && scraped->body.find("\ntarvix_mqtt_connected 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(scraped.ok());
  EXPECT_NE(scraped->body.find("\ntarvix_mqtt_reconnections_total 1\n"), std::string::npos) << scraped->body;
}

}  // namespace
}  // namespace tarvix::testutil
