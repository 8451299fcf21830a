/*
 * Drives an in-process engine with requests and checks which chain ran, what was answered and what
 * the recovery step wrote to stderr. The fixture fills one engine with marker steps that append to
 * a shared answer, so the trace tells a global step from a group step and from a handler. Its
 * helper clears that answer, runs the request and hands back a copy. The recovery and head check
 * tests build engines of their own, because they need another order of steps or the real bearer
 * check.
 */
#include "http/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "middleware/middleware.h"
#include "testutil/recording_writer.h"

namespace tarvix::http {
namespace {

using boost::asio::awaitable;

// Trace and id are filled by the marker steps during the run, the inherited part from the recorded
// response after it.
struct Answer : testutil::RecordedAnswer {
  std::string trace;  // the steps that ran, in order
  std::string id;
};

// The engine of the server with marker steps in place of the real middleware
// and handlers, so a test sees which chain ran.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // Recovery goes in first so that it encloses the later steps: an exception from a handler
    // unwinds through them and reaches it last.
    engine_.Use(Recovery());
    engine_.Use(Step("global"));
    for (const char* path : {"/health", "/hello"}) engine_.Handle("GET", path, Handler(path));
    engine_.Handle("POST", "/login", Handler("login"));
    engine_.Handle("GET", "/files/", Handler("files"));
    // The unreachable co_return makes this lambda a coroutine. Without it the lambda would be a
    // plain function that throws when called, not when awaited.
    engine_.Handle("GET", "/panic", [](Context&) -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    });
    // The prefix "/" adds nothing to the paths, so these routes differ from the ones above only by
    // the extra auth step.
    Engine::Group group = engine_.NewGroup("/", {Step("auth")});
    group.Handle("GET", "/devices", Handler("list"));
    group.Handle("GET", "/devices/:id", Handler("get"));
    group.Handle("PUT", "/devices/:id", Handler("put"));
  }

  // The name is written before Next, so the trace shows the order of entry. The comma marks a step
  // that passes control on; a handler adds none, which gives "global,auth,get" for GET
  // /devices/abc.
  HandlerFunc Step(std::string name) {
    return [this, name](Context& c) -> awaitable<void> {
      answer_.trace += name + ",";
      co_await c.Next();
    };
  }
  // Ends the chain, as it never calls Next. The id is copied into the answer because the Context
  // is gone when the test looks at it; on a route without :id the tests expect it empty.
  HandlerFunc Handler(std::string name) {
    return [this, name](Context& c) -> awaitable<void> {
      answer_.trace += name;
      answer_.id = std::string(c.Param("id"));
      co_await c.Write("ok");
    };
  }

  // Target is the raw request target and path its decoded form without the query; the caller must
  // keep the two in step, as in "/devices/%41" with "/devices/A".
  Answer Serve(const std::string& method, const std::string& target, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // Clears the trace of the previous call, since the steps only append. The response is later
    // assigned through the base type, which leaves trace and id alone; assigning a whole Answer
    // would wipe what the steps had just written.
    answer_ = Answer();
    Request request;
    request.method_string(method);
    request.target(target);
    for (const auto& [name, value] : headers) request.set(name, value);
    // The steps write their trace into answer_ while they run.
    static_cast<testutil::RecordedAnswer&>(answer_) =
        testutil::ServeInProcess(request, path, [this](Context& c) { return engine_.Serve(c); });
    headers_of_last_ = answer_.headers;
    return answer_;
  }

  Engine engine_;
  // The marker steps write here through the captured fixture pointer, so one request must finish
  // before the next starts.
  Answer answer_;
  std::string headers_of_last_;
};

// The encoded cases show that the id is taken from the decoded path: "a%20b" in the target arrives
// as "a b".
TEST_F(EngineTest, RoutesRunTheirChain) {
  struct Case {
    std::string method, target, path, trace, id;
  } cases[] = {
      {"GET", "/health", "/health", "global,/health", ""},
      {"GET", "/devices", "/devices", "global,auth,list", ""},
      {"GET", "/devices/abc", "/devices/abc", "global,auth,get", "abc"},
      {"PUT", "/devices/%41", "/devices/A", "global,auth,put", "A"},
      {"GET", "/devices/a%20b", "/devices/a b", "global,auth,get", "a b"},
  };
  for (const Case& tc : cases) {
    Answer a = Serve(tc.method, tc.target, tc.path);
    EXPECT_EQ(a.trace, tc.trace) << tc.method << " " << tc.target;
    EXPECT_EQ(a.id, tc.id) << tc.target;
    EXPECT_EQ(a.body, "ok");
  }
}

// GET is redirected with 301, POST and PUT with 307, which obliges the client to repeat the method
// and body. The query is kept, while a forwarded prefix is normalised before it goes in front:
// "/api/../v1//x/." becomes "/v1/x". Doubled leading slashes must collapse, since a Location that
// starts with two names another host. An encoded newline stays encoded, as a raw one would end the
// header line.
TEST_F(EngineTest, TrailingSlashRedirectsWithoutRunningAChain) {
  struct Case {
    std::string method, target, path;
    int status;
    std::string location;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", "/health/", "/health/", 301, "/health", {}},
      {"POST", "/login/", "/login/", 307, "/login", {}},
      {"GET", "/devices/", "/devices/", 301, "/devices", {}},
      {"GET", "/devices/abc/", "/devices/abc/", 301, "/devices/abc", {}},
      {"PUT", "/devices/abc/", "/devices/abc/", 307, "/devices/abc", {}},
      {"GET", "/health/?x=1&y", "/health/", 301, "/health?x=1&y", {}},
      {"GET", "/health/", "/health/", 301, "/api/v1/health", {{"X-Forwarded-Prefix", "/api/v1"}}},
      {"GET", "/health/", "/health/", 301, "/v1/x/health", {{"X-Forwarded-Prefix", "/api/../v1//x/."}}},
      {"GET", "/health/", "/health/", 301, "/evilcom/health", {{"X-Forwarded-Prefix", "//evil.com<>\""}}},
      {"GET", "/devices/a%0Ab/", "/devices/a\nb/", 301, "/devices/a%0Ab", {}},
      // A route that ends in a slash: the path without it is sent there.
      {"GET", "/files", "/files", 301, "/files/", {}},
      {"GET", "/files?x=1", "/files", 301, "/files/?x=1", {}},
      {"GET", "/files", "/files", 301, "/api/v1/files/", {{"X-Forwarded-Prefix", "/api/v1"}}},
  };
  for (const Case& tc : cases) {
    Answer a = Serve(tc.method, tc.target, tc.path, tc.headers);
    // An empty trace means that not even the global step ran.
    EXPECT_EQ(a.trace, "") << tc.target;
    EXPECT_EQ(a.status, tc.status) << tc.target;
    // The closing line break is part of the search, so a longer location does not pass as a match.
    EXPECT_NE(a.headers.find("Location: " + tc.location + "\r\n"), std::string::npos)
        << tc.target << " gave " << a.headers;
    if (tc.method == "GET") {
      EXPECT_NE(a.headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(a.body.find("href=\"" + tc.location + "\""), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
}

// Near misses: a HEAD on a GET route, a different letter case, an empty id, a CONNECT that gets no
// redirect, and a POST to /files, whose slashed route takes only GET.
TEST_F(EngineTest, UnmatchedRequestsGetTheNotFoundAnswerThroughTheGlobalChain) {
  struct Case {
    std::string method, path;
  } cases[] = {
      {"DELETE", "/health"}, {"PATCH", "/devices/anything"}, {"HEAD", "/health"}, {"GET", "/"},
      {"GET", "/Health"},    {"GET", "/devices/a/b"},         {"GET", "/devices//"}, {"CONNECT", "/health/"},
      {"GET", "//"},         {"GET", "/nothing/"},         {"POST", "/files"},
  };
  for (const Case& tc : cases) {
    Answer a = Serve(tc.method, tc.path, tc.path);
    // The trailing comma shows that the global step passed control on and that neither the auth
    // step nor a handler followed.
    EXPECT_EQ(a.trace, "global,") << tc.method << " " << tc.path;
    EXPECT_EQ(a.status, 404) << tc.method << " " << tc.path;
    // Compared whole, so an additional header would fail the test too.
    EXPECT_EQ(a.headers, "Content-Type: text/plain\r\n");
    EXPECT_EQ(a.body, "404 page not found");
  }
}

TEST_F(EngineTest, PanicBecomes500WithAReportThatHidesCredentials) {
  // Capturing must begin before the request and end before the checks; googletest allows one
  // stderr capture at a time.
  testing::internal::CaptureStderr();
  Answer a = Serve("GET", "/panic", "/panic",
                   {{"Authorization", "Bearer secret-token"},
                    {"X-Jwt-Secret", "secret-key"},
                    {"Cookie", "session=secret-cookie"},
                    {"Proxy-Authorization", "Basic secret-proxy"}});
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.written);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  // The terminal escape sequence for red text.
  EXPECT_NE(report.find("\x1b[31m"), std::string::npos);
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\n"), std::string::npos);
  EXPECT_NE(report.find("GET /panic HTTP/1.1\r\n"), std::string::npos);
  // The header's name stays in the report and its value is replaced by a star. The searches for
  // the values below make sure that they do not turn up elsewhere in the text either.
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_NE(report.find("boom"), std::string::npos);
  EXPECT_NE(report.find("X-Jwt-Secret: *\r\n"), std::string::npos);
  EXPECT_EQ(report.find("secret-token"), std::string::npos);
  for (const char* secret : {"secret-key", "secret-cookie", "secret-proxy"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
}

TEST_F(EngineTest, PanicReportEscapesTheRequestsTexts) {
  testing::internal::CaptureStderr();
  Serve("GET", "/panic?q=\xe2\x80\xa9\xff", "/panic", {{"X-Note", "a\xc2\x85" "b\xe2\x80\xa8\x1b"}});
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("GET /panic?q=\\u2029\\xff HTTP/1.1\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Note: a\\u0085b\\u2028\\x1b\r\n"), std::string::npos) << report;
}

// What the recovery step makes of a system error thrown by a handler: the
// answer, the failures recorded on the request and the report written.
struct Recovered {
  testutil::RecordedAnswer answer;
  std::vector<std::string> errors;
  std::string report;
};

Recovered ThrowThroughRecovery(boost::system::errc::errc_t code, const char* what) {
  Engine engine;
  Recovered recovered;
  // Registered before Recovery, so it encloses it: Next returns normally once Recovery has dealt
  // with the exception, and the errors can be copied while the Context still exists. In the
  // reverse order the exception would skip the copy.
  engine.Use([&recovered](Context& c) -> awaitable<void> {
    co_await c.Next();
    recovered.errors = c.errors();
  });
  engine.Use(Recovery());
  engine.Handle("GET", "/x", [code, what](Context&) -> awaitable<void> {
    // The error's text joins the given words with the message of the code, so the two can be made
    // to disagree.
    throw boost::system::system_error(make_error_code(code), what);
    co_return;
  });
  Request request(boost::beast::http::verb::get, "/x", 11);
  testing::internal::CaptureStderr();
  recovered.answer =
      testutil::ServeInProcess(request, "/x", [&engine](Context& c) { return engine.Serve(c); });
  recovered.report = testing::internal::GetCapturedStderr();
  return recovered;
}

TEST(RecoveryTest, BrokenConnectionIsRecordedAndNothingIsSent) {
  Recovered recovered = ThrowThroughRecovery(boost::system::errc::broken_pipe, "write");
  EXPECT_FALSE(recovered.answer.written);
  ASSERT_EQ(recovered.errors.size(), 1u);
  // The handler passed only "write", so this text must come from the error code.
  EXPECT_NE(recovered.errors[0].find("Broken pipe"), std::string::npos) << recovered.errors[0];
}

// Told apart by the error's code, whatever its text says.
TEST(RecoveryTest, OnlyAPipeOrResetErrorCountsAsABrokenConnection) {
  // The last two cases carry the words of a broken connection with an unrelated code. They must
  // still be answered with 500 and leave nothing in the request's errors.
  struct Case {
    boost::system::errc::errc_t code;
    const char* what;
    bool broken;
  } cases[] = {
      {boost::system::errc::broken_pipe, "write", true},
      {boost::system::errc::connection_reset, "read", true},
      {boost::system::errc::io_error, "broken pipe", false},
      {boost::system::errc::timed_out, "connection reset by peer", false},
  };
  for (const Case& tc : cases) {
    Recovered recovered = ThrowThroughRecovery(tc.code, tc.what);
    EXPECT_EQ(recovered.answer.written, !tc.broken) << tc.what;
    EXPECT_EQ(recovered.errors.size(), tc.broken ? 1u : 0u) << tc.what;
    if (!tc.broken) {
      EXPECT_EQ(recovered.answer.status, 500) << tc.what;
      EXPECT_NE(recovered.report.find("thrown as boost::system::system_error\n"), std::string::npos)
          << recovered.report;
    }
  }
}

// The head check of a group answers for its routes only, and the bearer
// check's version of it refuses exactly what the bearer check refuses.
TEST(EngineHeadCheckTest, RefusesOnlyWhatTheGroupsCheckRefuses) {
  Engine engine;
  engine.Handle("POST", "/login", [](Context& c) -> awaitable<void> { co_await c.Write("ok"); });
  // The chain's check and the head check are built from the same key; with different keys their
  // verdicts could differ.
  Engine::Group group =
      engine.NewGroup("/", {middleware::AuthMiddleware("key")}, middleware::AuthRefuses("key"));
  group.Handle("POST", "/devices", [](Context& c) -> awaitable<void> { co_await c.Write("ok"); });
  group.Handle("PUT", "/devices/:id", [](Context& c) -> awaitable<void> { co_await c.Write("ok"); });
  struct Case {
    std::string method, path, authorization;
    bool refused;
  } cases[] = {
      {"POST", "/devices", "", true},
      {"POST", "/devices", "Bearer nonsense", true},
      {"POST", "/devices", "Basic YTpi", true},
      {"PUT", "/devices/7", "Bearer", true},
      {"POST", "/login", "", false},        // not protected
      {"POST", "/devices/", "", false},     // a redirect, not the route
      {"GET", "/devices", "", false},       // no such route
      {"DELETE", "/nothing", "", false},
  };
  for (const Case& tc : cases) {
    Request request;
    request.method_string(tc.method);
    request.target(tc.path);
    // An empty string stands for a request without the header, not for a header with an empty
    // value.
    if (!tc.authorization.empty()) request.set("Authorization", tc.authorization);
    EXPECT_EQ(engine.RefusesHead(request, tc.path), tc.refused) << tc.method << " " << tc.path << " "
                                                                << tc.authorization;
    // The head check only says whether to refuse. Requests it lets by may still end in a redirect
    // or a 404, so there is no common status to check for them.
    if (!tc.refused) continue;
    // The chain itself gives the same verdict.
    testutil::RecordedAnswer answer =
        testutil::ServeInProcess(request, tc.path, [&engine](Context& c) { return engine.Serve(c); });
    EXPECT_EQ(answer.status, 401) << tc.method << " " << tc.path;
  }
}

}  // namespace
}  // namespace tarvix::http
