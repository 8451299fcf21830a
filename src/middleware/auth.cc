#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/token.h"
#include "httpjson/httpjson.h"
#include "middleware/middleware.h"

namespace tarvix::middleware {

namespace {

bool IsBearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  return true;
}

}  // namespace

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
    if (space == std::string_view::npos || !IsBearer(header->substr(0, space))) {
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
    c.Set("claims", json::Value(std::move(*claims)));
    co_await c.Next();
  };
}

}  // namespace tarvix::middleware
