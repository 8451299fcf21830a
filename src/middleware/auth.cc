#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/beast/core/string.hpp>

#include "auth/revocations.h"
#include "auth/token.h"
#include "httpjson/httpjson.h"
#include "middleware/middleware.h"

namespace tarvix::middleware {

namespace {

// The claims of the bearer token in `header`, or the error text of the 401
// answer that refuses it.
std::variant<json::Value::Object, std::string_view> CheckBearer(std::optional<std::string_view> header,
                                                                const std::string& secret,
                                                                const auth::Revocations* revocations) {
  if (!header || header->empty()) return "missing authorization header";
  // Only a space separates the scheme; whatever follows it is the token,
  // further blanks included.
  size_t space = header->find(' ');
  if (space == std::string_view::npos || !boost::beast::iequals(header->substr(0, space), "bearer")) {
    return "invalid authorization header";
  }
  // Verify refuses every token when the secret is empty. Why a token was
  // refused is neither told nor logged.
  Result<json::Value::Object> claims = auth::Verify(header->substr(space + 1), secret);
  if (!claims.ok()) return "invalid token";
  // A token taken back is refused as any other invalid one.
  if (revocations != nullptr && revocations->Refuses(*claims)) return "invalid token";
  return std::move(*claims);
}

}  // namespace

http::HandlerFunc AuthMiddleware(std::string secret, const auth::Revocations* revocations) {
  return [secret = std::move(secret), revocations](http::Context& c) -> boost::asio::awaitable<void> {
    auto checked = CheckBearer(c.Header("Authorization"), secret, revocations);
    if (const std::string_view* refusal = std::get_if<std::string_view>(&checked)) {
      co_await httpjson::AbortJSON(c, 401, "error", *refusal);
      co_return;
    }
    c.Put(auth::Claims{json::Value(std::move(std::get<json::Value::Object>(checked)))});
    co_await c.Next();
  };
}

http::HeadCheck AuthRefuses(std::string secret, const auth::Revocations* revocations) {
  return [secret = std::move(secret), revocations](const http::Request& request) {
    auto field = request.find(boost::beast::http::field::authorization);
    std::optional<std::string_view> header;
    if (field != request.end()) header = std::string_view(field->value().data(), field->value().size());
    return std::holds_alternative<std::string_view>(CheckBearer(header, secret, revocations));
  };
}

http::HandlerFunc Allow(auth::Role needed, http::HandlerFunc handler) {
  return [needed, handler = std::move(handler)](http::Context& c) -> boost::asio::awaitable<void> {
    const auth::Claims* claims = c.Find<auth::Claims>();
    if (claims == nullptr || !claims->object.is_object() || !auth::Allows(claims->object.as_object(), needed)) {
      co_await httpjson::AbortJSON(c, 403, "error", "forbidden");
      co_return;
    }
    co_await handler(c);
  };
}

http::HandlerFunc AllowUnlessSigned(std::string secret, const auth::Revocations* revocations,
                                    auth::Role needed, http::HandlerFunc handler) {
  return [secret = std::move(secret), revocations, needed,
          handler = std::move(handler)](http::Context& c) -> boost::asio::awaitable<void> {
    auto checked = CheckBearer(c.Header("Authorization"), secret, revocations);
    if (const auto* claims = std::get_if<json::Value::Object>(&checked);
        claims != nullptr && !auth::Allows(*claims, needed)) {
      co_await httpjson::AbortJSON(c, 403, "error", "forbidden");
      co_return;
    }
    co_await handler(c);
  };
}

}  // namespace tarvix::middleware
