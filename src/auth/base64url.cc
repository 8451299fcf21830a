/*
 * Converts bytes to unpadded URL-safe Base64 text and back. Both directions append to the caller's
 * string without clearing it, so a caller that reuses a buffer must empty it first. The decoding
 * table is built at compile time from the encoding alphabet, which keeps the two in step.
 */
#include <array>
#include <cstdint>

#include "auth/token.h"

namespace tarvix::auth {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

// Six-bit value of each character; kInvalid outside the alphabet ("=" too).
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

void EncodeBase64URL(std::string_view bytes, std::string* out) {
  // Four characters per three bytes, rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out->reserve(out->size() + (bytes.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    char quad[4] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63],
                    kAlphabet[v & 63]};
    out->append(quad, 4);
  }
  // A short tail is filled with zero bits on the right and gets no "=": the single byte 0xFF
  // becomes "_w".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[v >> 12 & 63]);
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[v >> 12 & 63]);
    out->push_back(kAlphabet[v >> 6 & 63]);
  }
}

Status DecodeBase64URL(std::string_view text, std::string* out) {
  // One character alone carries six bits, less than a byte.
  if (text.size() % 4 == 1) return Status::Error("illegal base64url length");
  out->reserve(out->size() + text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    int8_t v = kValues[static_cast<unsigned char>(c)];
    // On this failure, out keeps the bytes of the groups already decoded.
    if (v == kInvalid) return Status::Error("illegal base64url character");
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out->push_back(static_cast<char>(bits >> 16));
      out->push_back(static_cast<char>(bits >> 8));
      out->push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // The unused low bits of a partial group are dropped whatever they hold.
  if (count == 2) {
    out->push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    // Three characters hold 18 bits: two whole bytes and two bits left over.
    out->push_back(static_cast<char>(bits >> 10));
    out->push_back(static_cast<char>(bits >> 2));
  }
  return Status::OK();
}

}  // namespace tarvix::auth
