#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/string.hpp>

#include "auth/token.h"
#include "httpjson/httpjson.h"
#include "middleware/middleware.h"

namespace tarvix::middleware {

http::HandlerFunc AuthMiddleware(std::string secret) {
  return [secret = std::move(secret)](http::Context& c) -> boost::asio::awaitable<void> {
    std::optional<std::string_view> header = c.Header("Authorization");
    if (!header || header->empty()) {
      co_await httpjson::AbortJSON(c, 401, "error", "missing authorization header");
      co_return;
    }
    // Only a space separates the scheme; whatever follows it is the token,
    // further blanks included.
    size_t space = header->find(' ');
    if (space == std::string_view::npos || !boost::beast::iequals(header->substr(0, space), "bearer")) {
      co_await httpjson::AbortJSON(c, 401, "error", "invalid authorization header");
      co_return;
    }
    // Verify refuses every token when the secret is empty. Why a token was
    // refused is neither told nor logged.
    Result<json::Value::Object> claims = auth::Verify(header->substr(space + 1), secret);
    if (!claims.ok()) {
      co_await httpjson::AbortJSON(c, 401, "error", "invalid token");
      co_return;
    }
    c.Put(auth::Claims{json::Value(std::move(*claims))});
    co_await c.Next();
  };
}

}  // namespace tarvix::middleware
