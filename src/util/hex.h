// Hexadecimal digits, both ways: the one table of them for the escapes and
// encodings that write them, and the one reader of a digit. Constants and
// pure functions only, safe from any thread.
#ifndef TARVIX_UTIL_HEX_H_
#define TARVIX_UTIL_HEX_H_

namespace tarvix::util {

// The digit of each value 0 to 15: kHexDigits[byte >> 4], kHexDigits[byte & 15].
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The same in capitals, as percent-encoding writes them (RFC 3986 2.1).
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of the hex digit `c` of either case, -1 when `c` is none.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarvix::util

#endif  // TARVIX_UTIL_HEX_H_
