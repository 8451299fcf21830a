// The server's threads are its I/O threads and a fixed few (the main
// thread, the log writer, the signal watcher, the hashing threads, and the
// resolver's thread when the database is named by a name): database
// connections are sockets on the I/O threads, so their bound adds none,
// however many of them a load keeps busy.
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr int kHashThreads = 2;
// ThreadSanitizer keeps a thread of its own in the server, built as this
// test is.
#ifdef __SANITIZE_THREAD__
constexpr size_t kSanitizerThreads = 1;
#else
constexpr size_t kSanitizerThreads = 0;
#endif
constexpr char kDevice[] = R"({"name":"n","description":"d","location":"l","status_id":1})";

// The I/O threads the server makes: one per processor it may run on, as
// this process, whose affinity it inherits.
size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// The value of a gauge without labels in the text of GET /metrics; -1 when
// it is not there.
double Gauge(const std::string& text, const std::string& name) {
  const std::string start = name + " ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, start.size(), start) == 0) {
      return std::stod(text.substr(at + start.size(), end - at - start.size()));
    }
    at = end + 1;
  }
  return -1;
}

struct Measured {
  size_t threads = 0;       // the most seen under the load
  size_t after = 0;         // once it is over
  double connections = 0;   // the most database connections open under it
  size_t answered = 0;      // requests answered 200 or 201
};

// The server on `db` with `connections` connections and DB_HOST `host`,
// under 64 clients that create and read devices.
Measured UnderLoad(const TestDatabase& db, const std::string& host, int connections) {
  ServerOptions options = AccountOptions(db, "threads-test-key");
  options.env["DB_HOST"] = host;
  options.env["DB_MAX_OPEN_CONNS"] = std::to_string(connections);
  options.env["SERVER_PASSWORD_HASH_THREADS"] = std::to_string(kHashThreads);
  Measured m;
  Result<std::unique_ptr<ServerProcess>> started = StartServing(std::move(options));
  EXPECT_TRUE(started.ok()) << started.status().message();
  if (!started.ok()) return m;
  ServerProcess& server = **started;
  Result<std::string> token = Login(server.port(), "admin", "pw");
  EXPECT_TRUE(token.ok()) << token.status().message();
  if (!token.ok()) return m;
  const Headers auth = {{"Authorization", "Bearer " + *token}};
  Result<Response> created = Fetch(server.port(), "POST", "/devices", auth, kDevice);
  EXPECT_TRUE(created.ok() && created->status == 201);
  if (!created.ok() || created->status != 201) return m;
  const std::string id = json::Parse(created->body)->find("id")->as_string();

  {
    Load load(server.port(), 64, [&](int client, int n) {
      return n % 2 == 0 ? PostDevice(*token, "threads-" + std::to_string(client))
                        : GetDevice(*token, id);
    });
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      m.threads = std::max(m.threads, server.Threads());
      Result<Response> metrics = Fetch(server.port(), "GET", "/metrics");
      if (metrics.ok() && metrics->status == 200) {
        m.connections = std::max(m.connections, Gauge(metrics->body, "tarvix_db_connections_open"));
      }
    }
    for (const Outcome& o : load.Stop()) {
      EXPECT_TRUE(o.status == 200 || o.status == 201) << o.status << " " << o.body;
      m.answered += o.status == 200 || o.status == 201;
    }
  }
  m.after = server.Threads();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
  return m;
}

TEST(Threads, TheConnectionBoundAddsNoThreads) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  ASSERT_GT(Processors(), 0u);
  // Main, log writer, signal watcher.
  const size_t fixed = Processors() + 3 + kHashThreads + kSanitizerThreads;
  const struct {
    const char* host;
    size_t resolver;
  } hosts[] = {{"127.0.0.1", 0}, {"localhost", 1}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    const Measured few = UnderLoad(*db, h.host, 2);
    const Measured many = UnderLoad(*db, h.host, 64);
    EXPECT_GT(few.answered, 0u);
    EXPECT_GT(many.answered, 0u);
    // The load keeps more than the smaller bound busy.
    EXPECT_LE(few.connections, 2);
    EXPECT_GT(many.connections, 2);
    EXPECT_EQ(few.threads, fixed + h.resolver);
    EXPECT_EQ(many.threads, fixed + h.resolver);
    EXPECT_EQ(few.after, fixed + h.resolver);
    EXPECT_EQ(many.after, fixed + h.resolver);
  }
}

}  // namespace
}  // namespace tarvix::testutil
