// Load: 1,000 clients create devices at once for 30 seconds on kept-alive
// connections. No request may fail, and the table must hold exactly the
// devices that were answered with 201: nothing lost, nothing doubled. The
// wait for an answer is generous, since a shared machine can stall the
// database's disk for seconds; an answer that never comes still fails.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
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

constexpr int kClients = 1000;
constexpr std::chrono::seconds kDuration(30);
constexpr std::chrono::seconds kAnswerLimit(90);

TEST(Load, ThousandClientsCreatingDevices) {
  Result<std::unique_ptr<PrivateDatabase>> db = PrivateDatabase::Create();
  if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run the suite with scripts/test.sh)";
  Result<std::unique_ptr<ServerProcess>> started = StartServing(AccountOptions((*db)->settings(), "load-test-key"));
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  Result<std::string> token = Login(server.port(), "admin", "pw");
  ASSERT_TRUE(token.ok()) << token.status().message();

  const auto start = std::chrono::steady_clock::now();
  Load load(
      server.port(), kClients,
      [&](int client, int n) { return PostDevice(*token, "load-" + std::to_string(client) + "-" + std::to_string(n)); },
      kAnswerLimit);
  std::this_thread::sleep_for(kDuration);
  std::vector<Outcome> outcomes = load.Stop();

  std::set<std::string> answered;
  int failures = 0;
  for (const Outcome& o : outcomes) {
    if (o.status != 201) {
      // A few are shown; the count says the rest.
      if (++failures <= 5) {
        ADD_FAILURE() << "status " << o.status << ": " << o.body << " (sent "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(o.sent - start).count()
                      << " ms into the load)";
      }
      continue;
    }
    Result<json::Value> device = json::Parse(o.body);
    const json::Value* id = device.ok() ? device->find("id") : nullptr;
    ASSERT_TRUE(id != nullptr && id->is_string()) << o.body;
    EXPECT_TRUE(answered.insert(id->as_string()).second) << "id given twice: " << id->as_string();
  }
  EXPECT_EQ(failures, 0) << "of " << outcomes.size() << " requests";
  EXPECT_GT(answered.size(), static_cast<size_t>(kClients));

  std::set<std::string> stored;
  std::istringstream rows(Query((*db)->settings(), "SELECT BIN_TO_UUID(id) FROM devices"));
  for (std::string line; std::getline(rows, line);) stored.insert(line);
  EXPECT_EQ(stored.size(), answered.size());
  EXPECT_TRUE(stored == answered) << "the table and the 201 answers differ";

  EXPECT_EQ(server.WaitForExit(std::chrono::milliseconds(0)), std::nullopt) << server.Output().substr(0, 2000);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0);
}

}  // namespace
}  // namespace tarvix::testutil
