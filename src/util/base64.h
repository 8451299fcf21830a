// Base64 (RFC 4648): the standard form with padding, as HTTP's Basic
// credentials use it, and the URL-safe form without padding of the tokens'
// segments. Pure functions, safe from any thread.
#ifndef TARVIX_UTIL_BASE64_H_
#define TARVIX_UTIL_BASE64_H_

#include <string>
#include <string_view>

#include "util/status.h"

namespace tarvix::util {

// Appends the base64 form of `bytes` (RFC 4648 section 4, with padding).
void EncodeBase64(std::string_view bytes, std::string* out);

// Appends the base64url form of `bytes` (RFC 4648 section 5, no padding).
void EncodeBase64URL(std::string_view bytes, std::string* out);

// Appends the bytes that the base64url `text` encodes. Refuses "=",
// characters outside the alphabet and lengths that no encoding has; unused
// low bits of the last character may be set.
Status DecodeBase64URL(std::string_view text, std::string* out);

}  // namespace tarvix::util

#endif  // TARVIX_UTIL_BASE64_H_
