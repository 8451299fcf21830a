// The device API through the running server: the whole cycle behind a token,
// and a database that stops and comes back while the server runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/connection.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Gives each test a database server and a tarvix server of its own, plus an admin token that Send
// attaches to requests. Because the database is private, a test may stop it without affecting
// others.
class DevicesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port found free may be taken by another test before the server binds it.
    Result<std::unique_ptr<PrivateDatabase>> db = PrivateDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run the suite with scripts/test.sh)";
    db_ = std::move(db).value();

    Result<std::unique_ptr<ServerProcess>> server =
        ServerProcess::Start(AccountOptions(db_->settings(), "device-test-key"));
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    // Logging in only after this line means every test begins with a server that has reached its
    // database, so a later 500 comes from what the test did.
    ASSERT_TRUE(server_->WaitForLine("connected to database")) << server_->Output();

    Result<Response> login =
        FetchOnceListening(server_->port(), "POST", "/login", {}, R"({"username":"admin","password":"pw"})");
    ASSERT_TRUE(login.ok()) << login.status().message() << "\n" << server_->Output();
    ASSERT_EQ(login->status, 200) << login->body;
    Result<json::Value> body = json::Parse(login->body);
    ASSERT_TRUE(body.ok() && body->find("token") != nullptr) << login->body;
    token_ = body->find("token")->as_string();
  }

  // An empty token stands for the one from SetUp; a test that wants to be refused passes some
  // other text. A failed request is recorded and returned as a default Response, so the caller's
  // own checks still run.
  Response Send(std::string_view method, std::string_view target, std::string_view body = {},
                std::string token = "") {
    if (token.empty()) token = token_;
    Result<Response> response =
        Fetch(server_->port(), method, target, {{"Authorization", "Bearer " + token}}, body);
    EXPECT_TRUE(response.ok()) << response.status().message();
    return response.ok() ? *response : Response();
  }

  // Declared before server_ and therefore destroyed after it: the server goes away while its
  // database still exists.
  std::unique_ptr<PrivateDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

TEST_F(DevicesE2ETest, CreateListReadUpdateDelete) {
  // The database is new, and a listing without rows is the JSON value null, not an empty array.
  EXPECT_EQ(Send("GET", "/devices").body, "null");

  Response created = Send("POST", "/devices",
                          R"({"name":"Pump","description":"Cellar","location":"Basement","status_id":4})");
  ASSERT_EQ(created.status, 201) << created.body;
  Result<json::Value> body = json::Parse(created.body);
  ASSERT_TRUE(body.ok());
  const std::string id = body->find("id")->as_string();

  Response listed = Send("GET", "/devices");
  EXPECT_EQ(listed.status, 200);
  // rfind with position 0 matches only at the start, so this is a prefix test: the listing opens
  // with this device, id first and name second. The fields after those are left open.
  EXPECT_EQ(listed.body.rfind("[{\"id\":\"" + id + "\",\"name\":\"Pump\",", 0), 0u) << listed.body;

  // An id is accepted in upper case, but the answer has to spell it as it was given at creation.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  Response read = Send("GET", "/devices/" + upper);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.rfind("{\"id\":\"" + id + "\"", 0), 0u) << read.body;

  Response updated = Send("PUT", "/devices/" + id, R"({"location":"Attic"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, R"({"message":"device updated"})");
  // The update answers with a message only, so a second read is needed to show that the location
  // was stored.
  EXPECT_NE(Send("GET", "/devices/" + id).body.find(R"("location":"Attic")"), std::string::npos);

  EXPECT_EQ(Send("DELETE", "/devices/" + id).body, R"({"message":"device deleted"})");
  Response gone = Send("GET", "/devices/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"device not found"})");
}

TEST_F(DevicesE2ETest, StoppedDatabaseFailsEachOperationUntilItIsBack) {
  // No device needs to have this id: the id is well formed, so the request gets as far as the
  // database and fails there.
  const std::string id = "0123abcd-4567-49ab-8def-0123456789ab";
  ASSERT_TRUE(db_->Stop().ok());
  // An empty token means the valid one, as in Send, and an empty answer means that the body is not
  // compared.
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    std::string token;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/devices", R"({"name":"n","description":"d","location":"l","status_id":1})", "",
       500, R"({"error":"failed to create device"})"},
      {"GET", "/devices", "", "", 500, R"({"error":"failed to fetch devices"})"},
      {"GET", "/devices/" + id, "", "", 500, R"({"error":"failed to fetch device"})"},
      {"PUT", "/devices/" + id, R"({"name":"x"})", "", 500, R"({"error":"failed to update device"})"},
      {"DELETE", "/devices/" + id, "", "", 500, R"({"error":"failed to delete device"})"},
      {"GET", "/devices/xyz", "", "", 400, R"({"error":"invalid device id"})"},
      {"GET", "/devices", "", "not-a-token", 401, ""},
  };
  // The first five cases need the database and each fail with a message of their own. The last two
  // show what is decided without it: a malformed id still gets 400 and a bad token 401, not 500.
  for (const Case& c : cases) {
    Response response = Send(c.method, c.target, c.body, c.token);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << ": " << response.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(response.body, c.answer) << c.method << " " << c.target;
    }
  }

  // The server process is not restarted and nothing here retries, so the first request after the
  // database returns must already succeed. The POST then shows that writing works again as well as
  // reading.
  ASSERT_TRUE(db_->Start().ok());
  EXPECT_EQ(Send("GET", "/devices").status, 200);
  EXPECT_EQ(Send("POST", "/devices", R"({"name":"n","description":"d","location":"l","status_id":1})")
                .status,
            201);
}

}  // namespace
}  // namespace tarvix::testutil
