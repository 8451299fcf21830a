// Faults while the server is busy: the database stopped and started again
// under sustained load, the broker stopped and started again, and SIGTERM in
// the middle of a stream of requests. The server must answer every request
// it has read, recover without a restart, and exit in order.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

ServerOptions Options(const TestDatabase& db) { return AccountOptions(db, "faults-test-key"); }

// A macro and not a function, so that a failure is reported at the caller's line and the ASSERT
// returns from the test itself. The wait for the exit comes before Lines(), since the last line is
// only final once the process has ended, and the check for an empty log guards back().
#define EXPECT_ORDERLY_EXIT(server)                                          \
  do {                                                                       \
    (server)->Signal(SIGTERM);                                               \
    EXPECT_EQ((server)->WaitForExit(), 0) << (server)->Output();             \
    std::vector<std::string> lines = (server)->Lines();                      \
    ASSERT_FALSE(lines.empty());                                             \
    EXPECT_NE(lines.back().find("server exiting"), std::string::npos) << (server)->Output(); \
  } while (0)

// Sixteen clients keep writing and reading through three phases: 1 s with the database up, 1.5 s
// with it down, 3 s with it back. The test stops the database, so it needs one of its own. Each
// outcome is then judged by the moment its request was sent, against the two time points taken
// here.
TEST(Faults, DatabaseStoppedUnderLoadAndStartedAgain) {
  Result<std::unique_ptr<PrivateDatabase>> db = PrivateDatabase::Create();
  if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run the suite with scripts/test.sh)";
  START_SERVER(server, Options((*db)->settings()));
  Result<std::string> token = Login(server->port(), "admin", "pw");
  ASSERT_TRUE(token.ok()) << token.status().message();
  Result<Response> created = Fetch(server->port(), "POST", "/devices", {{"Authorization", "Bearer " + *token}},
                                   R"({"name":"kept","description":"d","location":"l","status_id":1})");
  ASSERT_TRUE(created.ok() && created->status == 201);
  const std::string id = json::Parse(created->body)->find("id")->as_string();

  // Even requests create and odd ones read, so both failure texts below can occur. The lambda
  // holds references to token and id, which are declared earlier and so outlive the load.
  Load load(server->port(), 16, [&](int client, int n) {
    return n % 2 == 0 ? PostDevice(*token, "outage-" + std::to_string(client)) : GetDevice(*token, id);
  });
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE((*db)->Stop().ok());
  // Taken after Stop() has returned: a request sent from here on met a database that was already
  // down. One sent while it was stopping may fail too, but is not counted as proof of the outage.
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE((*db)->Start().ok());
  const Clock::time_point back = Clock::now();
  // Two of these seconds are the grace allowed for recovery; the last one yields the requests that
  // must succeed.
  std::this_thread::sleep_for(3s);
  std::vector<Outcome> outcomes = load.Stop();

  // Used as a set: only the keys matter. They are the bodies a failed create and a failed read
  // must answer with.
  const std::map<std::string, bool> outage_answers = {
      {R"({"error":"failed to create device"})", true}, {R"({"error":"failed to fetch device"})", true}};
  int failed_during_outage = 0, late_answers = 0;
  for (const Outcome& o : outcomes) {
    ASSERT_NE(o.status, 0) << "a request was not answered: " << o.body;
    if (o.status == 500) {
      EXPECT_TRUE(outage_answers.contains(o.body)) << o.body;
      // The time of sending counts, not that of the answer: a request sent 1.9 s after the return
      // may still fail, one sent 2.1 s after it may not.
      EXPECT_LT(o.sent, back + 2s) << "still failing more than 2 s after the database was back";
      failed_during_outage += o.sent >= stopped;
    } else {
      EXPECT_TRUE(o.status == 200 || o.status == 201) << o.status << " " << o.body;
    }
    late_answers += o.sent >= back + 2s && o.status != 500;
  }
  // These two lower bounds keep the loop from passing on a run where no request met the outage or
  // none came after the recovery.
  EXPECT_GT(failed_during_outage, 0) << "the outage was not seen";
  EXPECT_GT(late_answers, 0) << "no request after the database was back";
  // A wait of 0 ms only asks whether the process has ended; nullopt means it still runs. This has
  // to come before the signal below, which ends it on purpose.
  EXPECT_EQ(server->WaitForExit(0ms), std::nullopt) << "the server stopped:\n" << server->Output();
  EXPECT_ORDERLY_EXIT(server);
}

TEST(Faults, BrokerStoppedAndStartedAgain) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  std::unique_ptr<PrivateBroker> broker = PrivateBroker::Create();
  if (broker == nullptr) GTEST_SKIP() << "no private mosquitto (TARVIX_SERVICES unset or start failed)";
  const std::string topic = "tarvix-faults/" + std::to_string(::getpid());
  START_SERVER(server, WithBroker(Options(*db), broker->port(), topic, "tarvix-faults"));
  // The server's own start message has come back to it, so its subscription is in place. A message
  // published earlier than that could be missed, and the wait for "before the outage" would fail.
  ASSERT_TRUE(server->WaitForLine("mqtt recv on " + topic + ": tarvixiot-core started")) << server->Output();

  auto publish = [&](const std::string& text) {
    return RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t",
                       topic, "-m", text});
  };
  ASSERT_EQ(publish("before the outage"), 0);
  ASSERT_TRUE(server->WaitForLine("mqtt recv on " + topic + ": before the outage")) << server->Output();
  Result<Response> ping = Fetch(server->port(), "POST", "/mqttping");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->status, 200) << ping->body;

  ASSERT_TRUE(broker->Stop());
  // The second ping shows that the server still answers after one has already failed.
  for (int i = 0; i < 2; ++i) {
    ping = Fetch(server->port(), "POST", "/mqttping");
    ASSERT_TRUE(ping.ok()) << ping.status().message();
    EXPECT_EQ(ping->status, 500) << ping->body;
    // The wording of the error is left open: it only has to be a non-empty string under "error" in
    // valid JSON.
    Result<json::Value> error = json::Parse(ping->body);
    ASSERT_TRUE(error.ok() && error->find("error") != nullptr) << ping->body;
    EXPECT_FALSE(error->find("error")->as_string().empty());
  }
  Result<Response> health = Fetch(server->port(), "GET", "/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);

  ASSERT_TRUE(broker->Start());
  // The client comes back on its own, with its back-off, and subscribes again:
  // messages reach the log once more.
  std::optional<size_t> resumed;
  // A message sent before the client has subscribed again may never arrive, so each round
  // publishes a new one. The text waited for leaves out the number, so whichever arrives first
  // ends the loop. With 120 rounds of 250 ms the waiting adds up to at most about 30 s.
  for (int i = 0; i < 120 && !resumed; ++i) {
    publish("after the outage " + std::to_string(i));
    resumed = server->WaitForLine("mqtt recv on " + topic + ": after the outage", 250ms);
  }
  ASSERT_TRUE(resumed) << server->Output();
  ping = Fetch(server->port(), "POST", "/mqttping");
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->status, 200) << ping->body;
  EXPECT_ORDERLY_EXIT(server);
}

TEST(Faults, SigtermUnderLoadFinishesWhatItHasRead) {
  std::optional<TestDatabase> db = TestDatabaseFromEnv();
  if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  START_SERVER(server, Options(*db));
  Result<std::string> token = Login(server->port(), "admin", "pw");
  ASSERT_TRUE(token.ok()) << token.status().message();
  // All requests of this test share one name, so a single COUNT covers them; the process id sets
  // them apart from the rows of other runs.
  const std::string name = "sigterm-" + std::to_string(::getpid());

  // A request whose body is still on its way when the signal comes.
  Result<Connection> in_progress = Connection::Open(server->port());
  ASSERT_TRUE(in_progress.ok());
  std::string request = PostDevice(*token, name);
  // Not the middle: only the last 10 bytes are held back, so the server has the head and must wait
  // for the end of the body.
  const size_t half = request.size() - 10;
  ASSERT_TRUE(in_progress->Send(request.substr(0, half)).ok());

  Load load(server->port(), 32, [&](int, int) { return PostDevice(*token, name); });
  load.StopOnRefusal();
  std::this_thread::sleep_for(1s);
  server->Signal(SIGTERM);
  // New connections are refused once the listener is closed.
  bool refused = false;
  // Up to 400 tries 5 ms apart, about 2 s of pauses, because the listener closes some time after
  // the signal is sent.
  for (int i = 0; i < 400 && !refused; ++i, std::this_thread::sleep_for(5ms)) {
    refused = !Connection::Open(server->port()).ok();
  }
  EXPECT_TRUE(refused) << "the server still accepts connections";
  // The rest goes out only now, so this request is completed during the shutdown. It also has to
  // be sent before the wait for the exit, as the server still owes it an answer.
  ASSERT_TRUE(in_progress->Send(request.substr(half)).ok());
  Result<Response> finished = in_progress->Read();
  ASSERT_TRUE(finished.ok()) << finished.status().message();
  EXPECT_EQ(finished->status, 201) << finished->body;

  EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
  std::vector<Outcome> outcomes = load.Stop();
  std::vector<std::string> lines = server->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("server exiting"), std::string::npos) << server->Output();

  // Every request the server read was carried out and answered: the rows
  // are exactly the 201 answers. Requests it never read got no answer at all.
  int created = 1, unanswered = 0;
  // The count starts at 1 for the request sent in two parts, which is not among the load's
  // outcomes. With 40 answers of 201 here, the table must hold 41 rows.
  for (const Outcome& o : outcomes) {
    // Allowed, but not counted: had the server stored such a device without answering, the table
    // would hold more rows than `created` and the comparison below would fail.
    if (o.status == 0) {
      ++unanswered;
      continue;
    }
    EXPECT_EQ(o.status, 201) << o.body;
    created += o.status == 201;
  }
  EXPECT_GT(created, 1);
  // Asked of the database directly and after the server has exited, so no insert can still be
  // under way.
  EXPECT_EQ(FirstLine(Query(*db, "SELECT COUNT(*) FROM devices WHERE name = '" + name + "'")), std::to_string(created))
      << unanswered << " requests went unanswered";
}

}  // namespace
}  // namespace tarvix::testutil
