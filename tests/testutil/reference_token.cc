/*
 * Tokens are built from the bottom up: base64url text, an HMAC over two such segments, and the
 * three parts joined by dots. SignSegments does not check its segments, so malformed ones get a
 * correct signature too.
 */
#include "testutil/reference_token.h"

#include <openssl/hmac.h>

namespace tarvix::testutil {

std::string ReferenceBase64URL(std::string_view bytes) {
  // Every 3 bytes started take 4 characters, and OpenSSL adds a NUL: 4 bytes need 8 + 1 = 9. The
  // returned length leaves out the NUL, which the resize below cuts off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string ReferenceHMAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The digest is raw bytes and may contain zeros, so its length is passed explicitly.
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string SignSegments(std::string_view header, std::string_view claims, const EVP_MD* md,
                         std::string_view key) {
  // The signature covers the encoded text with the dot between the segments, not the decoded JSON.
  std::string signed_part = std::string(header) + "." + std::string(claims);
  return signed_part + "." + ReferenceBase64URL(ReferenceHMAC(md, key, signed_part));
}

std::string MakeToken(std::string_view header_json, std::string_view claims_json, const EVP_MD* md,
                      std::string_view key) {
  return SignSegments(ReferenceBase64URL(header_json), ReferenceBase64URL(claims_json), md, key);
}

}  // namespace tarvix::testutil
