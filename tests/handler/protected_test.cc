// GET /protected in-process, for what a running server never shows: the
// handler reached without the bearer check in front of it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "auth/token.h"
#include "handler/handler.h"
#include "http/engine.h"
#include "json/json.h"
#include "testutil/recording_writer.h"

namespace tarvix::handler {
namespace {

using boost::asio::awaitable;

using Answer = testutil::RecordedAnswer;

// GET /protected through `before` (if any) and Protected.
Answer Serve(http::HandlerFunc before) {
  Handler h;
  http::Engine engine;
  http::Chain middleware;
  if (before) middleware.push_back(std::move(before));
  engine.NewGroup("/", std::move(middleware))
      .Handle("GET", "/protected", [&h](http::Context& c) { return h.Protected(c); });
  http::Request request;
  request.method_string("GET");
  request.target("/protected");
  return testutil::ServeInProcess(request, "/protected",
                                  [&engine](http::Context& c) { return engine.Serve(c); });
}

TEST(ProtectedTest, WithoutClaimsAnswersNoClaims) {
  Answer answer = Serve(nullptr);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"error":"no claims"})");
}

TEST(ProtectedTest, EchoesStoredClaims) {
  Answer answer = Serve([](http::Context& c) -> awaitable<void> {
    c.Put(auth::Claims{json::Value(json::Value::Object{{"sub", "<me>"}, {"exp", 1e21}})});
    co_await c.Next();
  });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"claims":{"exp":1e+21,"sub":"\u003cme\u003e"}})");
}

}  // namespace
}  // namespace tarvix::handler
