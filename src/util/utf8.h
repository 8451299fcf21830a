// UTF-8 helpers shared by the JSON writer and the log escaper.
//
// Thread safety: pure functions, safe from any thread.
#ifndef TARVIX_UTIL_UTF8_H_
#define TARVIX_UTIL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tarvix::utf8 {

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// above U+10FFFF included).
inline size_t SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    unsigned char ck = static_cast<unsigned char>(s[i + k]);
    if (ck < 0x80 || ck > 0xBF) return 0;
  }
  return len;
}

}  // namespace tarvix::utf8

#endif  // TARVIX_UTIL_UTF8_H_
