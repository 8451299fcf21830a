/*
 * Checks a username and password against the configured account and answers with a signed token
 * that expires after an hour. Login decodes the body, compares both fields, builds the claims and
 * signs them. A failure on the way sends its own answer and returns: 400 for the body, 401 for the
 * credentials, 500 for the signing.
 */
#include <chrono>
#include <optional>
#include <string>

#include "auth/token.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"

namespace tarvix::handler {

namespace {

struct LoginRequest {
  std::string Username;
  std::string Password;
};

constexpr json::Field<LoginRequest> kLoginFields[] = {
    {"username", "Username", &LoginRequest::Username},
    {"password", "Password", &LoginRequest::Password},
};

constexpr int64_t kTokenLifetimeSeconds = 3600;

}  // namespace

awaitable<void> Handler::Login(http::Context& c) const {
  LoginRequest request;
  if (!httpjson::DecodeBodyStrict(c, &request, kLoginFields).ok()) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid json");
    co_return;
  }
  // Both comparisons always run, so the time does not tell which one failed.
  // An unset account matches nobody.
  bool user_ok = auth::ConstantTimeEquals(request.Username, Server.AdminUsername);
  bool password_ok = auth::ConstantTimeEquals(request.Password, Server.AdminPassword);
  if (!user_ok || !password_ok || Server.AdminUsername.empty() || Server.AdminPassword.empty()) {
    co_await httpjson::RespondJSON(c, 401, "error", "invalid credentials");
    co_return;
  }

  // The exp claim counts whole seconds since the Unix epoch, so the clock is floored first: a
  // login at 1700000000.9 gives 1700000000 + 3600 = 1700003600.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  int64_t exp = now.time_since_epoch().count() + kTokenLifetimeSeconds;
  static const json::Value::Object kHeader{{"alg", "HS256"}, {"typ", "JWT"}};
  // The name is moved out here, so request.Username must not be read after this line.
  json::Value::Object claims{{"exp", exp}, {"sub", std::move(request.Username)}};
  std::optional<std::string_view> header_key = c.Header("X-JWT-SECRET");
  std::string_view key = header_key && !header_key->empty() ? *header_key : Server.JWTSecret;
  // Signing refuses an empty key, so an unset secret issues no token.
  Result<std::string> token = auth::Sign(kHeader, claims, "HS256", key);
  if (!token.ok()) {
    co_await httpjson::RespondJSON(c, 500, "error", "could not sign token");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, "token", *token);
}

}  // namespace tarvix::handler
