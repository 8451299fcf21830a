// Hostile input against the running server: oversized and malformed requests,
// thousands of clients that never finish a request, huge, broken and deeply
// nested bodies, and paths that try to forge log lines. After each the server
// must still answer GET /health.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "e2e/connection.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using namespace std::string_literals;

constexpr size_t kMiB = 1 << 20;

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<TestDatabase> db = TestDatabaseFromEnv();
    if (!db) GTEST_SKIP() << "TARVIX_TEST_DB_HOST is not set (run the suite with scripts/test.sh)";
    Result<std::unique_ptr<ServerProcess>> server = StartServing(AccountOptions(*db, "hostile-input-key"));
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(server).value();
    Result<std::string> token = Login(server_->port(), "admin", "pw");
    ASSERT_TRUE(token.ok()) << token.status().message();
    auth_ = {{"Authorization", "Bearer " + *token}};
  }

  void TearDown() override {
    if (server_ == nullptr) return;
    // The server also has to survive to an orderly exit.
    server_->Signal(SIGTERM);
    std::optional<int> status = server_->WaitForExit();
    EXPECT_EQ(status, 0) << server_->Output();
  }

  // `bytes` on a connection of their own, and everything sent back until the
  // server closes it, which it must. The server may stop reading early; what
  // it answered is read all the same.
  std::string Exchange(std::string_view bytes) {
    Result<Connection> c = Connection::Open(server_->port());
    EXPECT_TRUE(c.ok()) << c.status().message();
    if (!c.ok()) return "";
    (void)c->Send(bytes);
    bool closed = false;
    std::string got = c->ReadToEnd(&closed);
    EXPECT_TRUE(closed) << "the server kept the connection open after: " << got.substr(0, 80);
    return got;
  }

  void ExpectHealthy() {
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok()) << health.status().message() << "\n" << server_->Output();
    EXPECT_EQ(health->status, 200);
  }

  std::unique_ptr<ServerProcess> server_;
  Headers auth_;
};

TEST_F(HostileInputTest, OversizedHeadersGet431AndTheConnectionIsClosed) {
  std::string many_fields;
  for (int i = 0; many_fields.size() <= kMiB + 65536; ++i) {
    many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
  }
  auto tiny_fields = [](int n) {
    std::string fields;
    for (int i = 0; i < n; ++i) fields += "a:b\r\n";
    return fields;
  };
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMiB + 1024, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n",
      // One field past the limit on fields, and a head just within 1 MiB of
      // nothing but tiny fields.
      "GET /health HTTP/1.1\r\nHost: x\r\n" + tiny_fields(100) + "\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\n" + tiny_fields(200000) + "Content-Length: 1\r\n\r\n{",
      "GET /" + std::string(kMiB + 10, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      // Single fields within the head's limit but too long for one field.
      "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\n" + std::string(64 * 1024, 'n') + ": v\r\n\r\n",
      "GET /protected HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(70 * 1024, 't') +
          "\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " +
          std::string(64 * 1024, 't') + "\r\n\r\n",
  };
  for (const std::string& request : cases) {
    // Exchange returns once the server has closed the connection.
    std::string got = Exchange(request);
    EXPECT_EQ(StatusOf(got), 431) << request.substr(0, 60) << "\n" << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 200);
    ExpectHealthy();
  }
  // The limit on fields itself is served.
  Result<Response> fields = FetchRaw(server_->port(), "GET /health HTTP/1.1\r\nHost: x\r\n" + tiny_fields(99) + "\r\n");
  ASSERT_TRUE(fields.ok()) << fields.status().message();
  EXPECT_EQ(fields->status, 200);
  // A token just short of the field limit is read, and refused for what it is.
  Result<Response> answer =
      Fetch(server_->port(), "GET", "/protected", {{"Authorization", "Bearer " + std::string(60 * 1024, 't')}});
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->status, 401) << answer->body;
  EXPECT_EQ(answer->body, "{\"error\":\"invalid token\"}");
}

TEST_F(HostileInputTest, MalformedRequestsGet400AndTheConnectionIsClosed) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health\r\n\r\n",
      "GET /health HTTP/9.9\r\n\r\n",
      "GET  /health HTTP/1.1\r\n\r\n",
      "GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\x01" "b HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://[::1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /health HTTP/1.1\nHost: x\n\n",
      "\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET /health HTTP/1.1\r\n Folded: x\r\n\r\n",
      "GET /health HTTP/1.1\r\nX\0Y: z\r\n\r\n"s,
      "GET /health HTTP/1.1\r\nX: a\x7f\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "GET /health HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
      // A body without a knowable end could be read differently by a proxy.
      "POST /login HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n{}",
  };
  for (const std::string& request : cases) {
    std::string got = Exchange(request);
    EXPECT_EQ(StatusOf(got), 400) << ::testing::PrintToString(request) << "\n" << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  }
  // A good request followed by garbage on the same connection: the first is
  // answered, then the garbage ends the connection.
  std::string got = Exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n\0\1\2 x\r\n\r\n"s);
  EXPECT_EQ(StatusOf(got), 200) << got;
  EXPECT_NE(got.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << got;
  ExpectHealthy();
}

TEST_F(HostileInputTest, ThousandsOfSlowClientsDoNotStarveTheOthers) {
  constexpr int kClients = 5000;
  std::vector<Connection> slow;
  slow.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << "client " << i << ": " << c.status().message();
    // Some say nothing at all, the others stop in the middle of the head.
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Le").ok());
    }
    slow.push_back(std::move(*c));
  }
  ExpectHealthy();
  Result<std::string> token = Login(server_->port(), "admin", "pw");
  EXPECT_TRUE(token.ok()) << token.status().message();
  Result<Response> list = Fetch(server_->port(), "GET", "/devices", auth_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  EXPECT_EQ(list->status, 200);

  // The held connections were never dropped: each can still finish its request.
  for (int i : {0, 1, kClients - 2, kClients - 1}) {
    std::string rest = i % 2 == 1 ? "ngth: 2\r\n\r\n{}" : "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(slow[i].Send(rest).ok());
    Result<Response> answer = slow[i].Read();
    ASSERT_TRUE(answer.ok()) << "client " << i << ": " << answer.status().message();
    EXPECT_EQ(answer->status, i % 2 == 1 ? 401 : 200) << answer->body;
  }
  slow.clear();
  ExpectHealthy();
}

// A protected route refuses a bad token on the head alone, without waiting
// for the body: a short one is read after the answer and the connection
// kept, a long or chunked one closes the connection. The answer is the one
// the route always gives.
TEST_F(HostileInputTest, RefusedTokensAreAnsweredBeforeTheBody) {
  const struct {
    std::string head;
    std::string error;
    bool kept;
  } cases[] = {
      {"POST /devices HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bad\r\nContent-Length: 1000000\r\n\r\n",
       "invalid token", false},
      {"PUT /devices/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "missing authorization header",
       false},
      {"POST /devices HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YTpi\r\nContent-Length: 10\r\n\r\n{\"na",
       "invalid authorization header", true},
  };
  for (const auto& tc : cases) {
    Result<Connection> c = Connection::Open(server_->port());
    ASSERT_TRUE(c.ok()) << c.status().message();
    ASSERT_TRUE(c->Send(tc.head).ok());
    Result<Response> answer = c->Read();
    ASSERT_TRUE(answer.ok()) << tc.head << ": " << answer.status().message();
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "{\"error\":\"" + tc.error + "\"}");
    EXPECT_EQ(answer->HasHeader("Connection"), !tc.kept) << tc.head;
    if (tc.kept) {
      ASSERT_TRUE(c->Send("me\":1}").ok());
      Result<Response> next = c->Request("GET", "/health");
      ASSERT_TRUE(next.ok()) << next.status().message();
      EXPECT_EQ(next->status, 200);
    } else {
      bool closed = false;
      c->ReadToEnd(&closed);
      EXPECT_TRUE(closed) << tc.head;
    }
  }
  // Each was logged as any refused request is.
  EXPECT_TRUE(server_->WaitForLine("method=PUT path=/devices/1 status=401", std::chrono::seconds(5)))
      << server_->Output();
  // A good token still waits for the whole body.
  Result<Connection> c = Connection::Open(server_->port());
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::string body = R"({"name":"late","description":"d","location":"l","status_id":1})";
  ASSERT_TRUE(c->Send("POST /devices HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth_[0].second +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10))
                  .ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c->Send(body.substr(10)).ok());
  Result<Response> created = c->Read();
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->status, 201) << created->body;
  ExpectHealthy();
}

TEST_F(HostileInputTest, BodiesAbove1MiBGet413) {
  std::string json_of_1mib = "{\"name\":\"" + std::string(kMiB - 11, 'n') + "\"}";
  ASSERT_EQ(json_of_1mib.size(), kMiB);
  std::string chunked = "POST /devices HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth_[0].second +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /devices HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * kMiB) + "\r\n\r\n" +
           std::string(2 * kMiB, 'x'),
       413},
      // Refused on the declared length, before any of the body is read.
      {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\n", 413},
      {chunked, 413},
      // 1 MiB itself is still read, and then refused for what it says.
      {"POST /devices HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
           auth_[0].second + "\r\nContent-Length: " + std::to_string(kMiB) + "\r\n\r\n" + json_of_1mib,
       400},
  };
  for (const Case& tc : cases) {
    std::string got = Exchange(tc.request);
    EXPECT_EQ(StatusOf(got), tc.status) << got.substr(0, 200);
    ExpectHealthy();
  }
}

TEST_F(HostileInputTest, InvalidUTF8AndDeepNestingAreRefusedOrRepaired) {
  // Invalid UTF-8 inside strings is read as U+FFFD; elsewhere it is a syntax
  // error. Nesting beyond the reader's bound is refused, not recursed into.
  const std::string deep_array = "{\"name\":" + std::string(200000, '[');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  struct Case {
    const char* target;
    std::string body;
    int status;
  } cases[] = {
      {"/login", "{\"username\":\"\xff\xfe\",\"password\":\"\xc0\xaf\"}", 401},
      {"/login", "\xff\xfe{}", 400},
      {"/login", deep_array, 400},
      {"/login", deep_object, 400},
      {"/devices", deep_array, 400},
      {"/devices", deep_object, 400},
      {"/devices", std::string(kMiB, '['), 400},
      {"/devices", "{\"name\":\"ok\",\"status_id\":1,\"x\":" + std::string(100000, '[') + "}", 400},
  };
  for (const Case& tc : cases) {
    Result<Response> answer = Fetch(server_->port(), "POST", tc.target, auth_, tc.body);
    ASSERT_TRUE(answer.ok()) << tc.target << ": " << answer.status().message();
    EXPECT_EQ(answer->status, tc.status) << tc.target << " " << tc.body.substr(0, 40) << ": " << answer->body;
    Result<json::Value> error = json::Parse(answer->body);
    EXPECT_TRUE(error.ok() && error->find("error") != nullptr) << answer->body;
  }

  // A device whose texts hold invalid UTF-8 is stored with the replacement
  // character, and read back as valid JSON.
  Result<Response> created = Fetch(server_->port(), "POST", "/devices", auth_,
                                   "{\"name\":\"pump\xff\",\"description\":\"\xed\xa0\x80\","
                                   "\"location\":\"a\xc3\",\"status_id\":1}");
  ASSERT_TRUE(created.ok()) << created.status().message();
  ASSERT_EQ(created->status, 201) << created->body;
  Result<json::Value> device = json::Parse(created->body);
  ASSERT_TRUE(device.ok() && device->find("id") != nullptr) << created->body;
  Result<Response> read =
      Fetch(server_->port(), "GET", "/devices/" + device->find("id")->as_string(), auth_);
  ASSERT_TRUE(read.ok()) << read.status().message();
  Result<json::Value> stored = json::Parse(read->body);
  ASSERT_TRUE(stored.ok()) << read->body;
  EXPECT_EQ(stored->find("name")->as_string(), "pump\xef\xbf\xbd");
  EXPECT_EQ(stored->find("location")->as_string(), "a\xef\xbf\xbd");
  ExpectHealthy();
}

TEST_F(HostileInputTest, ControlCharactersInPathsCannotForgeLogLines) {
  const std::string targets[] = {
      "/x%0A2026/01/01%2000:00:00%20forged-line",
      "/x%0D%0Aforged-line%1B%5B31m",
      "/devices/%0Aforged-line",
      "/x%00forged-line%7F%C2%85%E2%80%A8",
  };
  for (const std::string& target : targets) {
    Result<Response> answer = Fetch(server_->port(), "GET", target);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_TRUE(answer->status == 404 || answer->status == 401) << target << ": " << answer->status;
  }
  ExpectHealthy();
  // A request's log line may follow its answer by a moment.
  size_t from = 0;
  for (size_t i = 0; i < std::size(targets); ++i) {
    std::optional<size_t> line = server_->WaitForLine("forged-line", std::chrono::seconds(5), from);
    ASSERT_TRUE(line.has_value()) << server_->Output();
    from = *line + 1;
  }
  int logged = 0;
  for (const std::string& line : server_->Lines()) {
    EXPECT_EQ(line.find_first_of(std::string("\r\x1b\0\x7f", 4)), std::string::npos) << line;
    if (line.find("forged-line") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find(" method=GET path=/"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 4) << server_->Output();
}

// Bodies whose bytes end up in the request log's failure text (a syntax
// error quotes the character it stopped at): each is logged escaped, so no
// line holds a raw control, a line or paragraph separator or a byte that is
// not UTF-8.
TEST_F(HostileInputTest, BodyBytesInFailureTextsAreEscaped) {
  const struct {
    std::string body;
    std::string logged;  // the failure's text in the log
  } cases[] = {
      {"\x1b[31m", "invalid character '\\x1b' looking for beginning of value"},
      {"\xc2\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\xe2\x80\xa8", "invalid character '\\u2028' looking for beginning of value"},
      {"{\"username\":\"a\"\xe2\x80\xa9}", "invalid character '\\u2029' after object key:value pair"},
      {"\xff\xfe", "invalid character '\\xff' looking for beginning of value"},
      {"{\"username\":\"a\",\x7f}", "invalid character '\\x7f' looking for beginning of object key string"},
  };
  size_t from = 0;
  for (const auto& c : cases) {
    Result<Response> answer = Fetch(server_->port(), "POST", "/login", {}, c.body);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, 400) << answer->body;
    std::optional<size_t> line =
        server_->WaitForLine("error: method=POST path=/login status=400", std::chrono::seconds(5), from);
    ASSERT_TRUE(line) << server_->Output();
    EXPECT_TRUE(server_->Lines()[*line].ends_with("errs=Error #01: " + c.logged))
        << server_->Lines()[*line];
    from = *line + 1;
  }
  // POST /devices reads its body leniently: no failure text, nothing raw.
  for (const auto& c : cases) {
    Result<Response> answer = Fetch(server_->port(), "POST", "/devices", auth_, c.body);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->status, 400) << answer->body;
  }
  ExpectHealthy();
  for (const std::string& line : server_->Lines()) {
    EXPECT_EQ(line.find_first_of(std::string("\x1b\x7f\xff\xfe", 4)), std::string::npos) << line;
    for (const char* raw : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace tarvix::testutil
