/*
 * Turns a posted username and password into a signed token. Login settles the client's address,
 * asks the throttle, and checks the name against the configured account first and the database
 * second. It then reports the outcome to the throttle and the counters and hands the claims to
 * AnswerToken. The throttle, counters, hasher, database and revocation list may each be null, and
 * the step that needs one is then skipped. ParseTrustedProxies prepares the list that
 * ClientAddress compares with, and both bring addresses to one spelling through Canonical.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "auth/password.h"
#include "auth/revocations.h"
#include "auth/throttle.h"
#include "auth/token.h"
#include "db/accounts.h"
#include "handler/handler.h"
#include "handler/tokens.h"
#include "httpjson/httpjson.h"
#include "log/log.h"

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

// Whole seconds since the Unix epoch, the unit of the exp and iat claims.
int64_t Now() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

// The canonical text of an address, or nullopt when `text` is none.
std::optional<std::string> Canonical(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  // An IPv4 address in IPv4-mapped IPv6 form becomes plain IPv4, so both spellings of one host
  // compare equal as text.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Plain text comparison, so both sides must already be in canonical form; the list holds single
// addresses, not ranges.
bool Trusted(const std::vector<std::string>& trusted, std::string_view address) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at commas: "A, B" gives two entries, and a trailing comma as in "A," is accepted because
// nothing but blanks is left. An empty entry before another, as in "A,,B", is no address and fails
// the whole setting. A blank setting gives an empty list.
Result<std::vector<std::string>> ParseTrustedProxies(std::string_view setting) {
  std::vector<std::string> proxies;
  while (!Trim(setting).empty()) {
    size_t comma = setting.find(',');
    std::string_view entry = Trim(setting.substr(0, comma));
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    std::optional<std::string> address = Canonical(entry);
    if (!address) {
      return Status::InvalidArgument("server.trusted_proxies: \"" + std::string(entry) +
                                     "\" is no IP address");
    }
    proxies.push_back(std::move(*address));
  }
  return proxies;
}

// With proxies P and Q trusted, peer P and the header "X, Y, Q", the walk takes Q, goes on because
// Q is trusted, takes Y and stops: the client is Y, and X is never read. When every hop is
// trusted, the leftmost one is the result.
std::string ClientAddress(const http::Context& c, const std::vector<std::string>& trusted) {
  std::string client = c.PeerAddress();
  // The header counts only when the peer itself is a trusted proxy; from others it is ignored.
  if (trusted.empty() || !Trusted(trusted, client)) return client;
  std::optional<std::string_view> forwarded = c.Header("X-Forwarded-For");
  if (!forwarded) return client;
  // Each proxy appends the address it got the request from: read from the
  // right, the first address that is no trusted proxy is the client's. What
  // stands left of it the client may have written itself.
  std::string_view rest = *forwarded;
  while (!rest.empty()) {
    size_t comma = rest.rfind(',');
    std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    std::optional<std::string> address = Canonical(entry);
    if (!address) break;  // a malformed hop: the last one trusted is the client
    client = std::move(*address);
    if (!Trusted(trusted, client)) break;
  }
  return client;
}

awaitable<void> Handler::Login(http::Context& c) const {
  LoginRequest request;
  if (!httpjson::DecodeBodyStrict(c, &request, kLoginFields).ok()) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid json");
    co_return;
  }

  // Stays empty without a throttle; the later uses stand behind the same null test.
  std::string client;
  if (Throttle != nullptr) {
    client = ClientAddress(c, TrustedProxies);
    auth::LoginThrottle::Verdict verdict = Throttle->Check(client, request.Username);
    // Refused before any hash or database work, and not reported to the throttle as a failed
    // attempt.
    if (verdict.refused) {
      if (Logins != nullptr) Logins->throttled.fetch_add(1, std::memory_order_relaxed);
      // Only a refusal that carries a reason is logged, and the username is added only when the
      // reason is "name".
      if (!verdict.first_refusal.empty()) {
        std::string line = "login throttled for " + std::to_string(verdict.retry_after.count()) +
                           "s: address=" + log::Escape(client);
        if (verdict.first_refusal == "name") line += " name=" + log::Escape(request.Username);
        log::Print(line);
      }
      // Must be set before the answer, which sends the headers collected so far.
      c.SetHeader("Retry-After", std::to_string(verdict.retry_after.count()));
      co_await httpjson::RespondJSON(c, 429, "error", "too many login attempts");
      co_return;
    }
  }

  // The configured account never reaches the database, and no database
  // account may bear its name. Both comparisons always run, so the time does
  // not tell which one failed. An unset account matches nobody.
  bool user_ok = auth::ConstantTimeEquals(request.Username, Server.AdminUsername);
  bool password_ok = auth::ConstantTimeEquals(request.Password, Server.AdminPassword);
  std::optional<db::Account> account;
  bool accepted = false;
  // The name alone picks this branch, so a wrong password for the configured account does not fall
  // through to the database.
  if (user_ok && !Server.AdminUsername.empty()) {
    // The hash that a database account's login costs, so that the time does
    // not tell the configured name from the others.
    if (Hasher != nullptr) co_await Hasher->Verify("", request.Password);
    // An unset password accepts nobody, not even a request whose password is empty too.
    accepted = password_ok && !Server.AdminPassword.empty();
  } else if (Hasher != nullptr && DB != nullptr) {
    // A name no account can have costs the same hash, without a lookup.
    Result<std::optional<db::Account>> found = std::optional<db::Account>();
    if (ValidAccountName(request.Username)) found = co_await db::FindAccount(*DB, request.Username);
    if (!found.ok()) {
      // The database's message goes to the request's error list; the client gets a fixed text, and
      // the attempt counts neither as failed nor as succeeded.
      c.AddError(found.status().message());
      co_await httpjson::RespondJSON(c, 500, "error", "failed to read account");
      co_return;
    }
    // No account gives an empty hash, which is verified all the same so that a missing name costs
    // the hash too.
    std::string hash = *found ? (*found)->PasswordHash : std::string();
    bool match = co_await Hasher->Verify(std::move(hash), request.Password);
    // Looked at after the hash, so a disabled account takes as long as a wrong password and ends
    // in the same 401.
    if (match && !(*found)->Disabled) {
      account = std::move(**found);
      accepted = true;
    }
  }
  if (!accepted) {
    if (Throttle != nullptr) Throttle->Failed(client, request.Username);
    if (Logins != nullptr) Logins->failed.fetch_add(1, std::memory_order_relaxed);
    co_await httpjson::RespondJSON(c, 401, "error", "invalid credentials");
    co_return;
  }
  if (Throttle != nullptr) Throttle->Succeeded(client, request.Username);
  if (Logins != nullptr) Logins->succeeded.fetch_add(1, std::memory_order_relaxed);

  // Set only for a database login; the configured account takes the shorter path below.
  if (account) {
    if (Revoked != nullptr) {
      // The generation read with this account is also the one that goes into the token's gen
      // claim.
      auth::AccountState state{account->Generation, account->Disabled};
      Revoked->SetAccount(account->Name, state, false);
    }
    co_await AnswerToken(c, Server, AccountClaims(*account));
    co_return;
  }
  // The configured account's token carries no gen, iat, jti or role. The username is moved out
  // here, so this must stay after its last use by the throttle.
  json::Value::Object claims{{"exp", Now() + kTokenLifetimeSeconds}, {"sub", std::move(request.Username)}};
  co_await AnswerToken(c, Server, claims);
}

awaitable<void> AnswerToken(http::Context& c, const config::ServerConfig& server,
                            const json::Value::Object& claims) {
  static const json::Value::Object kHeader{{"alg", "HS256"}, {"typ", "JWT"}};
  std::optional<std::string_view> header_key = c.Header("X-JWT-SECRET");
  std::string_view key = header_key && !header_key->empty() ? *header_key : server.JWTSecret;
  // Signing refuses an empty key, so an unset secret issues no token.
  Result<std::string> token = auth::Sign(kHeader, claims, "HS256", key);
  if (!token.ok()) {
    co_await httpjson::RespondJSON(c, 500, "error", "could not sign token");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, "token", *token);
}

json::Value::Object AccountClaims(const db::Account& account) {
  Result<std::string> jti = auth::NewTokenID();
  if (!jti.ok()) throw http::Panic(jti.status());
  // One clock reading serves both claims, so exp minus iat is exactly kTokenLifetimeSeconds.
  int64_t now = Now();
  return json::Value::Object{{"exp", now + kTokenLifetimeSeconds}, {"gen", account.Generation},
                             {"iat", now},                          {"jti", std::move(*jti)},
                             {"role", account.Role},                {"sub", account.Name}};
}

}  // namespace tarvix::handler
