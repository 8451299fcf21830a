// Database accounts against the running server and the real database:
// roles on every route, the configured account as it always was, tokens
// taken back on this instance and on a second one, login throttling, and
// the rules of names, passwords and the last admin.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/connection.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"
#include "util/base64.h"

namespace tarvix::testutil {
namespace {

using namespace std::chrono_literals;

// Drives server processes over HTTP and judges them by status codes, bodies, metrics and log
// output. The fixture skips a test when no database is configured. Otherwise a test starts a
// server, signs in as the configured admin and, where it needs accounts of its own, makes them
// through POST /accounts with that token. The servers get the same secret, so a token issued by
// one can be shown to another on the same database. Accounts are mostly left behind in the shared
// database, which is why names must differ between runs; the last-admin test works in a scratch
// database instead.
constexpr std::string_view kSecret = "accounts-jwt-s3cret";
// Both error bodies are compared whole, so a change of wording or spacing in the server's answer
// fails the tests that use them.
constexpr std::string_view kForbidden = R"({"error":"forbidden"})";
constexpr std::string_view kInvalidToken = R"({"error":"invalid token"})";
constexpr std::string_view kPassword = "correct horse battery";

// Two servers built from these options on one database share the secret as well, which the test
// with a second instance needs: it shows the first server's tokens to the second.
ServerOptions Options(const TestDatabase& db) {
  ServerOptions options = AccountOptions(db, std::string(kSecret));
  return options;
}

// A second server on the same database, serving; null with a failure.
std::unique_ptr<ServerProcess> Serving(ServerOptions options) {
  Result<std::unique_ptr<ServerProcess>> server = StartServing(std::move(options));
  // EXPECT rather than ASSERT, because a gtest ASSERT can stand only in a function returning void.
  // The caller has to check for null before it uses the server.
  EXPECT_TRUE(server.ok()) << server.status().message();
  return server.ok() ? std::move(server).value() : nullptr;
}

Headers Bearer(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

// Builds a flat JSON object, leaving the quoting to the writer, so names and passwords with tabs,
// control characters or non-ASCII bytes can be passed as they are. The recursive-looking lambda
// handles scalars: numbers are cut to whole ones, and an array or object as a value would come out
// as null.
std::string Body(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value::Object object;
  for (const auto& [key, value] : members) object.emplace(std::string(key), value);
  std::string out;
  json::Writer w(&out);
  std::function<void(const json::Value&)> write = [&](const json::Value& v) {
    if (v.is_string()) {
      w.String(v.as_string());
    } else if (v.is_bool()) {
      w.Bool(v.as_bool());
    } else if (v.is_number()) {
      w.Int(static_cast<int64_t>(v.as_number()));
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  for (const auto& [key, value] : object) {
    w.Key(key);
    write(value);
  }
  w.EndObject();
  return out;
}

// Returns 0 when no response came back at all, a value no HTTP answer has, so a dead server cannot
// pass for a refusal. In that case `answer` keeps what it held before. An error status such as 403
// is an ordinary result here, with its body copied out.
int StatusOf(int port, std::string_view method, std::string_view target, const Headers& headers,
             std::string_view body = {}, std::string* answer = nullptr) {
  Result<Response> r = Fetch(port, method, target, headers, body);
  if (!r.ok()) return 0;
  if (answer != nullptr) *answer = r->body;
  return r->status;
}

// The claims of a token, decoded without checking it.
json::Value::Object ClaimsOf(std::string_view token) {
  // The claims are the middle of three parts: for "aaa.bbb.ccc" the dots are at 3 and 7, and
  // substr(4, 3) gives "bbb". Text that does not decode, or is not a JSON object, yields an empty
  // object, which then fails the callers' checks of the claims.
  size_t first = token.find('.'), second = token.rfind('.');
  std::string decoded;
  if (!util::DecodeBase64URL(token.substr(first + 1, second - first - 1), &decoded).ok()) return {};
  Result<json::Value> claims = json::Parse(decoded);
  return claims.ok() && claims->is_object() ? claims->as_object() : json::Value::Object{};
}

// Fresh accounts through the configured admin's token.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabaseFromEnv();
    // Skipping in SetUp keeps the test body from running, so the bodies can dereference db_
    // without asking.
    if (!db_) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
  }

  // Makes `name` with `role` and the test password on the server at `port`.
  void Make(int port, const std::string& admin_token, const std::string& name, std::string_view role) {
    std::string answer;
    int status = StatusOf(port, "POST", "/accounts", Bearer(admin_token),
                          Body({{"name", name}, {"password", kPassword}, {"role", role}}), &answer);
    // A failed ASSERT leaves this helper alone and not the test that called it; the test goes on
    // and usually stops at its own login of the account.
    ASSERT_EQ(status, 201) << answer;
  }

  // A prefix of names no other test run has used.
  static std::string Unique(std::string_view stem) {
    // The process id separates runs, the clock's last six digits separate calls within one. A
    // fixed name would be answered with 409 on the next run against the same database.
    return std::string(stem) + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  }

  std::optional<TestDatabase> db_;
};

// One token per role, and every route tried with all four. The expected answer follows from the
// position of the route's lowest role in `order`.
TEST_F(AccountsTest, RolesOnEveryRoute) {
  START_SERVER(server, Options(*db_));
  int port = server->port();
  Result<std::string> admin = Login(port, "admin", "pw");
  ASSERT_TRUE(admin.ok()) << admin.status().message();
  std::string prefix = Unique("roles");
  std::map<std::string, std::string> tokens{{"configured", *admin}};
  for (std::string_view role : {"viewer", "operator", "admin"}) {
    std::string name = prefix + "-" + std::string(role);
    Make(port, *admin, name, role);
    Result<std::string> token = Login(port, name, kPassword);
    ASSERT_TRUE(token.ok()) << token.status().message();
    tokens[std::string(role)] = *token;
  }
  // Kept in a named string because the cases hold string views, and the POST /devices case points
  // into this one until the loop ends.
  std::string device = R"({"name":"n","description":"d","location":"l","status_id":1})";
  struct Case {
    std::string_view method, target, body;
    std::string_view lowest;  // the lowest role allowed
  };
  const Case cases[] = {
      {"GET", "/protected", "", "viewer"},
      {"GET", "/devices", "", "viewer"},
      {"GET", "/devices/00000000-0000-0000-0000-000000000000", "", "viewer"},
      {"POST", "/devices", device, "operator"},
      {"PUT", "/devices/00000000-0000-0000-0000-000000000000", R"({"name":"x"})", "operator"},
      {"DELETE", "/devices/00000000-0000-0000-0000-000000000000", "", "operator"},
      {"POST", "/mqttping", "", "operator"},
      {"GET", "/accounts", "", "admin"},
      {"GET", "/accounts/nobody", "", "admin"},
      {"POST", "/accounts", "{}", "admin"},
      {"PUT", "/accounts/nobody", R"({"disabled":true})", "admin"},
      {"DELETE", "/accounts/nobody", "", "admin"},
  };
  // From least to most allowed; the configured account comes last, as it must pass wherever an
  // admin does.
  const std::vector<std::string> order{"viewer", "operator", "admin", "configured"};
  for (const Case& c : cases) {
    // For a route whose lowest role is "operator" this is 1: index 0, the viewer, must get 403,
    // and indexes 1 to 3 must get through.
    size_t lowest = std::find(order.begin(), order.end(), c.lowest) - order.begin();
    for (size_t i = 0; i < order.size(); ++i) {
      std::string answer;
      int status = StatusOf(port, c.method, c.target, Bearer(tokens[order[i]]), c.body, &answer);
      SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + " as " + order[i]);
      if (i < lowest) {
        EXPECT_EQ(status, 403);
        EXPECT_EQ(answer, kForbidden);
      } else {
        // Getting past the role check is all that is asked. Many of these requests name things
        // that do not exist or carry an incomplete body, so the route may still refuse them for
        // reasons of its own.
        EXPECT_NE(status, 403) << answer;
        EXPECT_NE(status, 401) << answer;
        EXPECT_NE(status, 0) << server->Output();
      }
    }
  }
  // The open routes stay open, and /mqttping without a token as before.
  for (std::string_view target : {"/health", "/hello", "/ready", "/metrics", "/console/"}) {
    EXPECT_EQ(StatusOf(port, "GET", target, {}), 200) << target;
  }
  EXPECT_NE(StatusOf(port, "POST", "/mqttping", {}), 403);
  // The 403 answers are counted by route.
  Result<Response> metrics = Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics.ok());
  // The loop above has already sent GET /accounts as viewer and as operator, and both refusals
  // must appear under this label set.
  EXPECT_NE(metrics->body.find(R"(route="/accounts",method="GET",status="403")"), std::string::npos);
  EXPECT_NE(metrics->body.find("tarvix_logins_succeeded_total"), std::string::npos);
}

TEST_F(AccountsTest, ConfiguredAccountTokenAsBefore) {
  START_SERVER(server, Options(*db_));
  Result<std::string> token = Login(server->port(), "admin", "pw");
  ASSERT_TRUE(token.ok());
  json::Value::Object claims = ClaimsOf(*token);
  std::set<std::string> keys;
  for (const auto& [key, value] : claims) keys.insert(key);
  // Compared as a whole set, so an added claim fails as surely as a missing one. Tokens of
  // database accounts carry six claims, among them the jti that logout asks for below.
  EXPECT_EQ(keys, (std::set<std::string>{"exp", "sub"}));
  // It cannot be logged out, and says why; it stays valid.
  std::string answer;
  EXPECT_EQ(StatusOf(server->port(), "POST", "/logout", Bearer(*token), "", &answer), 400);
  EXPECT_NE(answer.find("no jti"), std::string::npos) << answer;
  EXPECT_EQ(StatusOf(server->port(), "GET", "/protected", Bearer(*token)), 200);
}

// Six ways of ending a token, each applied through the first server to a new viewer account, with
// the refusal then awaited on the second.
TEST_F(AccountsTest, TokensTakenBackHereAndOnAnotherInstance) {
  START_SERVER(first, Options(*db_));
  std::unique_ptr<ServerProcess> second = Serving(Options(*db_));
  ASSERT_NE(second, nullptr);
  Result<std::string> admin = Login(first->port(), "admin", "pw");
  ASSERT_TRUE(admin.ok());
  std::string prefix = Unique("revoke");
  struct Way {
    std::string_view what;
    std::function<void(const std::string& name, const std::string& token)> take_back;
  };
  // Changes an account as the configured admin, whose own token is not touched by any of the ways
  // and so serves for the whole loop.
  auto put = [&](const std::string& name, std::string body) {
    EXPECT_EQ(StatusOf(first->port(), "PUT", "/accounts/" + name, Bearer(*admin), body), 200);
  };
  const Way ways[] = {
      {"logout", [&](const std::string&, const std::string& token) {
         EXPECT_EQ(StatusOf(first->port(), "POST", "/logout", Bearer(token)), 200);
       }},
      {"disabled", [&](const std::string& name, const std::string&) { put(name, R"({"disabled":true})"); }},
      {"role", [&](const std::string& name, const std::string&) { put(name, R"({"role":"operator"})"); }},
      {"password", [&](const std::string& name, const std::string&) {
         put(name, R"({"password":"another long password"})");
       }},
      {"deleted", [&](const std::string& name, const std::string&) {
         EXPECT_EQ(StatusOf(first->port(), "DELETE", "/accounts/" + name, Bearer(*admin)), 200);
       }},
      {"own password", [&](const std::string&, const std::string& token) {
         std::string body = Body({{"old_password", kPassword}, {"new_password", "yet another password"}});
         EXPECT_EQ(StatusOf(first->port(), "PUT", "/account/password", Bearer(token), body), 200);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(std::string(way.what));
    // "own password" holds a space, which account names may not contain and which would not fit
    // the URL path either, so it becomes "own".
    std::string name = prefix + "-" + std::string(way.what == "own password" ? "own" : way.what);
    Make(first->port(), *admin, name, "viewer");
    Result<std::string> token = Login(first->port(), name, kPassword);
    ASSERT_TRUE(token.ok()) << token.status().message();
    json::Value::Object claims = ClaimsOf(*token);
    for (std::string_view claim : {"exp", "gen", "iat", "jti", "role", "sub"}) {
      EXPECT_TRUE(claims.contains(claim)) << claim;
    }
    // Accepted on both, then renewed for a fresh one that is taken back too.
    EXPECT_EQ(StatusOf(second->port(), "GET", "/protected", Bearer(*token)), 200);
    std::string renewed;
    // Renewal has to come before the token is taken back, since it is the old token that asks for
    // it. Doing it on the second server also shows that either instance can renew the other's
    // tokens.
    ASSERT_EQ(StatusOf(second->port(), "POST", "/token", Bearer(*token), "", &renewed), 200) << renewed;
    std::string fresh = ClaimsOf(*token).empty() ? "" : json::Parse(renewed)->find("token")->as_string();
    way.take_back(name, *token);
    std::string answer;
    // No waiting here: the server that carried out the change must refuse the token on the very
    // next request.
    EXPECT_EQ(StatusOf(first->port(), "GET", "/protected", Bearer(*token), "", &answer), 401);
    EXPECT_EQ(answer, kInvalidToken);
    // The other instance learns it from the database; the wait ends as soon
    // as it does.
    int status = 0;
    // At most 200 tries with 199 pauses of 50 ms, so roughly ten seconds plus the requests
    // themselves. The first try comes without a pause, and a server that fails to answer gives 0,
    // which counts as one more try.
    for (int i = 0; i < 200 && status != 401; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      status = StatusOf(second->port(), "GET", "/protected", Bearer(*token), "", &answer);
    }
    EXPECT_EQ(status, 401);
    EXPECT_EQ(answer, kInvalidToken);
    // The head check refuses it before a body is read.
    EXPECT_EQ(StatusOf(second->port(), "POST", "/devices", Bearer(*token), "{}"), 401);
    // Logout was sent with the old token and ends that one, so the renewed token is not checked
    // after it. The other five ways change or remove the account, which ends both. No second wait
    // is needed, as the loop above has already seen the change arrive.
    if (way.what != "logout") {
      EXPECT_EQ(StatusOf(second->port(), "GET", "/protected", Bearer(fresh)), 401);
    }
  }
  // Hashes appear in no answer and no log line.
  Result<Response> list = Fetch(first->port(), "GET", "/accounts", Bearer(*admin));
  ASSERT_TRUE(list.ok());
  // An encoded hash of this family begins with its name, so finding the word is enough to reveal
  // one, whatever its salt or parameters.
  EXPECT_EQ(list->body.find("argon2"), std::string::npos);
  EXPECT_EQ(first->Output().find("argon2"), std::string::npos);
  EXPECT_EQ(second->Output().find("argon2"), std::string::npos);
}

TEST_F(AccountsTest, LoginThrottling) {
  ServerOptions options = Options(*db_);
  // The test connects from the loopback address. Naming that as a proxy makes the server take the
  // client's address from X-Forwarded-For, so one process can play several clients.
  options.env["SERVER_TRUSTED_PROXIES"] = "127.0.0.1";
  options.env["SERVER_LOGIN_FAILURES_PER_ADDRESS"] = "25";
  START_SERVER(server, options);
  int port = server->port();
  Result<std::string> admin = Login(port, "admin", "pw");
  ASSERT_TRUE(admin.ok());
  std::string name = Unique("throttle");
  Make(port, *admin, name, "viewer");
  // Signs in as if from the address `from`, returning the status or 0 without a response. Every
  // 429 has its body checked on the way, so the callers need to look only at the number.
  auto login = [&](std::string_view user, std::string_view password, std::string_view from,
                   std::string* retry_after = nullptr) {
    Headers headers;
    if (!from.empty()) headers.emplace_back("X-Forwarded-For", std::string(from));
    Result<Response> r = Fetch(port, "POST", "/login", headers,
                               Body({{"username", user}, {"password", password}}));
    if (!r.ok()) return 0;
    if (retry_after != nullptr) *retry_after = r->Header("Retry-After");
    if (r->status == 429) {
      EXPECT_EQ(r->body, R"({"error":"too many login attempts"})");
    }
    return r->status;
  };
  // A success clears the count of its name and address.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(login(name, "wrong password!", "198.51.100.1"), 401);
  // Nine failures are one short of the limit of ten. Were they not cleared here, the second
  // failure of the next loop would already be answered with 429 instead of 401.
  EXPECT_EQ(login(name, kPassword, "198.51.100.1"), 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login(name, "wrong password!", "198.51.100.1"), 401);
  // Past ten, the right password too is refused from there, but not from elsewhere.
  std::string retry;
  EXPECT_EQ(login(name, kPassword, "198.51.100.1", &retry), 429);
  EXPECT_FALSE(retry.empty());
  // Retry-After is a number of seconds: it must leave some time to wait, and no more than ten
  // minutes.
  EXPECT_GT(std::stoi(retry), 0);
  EXPECT_LE(std::stoi(retry), 600);
  EXPECT_EQ(login(name, kPassword, "203.0.113.7"), 200);
  // The proxy's list is read from the right: what the client wrote itself
  // does not free it.
  EXPECT_EQ(login(name, kPassword, "203.0.113.7, 198.51.100.1"), 429);
  // Per address alone: six more failures for other names (25 in all) lock
  // that address.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login("nobody" + std::to_string(i), "x", "198.51.100.1"), 401);
  EXPECT_EQ(login("admin", "pw", "198.51.100.1"), 429);
  EXPECT_EQ(login("admin", "pw", "203.0.113.7"), 200);
  // One log line per throttled name and address, not per attempt.
  std::string output = server->Output();
  size_t lines = 0;
  for (size_t at = output.find("login throttled"); at != std::string::npos;
       at = output.find("login throttled", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << output;
  Result<Response> metrics = Fetch(port, "GET", "/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_NE(metrics->body.find("tarvix_logins_throttled_total 3"), std::string::npos) << metrics->body;
}

// No proxy is named in this test, so the ten failures count against the one real peer address,
// whatever the header claims. If the header were believed, each address would have a single
// failure and the last login, with the right password, would succeed.
TEST_F(AccountsTest, ForwardedForIgnoredFromUntrustedPeers) {
  START_SERVER(server, Options(*db_));
  int port = server->port();
  for (int i = 0; i < 10; ++i) {
    Headers from{{"X-Forwarded-For", "192.0.2." + std::to_string(i)}};
    EXPECT_EQ(Fetch(port, "POST", "/login", from, R"({"username":"admin","password":"no"})")->status, 401);
  }
  Headers elsewhere{{"X-Forwarded-For", "192.0.2.200"}};
  EXPECT_EQ(Fetch(port, "POST", "/login", elsewhere, R"({"username":"admin","password":"pw"})")->status, 429);
}

TEST_F(AccountsTest, HostileNamesAndPasswords) {
  START_SERVER(server, Options(*db_));
  int port = server->port();
  Result<std::string> admin = Login(port, "admin", "pw");
  ASSERT_TRUE(admin.ok());
  struct Case {
    std::string body;
    std::string_view field;  // named in the message
  };
  // Shared by the cases that break some other rule, so the name itself cannot be the reason for
  // the refusal. Since all of them are refused, none takes the name.
  const std::string ok_name = Unique("hostile");
  auto make = [&](std::string name, std::string password) {
    return Body({{"name", name}, {"password", password}, {"role", "viewer"}});
  };
  const Case cases[] = {
      {make("", std::string(kPassword)), "name"},
      {make(std::string(65, 'a'), std::string(kPassword)), "name"},
      {make("tab\tname", std::string(kPassword)), "name"},
      {make("sp ace", std::string(kPassword)), "name"},
      {make("caf\xc3\xa9", std::string(kPassword)), "name"},
      {make(ok_name, "short"), "password"},
      {make(ok_name, std::string(257, 'p')), "password"},
      {make(ok_name, "twelve chars\x01" "long"), "password"},
      // The JSON reader refuses it before the rules of the fields.
      {R"({"name":")" + ok_name + R"(","password":"bad \xff utf-8 here","role":"viewer"})", "invalid json"},
      {Body({{"name", ok_name}, {"password", kPassword}, {"role", "root"}}), "role"},
      {Body({{"name", ok_name}, {"password", kPassword}}), "role"},
  };
  for (const Case& c : cases) {
    std::string answer;
    EXPECT_EQ(StatusOf(port, "POST", "/accounts", Bearer(*admin), c.body, &answer), 400) << c.body;
    // The message must name the offending field, which shows that the intended rule refused the
    // request and not another one that also answers 400.
    EXPECT_NE(answer.find(c.field), std::string::npos) << c.body << " " << answer;
  }
  EXPECT_EQ(StatusOf(port, "POST", "/accounts", Bearer(*admin), "not json"), 400);
  // The configured name is taken; so is a name made twice.
  EXPECT_EQ(StatusOf(port, "POST", "/accounts", Bearer(*admin), make("admin", std::string(kPassword))), 409);
  // Valid ones are stored byte for byte: letter case counts in names, and a
  // password of 12 characters in more bytes signs in as given.
  std::string name = "A.b_c-" + ok_name + "@x";
  // Twelve characters in 19 bytes of UTF-8: eight of one byte, two of two, one of three and one of
  // four. A length taken in bytes would come out well above the length in characters.
  std::string password = "p\xc3\xa4ssw\xc3\xb6rd-\xe2\x82\xac\xf0\x9f\x94\x91!";
  ASSERT_EQ(StatusOf(port, "POST", "/accounts", Bearer(*admin), make(name, password)), 201);
  EXPECT_EQ(StatusOf(port, "POST", "/accounts", Bearer(*admin), make(name, password)), 409);
  EXPECT_TRUE(Login(port, name, password).ok());
  // Differs from the stored name in the first letter alone and comes with the right password, so a
  // comparison that ignores case would let it in.
  EXPECT_FALSE(Login(port, "a.b_c-" + ok_name + "@x", password).ok());
  std::string answer;
  EXPECT_EQ(StatusOf(port, "GET", "/accounts/" + name, Bearer(*admin), "", &answer), 200);
  EXPECT_NE(answer.find("\"name\":\"" + name + "\""), std::string::npos) << answer;
}

TEST_F(AccountsTest, LastEnabledAdminStays) {
  // A database of its own: the rule counts every admin of the table.
  TestDatabase scratch = *db_;
  scratch.name = db_->name + "_admins_" + std::to_string(::getpid());
  // LIKE copies the columns and indexes of a table but no rows, so the scratch tables match the
  // real ones and start empty. The leading DROP clears what an earlier run with the same process
  // id may have left.
  std::string make = "DROP DATABASE IF EXISTS `" + scratch.name + "`; CREATE DATABASE `" + scratch.name +
                     "`; CREATE TABLE `" + scratch.name + "`.accounts LIKE `" + db_->name +
                     "`.accounts; CREATE TABLE `" + scratch.name + "`.revoked_tokens LIKE `" +
                     db_->name + "`.revoked_tokens;";
  ASSERT_EQ(RunSQL(*db_, make), 0);
  // Drops the scratch database on every way out of the test, a failed ASSERT included. It is
  // declared before the servers and so destroyed after them, when their handles are already gone.
  struct Drop {
    const TestDatabase& db;
    ~Drop() { RunSQL(db, "DROP DATABASE IF EXISTS `" + db.name + "`"); }
  } drop{scratch};
  START_SERVER(configured, Options(scratch));
  Result<std::string> admin = Login(configured->port(), "admin", "pw");
  ASSERT_TRUE(admin.ok());
  std::string root = Unique("root");
  Make(configured->port(), *admin, root, "admin");

  // Works on the same scratch database as the first server but with different admin settings. The
  // first server was needed to make `root`, the account through which this one is used.
  ServerOptions options = Options(scratch);
  options.env["ADMIN_USERNAME"] = "";
  options.env["ADMIN_PASSWORD"] = "";
  std::unique_ptr<ServerProcess> server = Serving(options);
  ASSERT_NE(server, nullptr);
  int port = server->port();
  Result<std::string> token = Login(port, root, kPassword);
  ASSERT_TRUE(token.ok());
  // Deleting, disabling and demoting would each leave no enabled admin. As each is refused, `root`
  // and its token are unchanged for the next attempt.
  for (auto [method, body] : {std::pair{"DELETE", ""}, std::pair{"PUT", R"({"disabled":true})"},
                              std::pair{"PUT", R"({"role":"operator"})"}}) {
    std::string answer;
    EXPECT_EQ(StatusOf(port, method, "/accounts/" + root, Bearer(*token), body, &answer), 409) << body;
    EXPECT_NE(answer.find("last enabled admin"), std::string::npos) << answer;
  }
  // With a second enabled admin, the first may go.
  std::string other = Unique("other");
  Make(port, *token, other, "admin");
  // An admin may disable itself. That ends its own token, so the test goes on with a login as the
  // second admin.
  EXPECT_EQ(StatusOf(port, "PUT", "/accounts/" + root, Bearer(*token), R"({"disabled":true})"), 200);
  Result<std::string> other_token = Login(port, other, kPassword);
  ASSERT_TRUE(other_token.ok());
  // `root` is still in the table with the admin role, but disabled, so it does not count and
  // `other` is now the last one.
  EXPECT_EQ(StatusOf(port, "DELETE", "/accounts/" + other, Bearer(*other_token)), 409);
  // With the configured account there, the rule does not hold it back.
  EXPECT_EQ(StatusOf(configured->port(), "DELETE", "/accounts/" + other, Bearer(*admin)), 200);
}

}  // namespace
}  // namespace tarvix::testutil
