// The process log against a reader of standard error that stalls, and
// against clients that fill lines: requests, GET /health and SIGTERM never
// wait for the log, lines that do not fit are counted and said, and every
// line arrives whole, however long and however many threads write at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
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

ServerOptions LogOptions(const std::string& queue_bytes, const std::string& field_bytes) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  ServerOptions options;
  if (db) options.env = DatabaseEnv(*db);
  options.env["LOG_QUEUE_BYTES"] = queue_bytes;
  options.env["LOG_FIELD_BYTES"] = field_bytes;
  options.config_toml = std::string(kNoMQTT);
  return options;
}

// `clients` connections at once, each sending `requests` GETs of a path of
// `path_bytes` bytes made of its own letter; every one must be answered.
void SendLongPaths(int port, int clients, int requests, size_t path_bytes) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([=] {
      std::string path = "/" + std::string(path_bytes - 1, static_cast<char>('a' + i));
      Result<Connection> c = Connection::Open(port);
      ASSERT_TRUE(c.ok()) << c.status().message();
      for (int n = 0; n < requests; ++n) {
        Result<Response> answer = c->Request("GET", path);
        ASSERT_TRUE(answer.ok()) << answer.status().message();
        EXPECT_EQ(answer->status, 404);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// GET /health answers at once whatever the log is doing.
void ExpectHealthy(int port) {
  Result<Response> health = Fetch(port, "GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message();
  EXPECT_EQ(health->status, 200);
}

double DroppedLines(int port) {
  Result<Response> scraped = Fetch(port, "GET", "/metrics");
  EXPECT_TRUE(scraped.ok()) << scraped.status().message();
  if (!scraped.ok()) return -1;
  std::smatch m;
  std::regex sample("\ntarvix_log_lines_dropped_total ([0-9.e+]+)\n");
  EXPECT_TRUE(std::regex_search(scraped->body, m, sample)) << scraped->body;
  return m.empty() ? -1 : std::stod(m[1]);
}

// Whether `line` begins with the time of a log line.
bool Stamped(const std::string& line) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return line.size() >= 20 && std::regex_match(line.substr(0, 20), stamp);
}

// Whether `line` is the request log line of one of SendLongPaths' requests
// with a path of `path_bytes`, logged cut to `field_bytes` (when shorter).
// Compared by hand: std::regex recurses once per character of a match.
bool LongPathLine(const std::string& line, size_t path_bytes, size_t field_bytes) {
  constexpr std::string_view kHead = "method=GET path=/";
  if (!Stamped(line) || line.compare(20, kHead.size(), kHead) != 0) return false;
  char letter = line[20 + kHead.size()];
  std::string path = "/" + std::string(path_bytes - 1, letter);
  std::string logged = path.size() <= field_bytes ? path
                                                   : path.substr(0, field_bytes) + "... (" +
                                                         std::to_string(path_bytes) + " bytes)";
  std::string expected = "method=GET path=" + logged + " status=404 latency=";
  return letter >= 'a' && letter <= 'z' && line.compare(20, expected.size(), expected) == 0 &&
         line.find(' ', 20 + expected.size()) == std::string::npos;
}

// Nobody reads standard error: once the pipe and the queue are full, lines
// are dropped and counted, requests and GET /health are answered, and
// SIGTERM ends the server with its usual status.
TEST(LogSink, UnreadStandardErrorHoldsNoRequestNorTheExit) {
  REQUIRE_TEST_DATABASE();
  ServerOptions options = LogOptions("65536", "4096");
  options.stall_stderr = true;
  START_SERVER(server, options);
  // A line of some 4 KiB each, ten times what the pipe and the queue hold.
  SendLongPaths(server->port(), 4, 80, 8000);
  ExpectHealthy(server->port());
  EXPECT_GT(DroppedLines(server->port()), 0);
  ExpectHealthy(server->port());

  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);
}

// A reader of the log that goes away costs its lines, not the process: the
// writes to standard error fail, and the server answers and stops as ever.
TEST(LogSink, AReaderThatGoesAwayEndsNothing) {
  REQUIRE_TEST_DATABASE();
  ServerOptions options = LogOptions("65536", "4096");
  options.stall_stderr = true;
  START_SERVER(server, options);
  server->CloseStandardError();
  SendLongPaths(server->port(), 2, 20, 100);
  ExpectHealthy(server->port());
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);
}

// A reader that comes back gets whole lines, the count of the lines lost
// while it was away, and the rest of the log up to "server exiting".
TEST(LogSink, AReaderThatComesBackIsToldWhatWasDropped) {
  REQUIRE_TEST_DATABASE();
  ServerOptions options = LogOptions("65536", "4096");
  options.stall_stderr = true;
  START_SERVER(server, options);
  SendLongPaths(server->port(), 4, 80, 8000);
  ExpectHealthy(server->port());

  server->ReadStandardError();
  ASSERT_TRUE(server->WaitForLine(" lines dropped: standard error did not keep up")) << server->Output();
  // Once the line of a request made now comes through, the queue has room
  // again and the lines of the shutdown fit.
  bool drained = false;
  for (int i = 0; i < 100 && !drained; ++i) {
    std::string path = "/after/" + std::to_string(i);
    ASSERT_TRUE(Fetch(server->port(), "GET", path).ok());
    drained = server->WaitForLine("path=" + path + " status=404", 1s).has_value();
  }
  ASSERT_TRUE(drained) << server->Output();
  server->Signal(SIGTERM);
  EXPECT_EXIT_STATUS(server, 0);

  std::vector<std::string> lines = server->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("server exiting"), std::string::npos) << lines.back();
  size_t requests = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(Stamped(line)) << line.substr(0, 200);
    if (line.find(" path=/") != std::string::npos && line.find(" path=/health ") == std::string::npos &&
        line.find(" path=/after/") == std::string::npos) {
      EXPECT_TRUE(LongPathLine(line, 8000, 4096)) << line.substr(0, 200);
      ++requests;
    }
  }
  EXPECT_GT(requests, 0u);
  EXPECT_LT(requests, 320u) << "some lines must have been dropped";
}

// Several clients send 60 KB paths at once while the log is read: every line
// is whole and starts with its time, with the path cut (the default) or in
// full (a field limit above the path).
TEST(LogSink, ConcurrentLongPathsLeaveOnlyWholeLines) {
  REQUIRE_TEST_DATABASE();
  constexpr size_t kPath = 60000;
  constexpr int kClients = 6, kRequests = 25;
  for (size_t field_bytes : {size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(field_bytes);
    START_SERVER(server, LogOptions("8388608", std::to_string(field_bytes)));
    SendLongPaths(server->port(), kClients, kRequests, kPath);
    ExpectHealthy(server->port());
    server->Signal(SIGTERM);
    EXPECT_EXIT_STATUS(server, 0);

    size_t requests = 0;
    for (const std::string& line : server->Lines()) {
      ASSERT_TRUE(Stamped(line)) << line.substr(0, 200);
      if (line.find("/health") == std::string::npos && line.find(" path=/") != std::string::npos) {
        ASSERT_TRUE(LongPathLine(line, kPath, field_bytes)) << line.substr(0, 200);
        ++requests;
      }
    }
    EXPECT_EQ(requests, static_cast<size_t>(kClients * kRequests));
  }
}

}  // namespace
}  // namespace tarvix::testutil
