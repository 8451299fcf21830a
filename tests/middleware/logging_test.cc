/*
 * Checks the text of formatted durations and of the request logger's lines. LogOf builds a fresh
 * engine for each call, serves one in-memory request on its own io_context and returns what
 * reached stderr meanwhile. The logger tests then compare that text, using a full regex match, a
 * substring search or a count of line feeds. The log configuration outlives a call to LogOf, so a
 * test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/engine.h"
#include "log/log.h"
#include "middleware/middleware.h"

namespace tarvix::middleware {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(FormatDurationTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1000ns, "1µs"},
      {12345ns, "12.345µs"},
      {12340ns, "12.34µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {2ms, "2ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1000000001ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {90500ms, "1m30.5s"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {25h, "25h0m0s"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatDuration(tc.d), tc.text) << tc.d.count();
}

// Drops the response and reports success, so a request can be served without a socket.
class NullWriter : public http::ResponseWriter {
 public:
  awaitable<Status> WriteResponse(int, std::string_view, std::string_view) override {
    co_return Status::OK();
  }
};

// Runs one request through RequestLogger and a step that sets the status and
// records `errors`; returns what was logged.
std::string LogOf(const std::string& method, const std::string& path, int status,
                  std::vector<std::string> errors) {
  http::Engine engine;
  engine.Use(RequestLogger());
  // The handlers hold status and errors by reference, which works because io.run() finishes the
  // request before LogOf returns.
  engine.Handle(method, "/x", [&](http::Context& c) -> awaitable<void> {
    c.SetStatus(status);
    for (auto& e : errors) c.AddError(e);
    co_return;
  });
  // Ignores errors. A path matching neither route is logged with 404, whatever status the caller
  // passed.
  engine.Handle(method, "/devices/:id", [&](http::Context& c) -> awaitable<void> {
    c.SetStatus(status);
    co_return;
  });
  http::Request request;
  // Set as text because a test sends a method that is no known verb, 5000 times the letter M.
  request.method_string(method);
  request.target(path);
  NullWriter writer;
  http::Context c(request, path, &writer);
  boost::asio::io_context io;
  testing::internal::CaptureStderr();
  // Only queues the coroutine; it runs inside io.run(), after the capture has begun.
  boost::asio::co_spawn(io, engine.Serve(c), boost::asio::detached);
  io.run();
  return testing::internal::GetCapturedStderr();
}

TEST(RequestLoggerTest, NormalForm) {
  std::string line = LogOf("GET", "/devices/A", 200, {});
  // regex_match must consume the whole text, so any extra output fails the test too.
  std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d method=GET path=/devices/A status=200 latency=[0-9.]+(ns|µs|ms|s)\n)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
}

TEST(RequestLoggerTest, ErrorFormListsEachFailureOnItsOwnLine) {
  std::string log = LogOf("POST", "/x", 400, {"unexpected EOF", "second"});
  std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error: method=POST path=/x status=400 latency=\S+ errs=Error #01: unexpected EOF\nError #02: second\n)");
  EXPECT_TRUE(std::regex_match(log, form)) << log;
}

TEST(RequestLoggerTest, NumbersFromTenOnHaveTwoDigits) {
  std::vector<std::string> errors(10, "e");
  std::string log = LogOf("POST", "/x", 500, errors);
  EXPECT_NE(log.find("Error #09: e\nError #10: e\n"), std::string::npos) << log;
}

TEST(RequestLoggerTest, ControlCharactersInThePathCannotForgeALine) {
  // The slashes in the forged date add path segments, so /devices/:id does not match and the
  // status is 404.
  std::string log = LogOf("GET", "/devices/a\n2024/01/01 00:00:00 method=GET\x1b", 200, {});
  EXPECT_NE(log.find("path=/devices/a\\n2024/01/01 00:00:00 method=GET\\x1b status=404"), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Line breaks beyond ASCII: NEL and the other C1 controls, U+2028, U+2029;
  // characters next to them, and bytes that are not UTF-8, stay as they were.
  log = LogOf("GET", "/a\xc2\x85" "b\xc2\x9f\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xc2", 200, {});
  // U+00A0 and U+202A lie just past the escaped ranges and pass unchanged. The final C2 is a lead
  // byte without its continuation and is expected as a written-out \xc2.
  EXPECT_NE(log.find("path=/a\\u0085b\\u009f\xc2\xa0\\u2028\\u2029\xe2\x80\xaa\\xc2 status="),
            std::string::npos)
      << log;
}

TEST(RequestLoggerTest, FailureTextsAreEscapedLikeThePath) {
  // A JSON syntax error quotes the offending character of the body.
  std::string log = LogOf("POST", "/x", 400,
                          {"invalid character '\xc2\x85' x", "'\xe2\x80\xa8' '\xe2\x80\xa9'",
                           "raw \x1b[31m\n2024/01/01 00:00:00 forged \xff"});
  EXPECT_NE(log.find("errs=Error #01: invalid character '\\u0085' x\n"
                     "Error #02: '\\u2028' '\\u2029'\n"
                     "Error #03: raw \\x1b[31m\\n2024/01/01 00:00:00 forged \\xff\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << "one line feed per failure";
}

// Method and path from the client are kept up to the configured field size,
// then cut with their full size; the status and latency follow as usual.
TEST(RequestLoggerTest, LongMethodAndPathAreCutWithTheirSize) {
  // One slash and 4095 letters make exactly 4096 bytes, which is logged whole; two more bytes make
  // 4098, cut back to the first 4096.
  const std::string at_limit = "/" + std::string(4095, 'p');
  const std::string beyond = at_limit + "q\n";
  struct Case {
    std::string method, path, logged;
  } cases[] = {
      {"GET", at_limit, "method=GET path=" + at_limit + " status=404 "},
      {"GET", beyond, "method=GET path=" + at_limit + "... (4098 bytes) status=404 "},
      {std::string(5000, 'M'), "/x", "method=" + std::string(4096, 'M') + "... (5000 bytes) path=/x status=200 "},
  };
  for (const Case& tc : cases) {
    std::string line = LogOf(tc.method, tc.path, 200, {});
    EXPECT_NE(line.find(tc.logged), std::string::npos) << line.substr(0, 100);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }

  // With a limit of 3, GET just fits while the five bytes of /abcd are cut to /ab.
  log::Configure({.queue_bytes = 8 << 20, .field_bytes = 3});
  std::string line = LogOf("GET", "/abcd", 200, {});
  // Restores the defaults before the check, so later tests do not inherit the tiny limit.
  log::Configure({});
  EXPECT_NE(line.find(" method=GET path=/ab... (5 bytes) status=404 "), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvix::middleware
