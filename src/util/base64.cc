#include "util/base64.h"

#include <array>
#include <cstdint>

namespace tarvix::util {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Standard base64 differs in the last two characters only.
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kInvalid = -1;

// Six-bit value of each character; kInvalid outside the alphabet ("=" too).
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

// Appends the encoding of `bytes` in `alphabet`, with "=" up to a multiple
// of four characters when `pad` is set.
void Encode(std::string_view bytes, const char* alphabet, bool pad, std::string* out) {
  out->reserve(out->size() + (bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    char quad[4] = {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63],
                    alphabet[v & 63]};
    out->append(quad, 4);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out->push_back(alphabet[v >> 18]);
    out->push_back(alphabet[v >> 12 & 63]);
    if (pad) out->append("==");
  } else if (n - i == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out->push_back(alphabet[v >> 18]);
    out->push_back(alphabet[v >> 12 & 63]);
    out->push_back(alphabet[v >> 6 & 63]);
    if (pad) out->push_back('=');
  }
}

}  // namespace

void EncodeBase64(std::string_view bytes, std::string* out) { Encode(bytes, kStandardAlphabet, true, out); }

void EncodeBase64URL(std::string_view bytes, std::string* out) { Encode(bytes, kAlphabet, false, out); }

Status DecodeBase64URL(std::string_view text, std::string* out) {
  // One character alone carries six bits, less than a byte.
  size_t tail = text.size() % 4;
  if (tail == 1) return Status::InvalidArgument("illegal base64url length");
  size_t start = out->size();
  out->resize(start + text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out->data() + start;
  // Any character outside the alphabet turns `bad` negative.
  int bad = 0;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    bad |= a | b | c | d;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                 static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // The unused low bits of a partial group are dropped whatever they hold.
  if (tail >= 2) {
    int a = kValues[in[i]], b = kValues[in[i + 1]];
    int c = tail == 3 ? kValues[in[i + 2]] : 0;
    bad |= a | b | c;
    uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                 static_cast<uint32_t>(c) << 6;
    *o++ = static_cast<char>(v >> 16);
    if (tail == 3) *o++ = static_cast<char>(v >> 8);
  }
  if (bad < 0) {
    out->resize(start);
    return Status::InvalidArgument("illegal base64url character");
  }
  return Status::OK();
}

}  // namespace tarvix::util
