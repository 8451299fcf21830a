// What the login, the token exchange and the password change share: the
// claims of a database account's token and the answer that carries one.
// Internal to the handlers.
#ifndef TARVIX_HANDLER_TOKENS_H_
#define TARVIX_HANDLER_TOKENS_H_

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "db/accounts.h"
#include "http/context.h"
#include "json/json.h"

namespace tarvix::handler {

inline constexpr int64_t kTokenLifetimeSeconds = 3600;

// Signs `claims` (HS256) with the request's X-JWT-SECRET when that is not
// empty, else with the configured secret, and answers {"token": ...}, or 500
// when signing fails.
boost::asio::awaitable<void> AnswerToken(http::Context& c, const config::ServerConfig& server,
                                         const json::Value::Object& claims);

// The claims of a fresh token for `account`: exp, gen, iat, jti, role, sub.
// A failed random source is a panic.
json::Value::Object AccountClaims(const db::Account& account);

// Whether `name` may be an account's: 1 to 64 letters, digits, ".", "_",
// "-" and "@". Other names are never looked up.
bool ValidAccountName(std::string_view name);

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_TOKENS_H_
