// Inside the json module: the syntax check and the string decoding shared by
// Parse and DecodeRecord. Both readers check the whole first value before
// they decode it, so their decoding steps work on text known to be valid.
//
// Thread safety: pure functions, safe from any thread.
#ifndef TARVIX_JSON_READER_H_
#define TARVIX_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/status.h"

namespace tarvix::json {

inline constexpr size_t kMaxDepth = 1000;

inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves *i past the blanks at text[*i].
inline void SkipBlanks(std::string_view text, size_t* i) {
  while (*i < text.size() && IsBlank(text[*i])) ++*i;
}

// Checks the first value of `text` after leading blanks and what follows it.
// On success *begin is the offset of the value's first byte.
Status CheckFirstValue(std::string_view text, Trailing trailing, size_t* begin);

// Checks the one value that starts at *pos (a non-blank byte) and moves *pos
// past it.
Status CheckValue(std::string_view text, size_t* pos);

// Appends the decoded content of the checked string literal whose opening
// quote is at *pos, and moves *pos past its closing quote. Bytes that are not
// UTF-8 and unpaired surrogate escapes become U+FFFD.
void DecodeString(std::string_view text, size_t* pos, std::string* out);

// The end of the checked number literal that starts at `pos`.
inline size_t NumberEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      break;
    }
    ++pos;
  }
  return pos;
}

}  // namespace tarvix::json

#endif  // TARVIX_JSON_READER_H_
