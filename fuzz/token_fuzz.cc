// The bearer-token verifier on hostile tokens. Raw input is verified as it
// stands; it is also read as a header and a claims text (split at the first
// line feed) that are encoded and signed with the key, so that the fuzzer
// reaches the header and claims checks behind the signature. A token that
// verifies must name an HMAC algorithm, and must fail under another key or
// with its signature altered.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "fuzz/fuzz.h"
#include "json/json.h"
#include "util/base64.h"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";
// A fixed clock keeps runs reproducible: 2026-01-01T00:00:00Z.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

const EVP_MD* DigestNamedIn(std::string_view header) {
  auto value = tarvix::json::Parse(header);
  const tarvix::json::Value* alg = value.ok() ? value->find("alg") : nullptr;
  if (alg != nullptr && alg->is_string()) {
    if (alg->as_string() == "HS384") return EVP_sha384();
    if (alg->as_string() == "HS512") return EVP_sha512();
  }
  return EVP_sha256();
}

std::string SignedToken(std::string_view header, std::string_view claims) {
  std::string token;
  tarvix::util::EncodeBase64URL(header, &token);
  token.push_back('.');
  tarvix::util::EncodeBase64URL(claims, &token);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  FUZZ_CHECK(HMAC(DigestNamedIn(header), kKey.data(), static_cast<int>(kKey.size()),
                  reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac,
                  &mac_size) != nullptr);
  token.push_back('.');
  tarvix::util::EncodeBase64URL(std::string_view(reinterpret_cast<char*>(mac), mac_size), &token);
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tarvix::auth::Verify(input, kKey, kNow);

  std::string decoded;
  if (tarvix::util::DecodeBase64URL(input, &decoded).ok()) {
    std::string encoded;
    tarvix::util::EncodeBase64URL(decoded, &encoded);
    std::string again;
    FUZZ_CHECK(tarvix::util::DecodeBase64URL(encoded, &again).ok() && again == decoded);
  }

  size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  std::string token = SignedToken(input.substr(0, split), input.substr(split + 1));
  auto claims = tarvix::auth::Verify(token, kKey, kNow);
  if (!claims.ok()) return 0;

  auto header = tarvix::json::Parse(input.substr(0, split));
  FUZZ_CHECK(header.ok() && header->is_object());
  const tarvix::json::Value* alg = header->find("alg");
  FUZZ_CHECK(alg != nullptr && alg->is_string());
  FUZZ_CHECK(alg->as_string() == "HS256" || alg->as_string() == "HS384" ||
             alg->as_string() == "HS512");

  FUZZ_CHECK(!tarvix::auth::Verify(token, "another-key", kNow).ok());
  FUZZ_CHECK(!tarvix::auth::Verify(token, "", kNow).ok());
  std::string altered = token;
  size_t signature = altered.rfind('.') + 1;
  altered[signature] = altered[signature] == 'A' ? 'B' : 'A';
  FUZZ_CHECK(!tarvix::auth::Verify(altered, kKey, kNow).ok());
  return 0;
}
