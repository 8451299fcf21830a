// Bearer tokens: JSON Web Tokens in compact form, signed with HMAC
// (HS256, HS384, HS512).
//
//   Sign: header and claims written as compact JSON with sorted keys,
//     base64url without padding, and the HMAC of the first two segments.
//   Verify: the reverse, refusing anything malformed, any algorithm outside
//     the HMAC family, a wrong signature (compared in constant time) and a
//     token outside its exp/nbf window. Gives every claim of the token.
// An empty key signs and verifies nothing, so an unset secret never opens a
// door. Refusal messages are for tests and diagnostics, never for callers.
//
// Thread safety: every function is pure (Verify reads the clock when no time
// is given; each thread keeps the last token it found signed, so that the
// same token again costs no signature) and safe from any thread; results are
// returned by value and belong to the caller.
#ifndef TARVIX_AUTH_TOKEN_H_
#define TARVIX_AUTH_TOKEN_H_

#include <chrono>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/status.h"

namespace tarvix::auth {

// The claims of a verified token as the bearer check hands them on to the
// handlers: an object from claim name to decoded value, every claim kept.
struct Claims {
  json::Value object;
};

// The token for `claims` under `header`, whose "alg" must name `algorithm`
// (HS256, HS384 or HS512). `key` is used as raw bytes and must not be empty.
Result<std::string> Sign(const json::Value::Object& header, const json::Value::Object& claims,
                         std::string_view algorithm, std::string_view key);

// The claims of `token` if it is signed with `key` under an HMAC algorithm and
// valid at `now`: exp (when present and not 0) after the current second, nbf
// (likewise) at or before it; a claims segment of null gives no claims.
Result<json::Value::Object> Verify(std::string_view token, std::string_view key,
                                   std::chrono::system_clock::time_point now);
inline Result<json::Value::Object> Verify(std::string_view token, std::string_view key) {
  return Verify(token, key, std::chrono::system_clock::now());
}

// A fresh token id for the "jti" claim: 32 hexadecimal digits of 16 random
// bytes from the operating system. Fails when it has no randomness to give.
Result<std::string> NewTokenID();

// Whether a and b hold the same bytes, in a time that depends on their
// lengths only, not on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarvix::auth

#endif  // TARVIX_AUTH_TOKEN_H_
