// Tokens made with OpenSSL alone, independent of the server's own code, so
// tests can check the server's tokens byte for byte and hand it tokens of
// any shape.
#ifndef TARVIX_TESTUTIL_REFERENCE_TOKEN_H_
#define TARVIX_TESTUTIL_REFERENCE_TOKEN_H_

#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tarvix::testutil {

// base64url without padding.
std::string ReferenceBase64URL(std::string_view bytes);
std::string ReferenceHMAC(const EVP_MD* md, std::string_view key, std::string_view data);
// A token from two segments taken as they are, signed over their text.
std::string SignSegments(std::string_view header, std::string_view claims, const EVP_MD* md,
                         std::string_view key);
// A token whose header and claims are the given JSON texts.
std::string MakeToken(std::string_view header_json, std::string_view claims_json, const EVP_MD* md,
                      std::string_view key);

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_REFERENCE_TOKEN_H_
