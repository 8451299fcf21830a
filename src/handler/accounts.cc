// The account routes, the password change, logout and the token exchange,
// and the refresh that keeps the revocations current.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/password.h"
#include "auth/revocations.h"
#include "auth/role.h"
#include "auth/token.h"
#include "db/accounts.h"
#include "handler/handler.h"
#include "handler/tokens.h"
#include "httpjson/httpjson.h"
#include "log/log.h"

namespace tarvix::handler {

namespace {

namespace asio = boost::asio;

// Counted in bytes, which equals characters here because ValidAccountName admits ASCII only. The
// texts kBadName and BadPassword spell these limits out again as digits, so a change to a limit
// needs a change there too.
constexpr size_t kMaxName = 64;
constexpr size_t kMinPassword = 12, kMaxPassword = 256;  // characters

// Whole seconds of the wall clock, rounded down. Being wall-clock time, two calls may go backwards
// when the clock is set.
int64_t Now() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

// Between kMinPassword and kMaxPassword code points of well-formed UTF-8,
// none of them a control character (C0, DEL, C1).
bool ValidPassword(std::string_view password) {
  // Counts code points, not bytes: the loop header adds one for each sequence, while `i` moves on
  // by the sequence's length.
  size_t characters = 0;
  for (size_t i = 0; i < password.size(); ++characters) {
    unsigned char lead = static_cast<unsigned char>(password[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte in the lead's place, such as
    // 0x80, gives 0 and is refused.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // Must come before the inner loop, which reads up to `length - 1` bytes further without a
    // bound check of its own.
    if (length == 0 || i + length > password.size()) return false;
    // The mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For 0xC3
    // 0xA9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(password[i + k]);
      if ((next >> 6) != 2) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. It refuses overlong
    // forms: 0xC0 0xAF decodes to 0x2F, below 0x80. The upper bound is needed as well, since four
    // bytes can carry values up to 0x1FFFFF.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    i += length;
  }
  // The bounds apply to characters, so an accepted password may be as long as 1024 bytes, 256
  // sequences of four.
  return characters >= kMinPassword && characters <= kMaxPassword;
}

constexpr std::string_view kBadName = "name must be 1 to 64 letters, digits, '.', '_', '-' or '@'";
constexpr std::string_view kBadRole = "role must be viewer, operator or admin";

// Returns a string of its own, so a caller that keeps only a string_view of it must hold the
// string in a variable for as long as the view is used.
std::string BadPassword(std::string_view field) {
  return std::string(field) + " must be 12 to 256 characters of UTF-8 without control characters";
}

// The body as a JSON object; nullopt when it is none, answered 400.
awaitable<std::optional<json::Value::Object>> BodyObject(http::Context& c) {
  Result<json::Value> body = json::Parse(c.body(), json::Trailing::kBlanksOnly);
  // A well-formed document that is no object, such as `[1]`, gets the same answer as malformed
  // text. After nullopt the caller must simply return, since a second answer would follow the
  // first.
  if (!body.ok() || !body->is_object()) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid json");
    co_return std::nullopt;
  }
  co_return std::move(body->as_object());
}

// Member `key` of `body` as a text: nullopt when absent; `*wrong` when of
// another type.
std::optional<std::string> Text(const json::Value::Object& body, std::string_view key, bool* wrong) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // A JSON null counts as another type, not as absent. The flag is only ever set here, never
  // cleared, so the caller has to start it at false.
  if (!it->second.is_string()) {
    *wrong = true;
    return std::nullopt;
  }
  return it->second.as_string();
}

// Gives a reference in every case, to a shared empty object when the request carries no claims, so
// callers can search it without a null check. Otherwise it refers into the claims that the context
// found, and must not be used after they are gone.
const json::Value::Object& ClaimsOf(const http::Context& c) {
  static const json::Value::Object kNone;
  const auth::Claims* claims = c.Find<auth::Claims>();
  return claims != nullptr && claims->object.is_object() ? claims->object.as_object() : kNone;
}

// The account that a database account's token names: its "sub" when it
// carries a generation.
std::optional<std::string> TokenAccount(const json::Value::Object& claims) {
  // Only the presence of "gen" is tested, not its type; RenewToken checks that it is a number
  // before comparing it.
  auto gen = claims.find(std::string_view("gen"));
  auto sub = claims.find(std::string_view("sub"));
  if (gen == claims.end() || sub == claims.end() || !sub->second.is_string()) return std::nullopt;
  return sub->second.as_string();
}

// Writes the account as clients see it: the password hash and the generation are left out. The one
// `time` buffer serves both timestamps, so the first must be written before the second is
// formatted.
void WriteAccount(json::Writer& w, const db::Account& account) {
  char time[db::kRFC3339Size];
  w.BeginObject();
  w.Key("created_at");
  w.String(std::string_view(time, db::FormatRFC3339(account.CreatedAt, time)));
  w.Key("disabled");
  w.Bool(account.Disabled);
  w.Key("name");
  w.String(account.Name);
  w.Key("role");
  w.String(account.Role);
  w.Key("updated_at");
  w.String(std::string_view(time, db::FormatRFC3339(account.UpdatedAt, time)));
  w.EndObject();
}

// The database's own message goes to the context's errors only; the client is sent the fixed text
// `answer`.
awaitable<void> DatabaseFailed(http::Context& c, const Status& status, std::string_view answer) {
  c.AddError(status.message());
  co_await httpjson::RespondJSON(c, 500, "error", answer);
}

// The account `name`; nothing once the request has been answered: 500 when
// the database failed, 404 when there is no such account (a name no account
// can have is never looked up).
awaitable<std::optional<db::Account>> AccountOrAnswer(http::Context& c, db::Pool& pool, std::string_view name) {
  // Starts as a success that holds no account, so that a name failing ValidAccountName falls
  // through to the 404 below without a query.
  Result<std::optional<db::Account>> account = std::optional<db::Account>();
  if (ValidAccountName(name)) account = co_await db::FindAccount(pool, name);
  if (!account.ok()) {
    co_await DatabaseFailed(c, account.status(), "failed to fetch account");
    co_return std::nullopt;
  }
  if (!*account) co_await httpjson::RespondJSON(c, 404, "error", "account not found");
  co_return std::move(*account);
}

}  // namespace

// The empty name needs its own test, as all_of is true of an empty range. The ranges are spelled
// out because the isalnum family depends on the locale.
bool ValidAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  return std::ranges::all_of(name, [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-' || ch == '@';
  });
}

// Checks the fields, hashes the password, inserts the row and reads it back. Whether the name is
// taken is decided by the insert itself, not by a lookup before it, which a concurrent request
// could outdate.
awaitable<void> Handler::CreateAccount(http::Context& c) const {
  std::optional<json::Value::Object> body = co_await BodyObject(c);
  if (!body) co_return;
  bool wrong_name = false, wrong_password = false, wrong_role = false;
  std::optional<std::string> name = Text(*body, "name", &wrong_name);
  std::optional<std::string> password = Text(*body, "password", &wrong_password);
  std::optional<std::string> role = Text(*body, "role", &wrong_role);
  std::string_view refusal;
  // `refusal` is only a view, so this text needs a name and a lifetime that reaches past the
  // answer below.
  std::string password_refusal = BadPassword("password");
  // All three fields are required, so an absent one and one of the wrong type both arrive as
  // nullopt and get the same refusal. The first failing field decides the text.
  if (!name || !ValidAccountName(*name)) {
    refusal = kBadName;
  } else if (!password || !ValidPassword(*password)) {
    refusal = password_refusal;
  } else if (!role || !auth::ParseRole(*role)) {
    refusal = kBadRole;
  }
  if (!refusal.empty()) {
    co_await httpjson::RespondJSON(c, 400, "error", refusal);
    co_return;
  }
  // The configured administrator has no row that would make the insert fail, so its name is
  // refused here. An empty AdminUsername matches nothing, since `name` has passed
  // ValidAccountName.
  if (*name == Server.AdminUsername) {
    co_await httpjson::RespondJSON(c, 409, "error", "account already exists");
    co_return;
  }
  // Done after every check that needs no database, so that a refused request costs no hash.
  Result<std::string> hash = co_await Hasher->Hash(std::move(*password));
  if (!hash.ok()) throw http::Panic(hash.status());
  db::Account account;
  account.Name = *name;
  account.PasswordHash = std::move(*hash);
  account.Role = *role;
  if (Status s = co_await db::InsertAccount(*DB, account); !s.ok()) {
    if (s.IsAlreadyExists()) {
      co_await httpjson::RespondJSON(c, 409, "error", "account already exists");
    } else {
      co_await DatabaseFailed(c, s, "failed to create account");
    }
    co_return;
  }
  // Read back for the values not set above: the generation and the two times.
  Result<std::optional<db::Account>> made = co_await db::FindAccount(*DB, *name);
  // The row is already stored, so a failed read must not turn the answer into an error; the client
  // gets 201 with the name alone.
  if (!made.ok() || !*made) {
    co_await httpjson::RespondJSON(c, 201, "name", *name);
    co_return;
  }
  auth::AccountState state{(*made)->Generation, (*made)->Disabled};
  if (Revoked != nullptr) Revoked->SetAccount((*made)->Name, state, false);
  co_await httpjson::RespondJSON(c, 201, [&](json::Writer& w) {
    WriteAccount(w, **made);
    return Status::OK();
  });
}

// The whole list is read before the answer begins, so a database failure can still be answered
// with 500.
awaitable<void> Handler::GetAccounts(http::Context& c) const {
  Result<std::vector<db::Account>> accounts = co_await db::ListAccounts(*DB);
  if (!accounts.ok()) {
    co_await DatabaseFailed(c, accounts.status(), "failed to fetch accounts");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("accounts");
    w.BeginArray();
    for (const db::Account& account : *accounts) WriteAccount(w, account);
    w.EndArray();
    w.EndObject();
    return Status::OK();
  });
}

awaitable<void> Handler::GetAccount(http::Context& c) const {
  std::optional<db::Account> account = co_await AccountOrAnswer(c, *DB, c.Param("name"));
  if (!account) co_return;
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    WriteAccount(w, *account);
    return Status::OK();
  });
}

awaitable<void> Handler::UpdateAccount(http::Context& c) const {
  // A copy of its own, as the name is needed again after several suspensions.
  std::string name(c.Param("name"));
  std::optional<json::Value::Object> body = co_await BodyObject(c);
  if (!body) co_return;
  bool wrong_password = false, wrong_role = false;
  std::optional<std::string> password = Text(*body, "password", &wrong_password);
  std::optional<std::string> role = Text(*body, "role", &wrong_role);
  std::optional<bool> disabled;
  bool wrong_disabled = false;
  // Kept as an optional so that `"disabled": false`, a request to enable the account, differs from
  // a body without the member.
  if (auto it = body->find(std::string_view("disabled")); it != body->end()) {
    if (it->second.is_bool()) {
      disabled = it->second.as_bool();
    } else {
      wrong_disabled = true;
    }
  }
  std::string password_refusal = BadPassword("password");
  std::string_view refusal;
  // The fields are optional here, so the flags are needed to tell a wrong type from absence:
  // `{"role": 5}` leaves `role` empty, and without `wrong_role` it would be answered "no fields to
  // update".
  if (wrong_role || (role && !auth::ParseRole(*role))) {
    refusal = kBadRole;
  } else if (wrong_password || (password && !ValidPassword(*password))) {
    refusal = password_refusal;
  } else if (wrong_disabled) {
    refusal = "disabled must be true or false";
  } else if (!role && !password && !disabled) {
    refusal = "no fields to update";
  }
  if (!refusal.empty()) {
    co_await httpjson::RespondJSON(c, 400, "error", refusal);
    co_return;
  }
  // Tested after the body, so a bad body is answered 400 even under a name that no account can
  // have, and before the hash is computed.
  if (!ValidAccountName(name)) {
    co_await httpjson::RespondJSON(c, 404, "error", "account not found");
    co_return;
  }
  db::AccountChanges changes;
  changes.Role = role;
  changes.Disabled = disabled;
  if (password) {
    Result<std::string> hash = co_await Hasher->Hash(std::move(*password));
    if (!hash.ok()) throw http::Panic(hash.status());
    changes.PasswordHash = std::move(*hash);
  }
  // Without the configured account an enabled admin must remain, or nobody
  // could manage the accounts any more.
  bool configured = !Server.AdminUsername.empty() && !Server.AdminPassword.empty();
  // Judged from the request alone: a change to "viewer" sets it even when the account is no admin.
  // The rule itself is left to UpdateAccount through `keep_admin`, as a separate check here could
  // be outdated by another request.
  bool removes_admin = (role && *role != "admin") || (disabled && *disabled);
  bool keep_admin = !configured && removes_admin;
  Result<uint64_t> changed = co_await db::UpdateAccount(*DB, name, changes, keep_admin);
  if (!changed.ok()) {
    co_await DatabaseFailed(c, changed.status(), "failed to update account");
    co_return;
  }
  // A count of 0 does not tell a missing account from unchanged values; reading the row does, and
  // answers 404 when it is missing.
  std::optional<db::Account> account = co_await AccountOrAnswer(c, *DB, name);
  if (!account) co_return;
  const db::Account& now = *account;
  // No row changed: the same values, or the change was kept from the last
  // enabled admin.
  if (*changed == 0 && keep_admin && now.Role == "admin" && !now.Disabled) {
    // With `{"role": "viewer"}` sent for the last enabled admin, no row changes and the row read
    // back is still an enabled admin, which leads here. Sent for an account that is a viewer
    // already, the count is 0 too, but its role is not "admin", so it gets 200.
    co_await httpjson::RespondJSON(c, 409, "error", "the last enabled admin cannot be demoted or disabled");
    co_return;
  }
  auth::AccountState state{now.Generation, now.Disabled};
  // Taken from the row just read, so it carries the generation as it stands after the update.
  if (Revoked != nullptr) Revoked->SetAccount(now.Name, state, false);
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    WriteAccount(w, now);
    return Status::OK();
  });
}

awaitable<void> Handler::DeleteAccount(http::Context& c) const {
  std::string name(c.Param("name"));
  if (!ValidAccountName(name)) {
    co_await httpjson::RespondJSON(c, 404, "error", "account not found");
    co_return;
  }
  // Both the name and the password must be set for the configured account to count; with either
  // one empty, the last enabled admin in the database is protected.
  bool configured = !Server.AdminUsername.empty() && !Server.AdminPassword.empty();
  Result<uint64_t> deleted = co_await db::DeleteAccount(*DB, name, !configured);
  if (!deleted.ok()) {
    co_await DatabaseFailed(c, deleted.status(), "failed to delete account");
    co_return;
  }
  // Nothing deleted has two causes, told apart by a second read: no such row gives 404, and a row
  // still there was kept as the last enabled admin.
  if (*deleted == 0) {
    Result<std::optional<db::Account>> account = co_await db::FindAccount(*DB, name);
    if (!account.ok()) {
      co_await DatabaseFailed(c, account.status(), "failed to fetch account");
    } else if (!*account) {
      co_await httpjson::RespondJSON(c, 404, "error", "account not found");
    } else {
      co_await httpjson::RespondJSON(c, 409, "error", "the last enabled admin cannot be deleted");
    }
    co_return;
  }
  // No row is left to take a state from, so a default one goes with the flag true; the paths that
  // create or change an account pass false.
  if (Revoked != nullptr) Revoked->SetAccount(name, auth::AccountState(), true);
  co_await httpjson::RespondJSON(c, 200, "message", "account deleted");
}

// The account comes from the token's claims, never from the path or the body, so a caller can
// change only its own password. The old password is verified before the new one is hashed.
awaitable<void> Handler::ChangePassword(http::Context& c) const {
  std::optional<std::string> name = TokenAccount(ClaimsOf(c));
  if (!name) {
    co_await httpjson::RespondJSON(c, 400, "error",
                                   "only a database account changes its password here");
    co_return;
  }
  std::optional<json::Value::Object> body = co_await BodyObject(c);
  if (!body) co_return;
  bool wrong = false;
  std::optional<std::string> old_password = Text(*body, "old_password", &wrong);
  std::optional<std::string> new_password = Text(*body, "new_password", &wrong);
  if (!old_password) {
    co_await httpjson::RespondJSON(c, 400, "error", "old_password must be a text");
    co_return;
  }
  if (!new_password || !ValidPassword(*new_password)) {
    co_await httpjson::RespondJSON(c, 400, "error", BadPassword("new_password"));
    co_return;
  }
  Result<std::optional<db::Account>> account = co_await db::FindAccount(*DB, *name);
  if (!account.ok()) {
    co_await DatabaseFailed(c, account.status(), "failed to fetch account");
    co_return;
  }
  // An account deleted or disabled since the token was issued has no hash taken from it. Verify is
  // called all the same, and no separate answer tells that case apart. The test of `*account` must
  // come first, as the rest dereferences it.
  std::string hash = *account && !(*account)->Disabled ? (*account)->PasswordHash : std::string();
  if (!co_await Hasher->Verify(std::move(hash), std::move(*old_password))) {
    co_await httpjson::RespondJSON(c, 400, "error", "old_password is wrong");
    co_return;
  }
  Result<std::string> new_hash = co_await Hasher->Hash(std::move(*new_password));
  if (!new_hash.ok()) throw http::Panic(new_hash.status());
  db::AccountChanges changes;
  changes.PasswordHash = std::move(*new_hash);
  // The last-admin guard is off: a change of password alone takes neither the role nor the enabled
  // state away.
  Result<uint64_t> changed = co_await db::UpdateAccount(*DB, *name, changes, false);
  // The earlier copy holds the old generation, and the token answered below must be built from the
  // new one.
  if (changed.ok()) account = co_await db::FindAccount(*DB, *name);
  if (!changed.ok() || !account.ok() || !*account) {
    co_await DatabaseFailed(c, changed.ok() ? account.status() : changed.status(),
                            "failed to update account");
    co_return;
  }
  // The change took this token back with the others: the answer carries its
  // successor.
  auth::AccountState state{(*account)->Generation, (*account)->Disabled};
  // Set before the token is answered, so that the client's next request, made with that token,
  // finds the new generation here.
  if (Revoked != nullptr) Revoked->SetAccount(*name, state, false);
  co_await AnswerToken(c, Server, AccountClaims(**account));
}

// Takes back the single token that made the request, by its jti. Unlike RenewToken it asks for no
// "gen", so tokens of the configured account can be logged out too if they carry a jti.
awaitable<void> Handler::Logout(http::Context& c) const {
  const json::Value::Object& claims = ClaimsOf(c);
  auto jti = claims.find(std::string_view("jti"));
  if (jti == claims.end() || !jti->second.is_string() || jti->second.as_string().empty() ||
      jti->second.as_string().size() > 64) {
    co_await httpjson::RespondJSON(c, 400, "error",
                                   "this token has no jti and cannot be logged out: it is valid until it expires");
    co_return;
  }
  // A token that never expires stays taken back for good.
  int64_t exp = INT64_MAX;
  // The upper bound lies just below 2^63, about 9.223e18, so the cast cannot overflow, which would
  // be undefined behaviour. An "exp" that is no number, zero, negative or beyond the bound leaves
  // INT64_MAX in place; a fraction is cut off.
  if (auto it = claims.find(std::string_view("exp")); it != claims.end() && it->second.is_number() &&
                                                       it->second.as_number() > 0 &&
                                                       it->second.as_number() < 9.2e18) {
    exp = static_cast<int64_t>(it->second.as_number());
  }
  if (Status s = co_await db::RevokeToken(*DB, jti->second.as_string(), exp); !s.ok()) {
    co_await DatabaseFailed(c, s, "failed to log out");
    co_return;
  }
  // Only after the row is stored: when the write fails, the client is told so and the token is not
  // marked here either.
  if (Revoked != nullptr) Revoked->LoggedOut(jti->second.as_string(), exp);
  co_await httpjson::RespondJSON(c, 200, "message", "logged out");
}

// Issues a new token from the account's present row, read from the database rather than from the
// revocations kept in memory.
awaitable<void> Handler::RenewToken(http::Context& c) const {
  const json::Value::Object& claims = ClaimsOf(c);
  std::optional<std::string> name = TokenAccount(claims);
  if (!name) {
    co_await httpjson::RespondJSON(c, 400, "error",
                                   "only a database account's token is renewed; log in again instead");
    co_return;
  }
  Result<std::optional<db::Account>> account = co_await db::FindAccount(*DB, *name);
  if (!account.ok()) {
    co_await DatabaseFailed(c, account.status(), "failed to fetch account");
    co_return;
  }
  // Dereferenced without a test against end() because TokenAccount gave a name, which it does only
  // when "gen" is present.
  const json::Value& gen = claims.find(std::string_view("gen"))->second;
  // A token of generation 3 is refused once the account is at 4. JSON numbers are doubles here, so
  // the comparison is exact for generations up to 2^53.
  if (!*account || (*account)->Disabled || !gen.is_number() ||
      gen.as_number() != static_cast<double>((*account)->Generation)) {
    co_await httpjson::RespondJSON(c, 401, "error", "invalid token");
    co_return;
  }
  co_await AnswerToken(c, Server, AccountClaims(**account));
}

// One round: the account states first, then the logged-out tokens. A failed first read changes
// nothing; a failed second one leaves the new account states in place and `last_seq_` where it
// was, so the next round asks for the same rows.
awaitable<Status> AccountRefresh::Refresh() {
  int64_t now = Now();
  Result<std::vector<db::AccountGeneration>> generations = co_await db::ReadGenerations(pool_);
  if (!generations.ok()) co_return generations.status();
  std::unordered_map<std::string, auth::AccountState> accounts;
  for (db::AccountGeneration& g : *generations) {
    accounts.emplace(std::move(g.Name), auth::AccountState{g.Generation, g.Disabled});
  }
  // A second before the read began: the issuing instance's clock may run a
  // little ahead of this one's.
  revocations_.SetAccounts(std::move(accounts), now - 1);
  // Rows are read again a little way back: a logout given its sequence
  // number just before another one may commit just after it.
  Result<std::vector<db::RevokedToken>> revoked =
      co_await db::ReadRevoked(pool_, std::max<int64_t>(0, last_seq_ - 100), now);
  if (!revoked.ok()) co_return revoked.status();
  std::vector<std::pair<std::string, int64_t>> tokens;
  for (db::RevokedToken& token : *revoked) {
    // Moves forward only. At 250 the next read asks from 150, and a row numbered 180 met again
    // leaves it at 250; below 100 the read asks from 0.
    last_seq_ = std::max(last_seq_, token.Seq);
    tokens.emplace_back(std::move(token.Jti), token.Exp);
  }
  // Because of the overlap, the same tokens are handed over round after round, so LoggedOut has to
  // accept repeats.
  revocations_.LoggedOut(tokens);
  revocations_.Forget(now);
  // The expired rows go now and then; any instance may drop them.
  if (++ticks_ % 60 == 0) co_return co_await db::PurgeRevoked(pool_, now);
  // The usual end of a round. Rounds that failed earlier do not advance `ticks_`, so the purge
  // comes on every sixtieth round that got past both reads, and its status is then the round's
  // own.
  co_return Status::OK();
}

// Refreshes at once, then about a second after each round ends, so rounds never overlap. `failing`
// limits the log to changes: failure, failure, success prints one warning and one recovery line,
// and a first success prints nothing.
awaitable<void> AccountRefresh::Loop() {
  bool failing = false;
  while (!stopping_.load()) {
    Status s = co_await Refresh();
    if (!s.ok() && !failing) {
      log::Print("warning: cannot refresh the accounts from the database, the state last seen stays: " +
                 log::Escape(s.message()));
    } else if (s.ok() && failing) {
      log::Print("accounts refreshed from the database again");
    }
    failing = !s.ok();
    // Stop may have come during the refresh, when its cancel found no wait to end; without this
    // test the loop would sleep one more second first.
    if (stopping_.load()) break;
    timer_->expires_after(std::chrono::seconds(1));
    // as_tuple delivers a cancelled wait as an error code instead of an exception, so the loop
    // goes back to its condition and ends normally.
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The timer must exist before the coroutine is spawned, because Loop dereferences it. To be called
// once; the object has to stay alive until Stop returns, as Loop runs on `this`.
void AccountRefresh::Start(const asio::any_io_executor& executor) {
  timer_.emplace(executor);
  done_ = asio::co_spawn(executor, Loop(), asio::use_future);
}

// Blocks until Loop has ended, including a refresh under way. The executor must therefore still be
// running, and the caller must not be the only thread that runs it. Without a Start before it,
// there is nothing to wait for.
void AccountRefresh::Stop() {
  if (!timer_) return;
  // Posted, because a timer must not be used from two threads at once and Loop may be using it.
  // The flag is set before the cancel, so that the woken loop sees it.
  asio::post(timer_->get_executor(), [this] {
    stopping_.store(true);
    timer_->cancel();
  });
  // wait() rather than get(): an exception that ended Loop stays in the future and is not thrown
  // at the caller.
  done_.wait();
}

}  // namespace tarvix::handler
