// No secret reaches the log: a full exchange (logins good and bad, protected
// calls, a token signed with a caller's key, MQTT, a panic with its recovery
// report) and a failed start, after which neither the JWT secret, the admin
// password, the database or MQTT password nor any issued token appears in
// anything the server wrote.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/connection.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// A value that cannot turn up in a log line by chance.
std::string Secret(const std::string& what) {
  std::random_device random;
  return what + "-" + std::to_string(random()) + std::to_string(random());
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<TestDatabase> db = TestDatabaseFromEnv();
    if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
    db_ = *db;
    // The test database has no password: an account of this test's own has.
    user_ = "secrets" + std::to_string(::getpid());
    secrets_["DB_PASSWORD"] = Secret("db-password");
    ASSERT_EQ(RunSQL(db_, "CREATE USER '" + user_ + "'@'%' IDENTIFIED BY '" + secrets_["DB_PASSWORD"] +
                               "'; GRANT ALL ON `" + db_.name + "`.* TO '" + user_ + "'@'%'"),
              0);
    secrets_["JWT_SECRET"] = Secret("jwt-secret");
    secrets_["ADMIN_PASSWORD"] = Secret("admin-password");
  }

  void TearDown() override {
    if (!user_.empty()) RunSQL(db_, "DROP USER IF EXISTS '" + user_ + "'@'%'");
  }

  // Every layer of the configuration carries one secret.
  ServerOptions Options(const std::string& db_password) {
    ServerOptions options;
    TestDatabase db = db_;
    db.user = user_;
    db.password = db_password;
    options.env = DatabaseEnv(db);
    options.config_toml = "[server]\njwt_secret = \"" + secrets_["JWT_SECRET"] + "\"\n";
    options.dot_env = "ADMIN_USERNAME=admin\nADMIN_PASSWORD='" + secrets_["ADMIN_PASSWORD"] + "'\n";
    std::optional<std::string> mqtt_port = GetEnv("TARVIX_TEST_MQTT_AUTH_PORT");
    std::optional<std::string> mqtt_user = GetEnv("TARVIX_TEST_MQTT_USER");
    std::optional<std::string> mqtt_password = GetEnv("TARVIX_TEST_MQTT_PASSWORD");
    if (mqtt_port && mqtt_user && mqtt_password) {
      secrets_["MQTT_PASSWORD"] = *mqtt_password;
      options.env["MQTT_BROKER"] = "tcp://127.0.0.1:" + *mqtt_port;
      options.env["MQTT_USERNAME"] = *mqtt_user;
      options.env["MQTT_PASSWORD"] = *mqtt_password;
      options.env["MQTT_CLIENT_ID"] = "tarvix-secrets-" + std::to_string(::getpid());
      options.env["MQTT_TOPIC"] = "tarvix-e2e/" + std::to_string(::getpid()) + "/secrets";
    } else {
      options.config_toml += "[mqtt]\nbroker = \"\"\n";
    }
    // Creating a device panics; the sanitizer runtimes, when built in, must
    // accept the preloaded library ahead of them.
    options.env["LD_PRELOAD"] = TARVIX_NO_RANDOM_LIBRARY;
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return options;
  }

  void ExpectNoSecretIn(const std::string& output, const std::vector<std::string>& tokens) {
    for (const auto& [name, value] : secrets_) {
      EXPECT_EQ(output.find(value), std::string::npos) << name << " is in the log:\n" << output;
    }
    for (const std::string& token : tokens) {
      EXPECT_EQ(output.find(token), std::string::npos) << "a token is in the log:\n" << output;
      EXPECT_EQ(output.find(token.substr(token.rfind('.'))), std::string::npos)
          << "a token's signature is in the log:\n" << output;
    }
  }

  TestDatabase db_;
  std::string user_;
  std::map<std::string, std::string> secrets_;
};

TEST_F(SecretsTest, AFullExchangeLeavesNoSecretInTheLog) {
  Result<std::unique_ptr<ServerProcess>> started = StartServing(Options(secrets_["DB_PASSWORD"]));
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  const int port = server.port();
  if (secrets_.contains("MQTT_PASSWORD")) {
    // The announcement comes back once the subscription stands.
    ASSERT_TRUE(server.WaitForLine("mqtt recv on ")) << server.Output();
  }

  Result<std::string> token = Login(port, "admin", secrets_["ADMIN_PASSWORD"]);
  ASSERT_TRUE(token.ok()) << token.status().message();
  // A token signed with a key the caller names.
  Result<Response> own_key = Fetch(port, "POST", "/login", {{"X-JWT-SECRET", secrets_["JWT_SECRET"]}},
                                   "{\"username\":\"admin\",\"password\":\"" + secrets_["ADMIN_PASSWORD"] + "\"}");
  ASSERT_TRUE(own_key.ok() && own_key->status == 200);
  std::string second = json::Parse(own_key->body)->find("token")->as_string();

  const Headers auth = {{"Authorization", "Bearer " + *token},
                        {"X-JWT-SECRET", secrets_["JWT_SECRET"]},
                        {"Cookie", "session=" + *token}};
  struct Call {
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
  } calls[] = {
      {"GET", "/protected", auth, "", 200},
      {"GET", "/devices", auth, "", 200},
      {"GET", "/devices/not-an-id", auth, "", 400},
      {"GET", "/devices", {{"Authorization", "Bearer " + *token + "x"}}, "", 401},
      {"GET", "/protected", {{"Authorization", "Bearer " + second}}, "", 200},
      {"POST", "/login", {}, "{\"username\":\"admin\",\"password\":\"" + secrets_["ADMIN_PASSWORD"] + "x\"}", 401},
      {"POST", "/login", {}, "{\"username\":\"" + secrets_["ADMIN_PASSWORD"] + "\",\"password\":1}", 400},
      {"POST", "/login", {}, "{\"password\":\"" + secrets_["ADMIN_PASSWORD"] + "\"", 400},
      // The random source fails: a panic, reported with the request's head.
      {"POST", "/devices", auth, R"({"name":"n","description":"d","location":"l","status_id":1})", 500},
  };
  for (const Call& call : calls) {
    Result<Response> answer = Fetch(port, call.method, call.target, call.headers, call.body);
    ASSERT_TRUE(answer.ok()) << call.method << " " << call.target << ": " << answer.status().message();
    EXPECT_EQ(answer->status, call.status) << call.method << " " << call.target << ": " << answer->body;
  }
  if (secrets_.contains("MQTT_PASSWORD")) {
    Result<Response> ping = Fetch(port, "POST", "/mqttping");
    ASSERT_TRUE(ping.ok());
    EXPECT_EQ(ping->status, 200) << ping->body;
  }
  ASSERT_TRUE(server.WaitForLine("panic recovered")) << server.Output();
  EXPECT_TRUE(server.WaitForLine("X-JWT-SECRET: *")) << server.Output();

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
  ExpectNoSecretIn(server.Output(), {*token, second});
}

TEST_F(SecretsTest, AFailedStartLeavesNoSecretInTheLog) {
  const std::string wrong = Secret("wrong-db-password");
  Result<std::unique_ptr<ServerProcess>> started = ServerProcess::Start(Options(wrong));
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
  EXPECT_TRUE(server.WaitForLine("database", 0ms)) << server.Output();
  secrets_["wrong DB_PASSWORD"] = wrong;
  ExpectNoSecretIn(server.Output(), {});
}

}  // namespace
}  // namespace tarvix::testutil
