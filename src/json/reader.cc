/*
 * Checks JSON text in one pass and decodes its strings in another. Checker walks a value by the
 * grammar, building nothing, and leaves its position just past the value or where it gave up.
 * CheckValue exposes that walk, and CheckFirstValue adds the rules for leading blanks and trailing
 * text. DecodeString relies on the walk: it tests neither the end of the text nor the form of an
 * escape's digits, so it must run only on strings that have passed the check.
 */
#include "json/reader.h"

#include <array>
#include <cstdint>

#include "util/hex.h"
#include "util/utf8.h"

namespace tarvix::json {

namespace {

using util::kHexDigits;
using util::HexValue;

// The character at text[i] as syntax messages show it: in single quotes,
// controls and stray bytes escaped, a UTF-8 character as its text.
std::string QuoteChar(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // The controls without a short escape, and DEL, appear in hex: byte 0x01 is shown as '\x01'.
  if (c < 0x20 || c == 0x7f) return {'\'', '\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15], '\''};
  if (c < 0x80) return {'\'', static_cast<char>(c), '\''};
  // Length 0 means that no valid UTF-8 sequence starts here; copying the byte as it is would make
  // the message itself invalid UTF-8.
  size_t len = utf8::SequenceLength(text, i);
  if (len == 0) return {'\'', '\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15], '\''};
  std::string quoted = "'";
  quoted.append(text.substr(i, len));
  quoted.push_back('\'');
  return quoted;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks one value without recursion; the open arrays and objects are kept as
// bits (1 for an object).
class Checker {
 public:
  Checker(std::string_view text, size_t pos) : s_(text), i_(pos) {}

  Status Run();
  size_t pos() const { return i_; }

 private:
  // Quotes the character at i_, so callers must rule out the end of the text first.
  Status Invalid(const char* where) const {
    return Status::InvalidArgument("invalid character " + QuoteChar(s_, i_) + " " + where);
  }
  static Status UnexpectedEOF() { return Status::InvalidArgument("unexpected EOF"); }
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipBlanks() { json::SkipBlanks(s_, &i_); }
  // Level depth_ has its bit in word depth_ / 64, so level 64 is bit 0 of word 1. Closing a level
  // only lowers depth_ and leaves its bit behind, which is why an array must clear it: in "[{},["
  // the second inner bracket reuses the bit the object had set.
  bool Push(bool object) {
    if (depth_ == kMaxDepth) return false;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    if (object) {
      open_[depth_ / 64] |= bit;
    } else {
      open_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }
  // Needs at least one open level; at depth 0 the subtraction would wrap around. Run returns as
  // soon as the outermost value is complete, before it could ask.
  bool InObject() const {
    size_t top = depth_ - 1;
    return (open_[top / 64] >> (top % 64)) & 1;
  }
  Status String();
  Status Number();
  Status Literal(std::string_view word);

  std::string_view s_;
  size_t i_;
  size_t depth_ = 0;
  // Rounded up to whole words: a limit of 1000 levels takes 16.
  std::array<uint64_t, (kMaxDepth + 63) / 64> open_{};
};

// A state machine over what may come next. For {"a":[1]} it opens the object, reads the key and
// colon, opens the array, reads 1, then closes both levels while staying in kAfterValue, and
// returns when depth_ reaches 0.
Status Checker::Run() {
  enum class Next { kValue, kKey, kAfterValue };
  Next next = Next::kValue;
  for (;;) {
    SkipBlanks();
    if (AtEnd()) return UnexpectedEOF();
    char c = s_[i_];
    Status status;
    switch (next) {
      case Next::kValue:
        if (c == '{' || c == '[') {
          if (!Push(c == '{')) return Status::InvalidArgument("exceeded max depth");
          ++i_;
          SkipBlanks();
          if (AtEnd()) return UnexpectedEOF();
          // An empty array or object is accepted only here, directly after its opening bracket.
          // After a comma the next state demands a key or a value, so "[1,]" fails at the closing
          // bracket.
          if (s_[i_] == (c == '{' ? '}' : ']')) {
            --depth_;
            ++i_;
            next = Next::kAfterValue;
          } else {
            next = c == '{' ? Next::kKey : Next::kValue;
          }
          break;
        }
        if (c == '"') {
          status = String();
        } else if (c == '-' || IsDigit(c)) {
          status = Number();
        } else if (c == 't') {
          status = Literal("true");
        } else if (c == 'f') {
          status = Literal("false");
        } else if (c == 'n') {
          status = Literal("null");
        } else {
          return Invalid("looking for beginning of value");
        }
        if (!status.ok()) return status;
        next = Next::kAfterValue;
        break;
      case Next::kKey:
        if (c != '"') return Invalid("looking for beginning of object key string");
        if (Status s = String(); !s.ok()) return s;
        SkipBlanks();
        if (AtEnd()) return UnexpectedEOF();
        if (s_[i_] != ':') return Invalid("after object key");
        ++i_;
        next = Next::kValue;
        break;
      case Next::kAfterValue:
        // A closing bracket leaves next at kAfterValue, because the container just closed is
        // itself a finished value of the level around it.
        if (InObject()) {
          if (c == ',') {
            next = Next::kKey;
          } else if (c == '}') {
            --depth_;
          } else {
            return Invalid("after object key:value pair");
          }
        } else {
          if (c == ',') {
            next = Next::kValue;
          } else if (c == ']') {
            --depth_;
          } else {
            return Invalid("after array element");
          }
        }
        ++i_;
        break;
    }
    // A number ends only where something else begins, so a finished value at
    // the top must not look at the blanks or text after it.
    if (next == Next::kAfterValue && depth_ == 0) return Status::OK();
  }
}

// Finds the closing quote and checks the escapes. Bytes from 0x80 up pass unexamined, even when
// they are not valid UTF-8; DecodeString replaces those.
Status Checker::String() {
  ++i_;  // opening quote
  while (i_ < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return Status::OK();
    }
    if (c < 0x20) return Invalid("in string literal");
    if (c != '\\') {
      ++i_;
      continue;
    }
    // The break leaves the while loop, so a text ending in a backslash is reported as an
    // unexpected EOF.
    if (++i_ >= s_.size()) break;
    switch (s_[i_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++i_;
        break;
      case 'u':
        ++i_;
        // Any four hex digits will do, including half of a surrogate pair; pairing is settled when
        // the string is decoded.
        for (int k = 0; k < 4; ++k, ++i_) {
          if (AtEnd()) return UnexpectedEOF();
          if (!IsHex(s_[i_])) return Invalid("in \\u hexadecimal character escape");
        }
        break;
      default:
        return Invalid("in string escape code");
    }
  }
  return UnexpectedEOF();
}

Status Checker::Number() {
  if (s_[i_] == '-') {
    if (++i_ >= s_.size()) return UnexpectedEOF();
    if (!IsDigit(s_[i_])) return Invalid("in numeric literal");
  }
  // A leading zero ends the integer part. In "[01]" the number is 0 and Run then rejects the 1
  // after an array element; at the top level the 1 counts as trailing text.
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    if (++i_ >= s_.size()) return UnexpectedEOF();
    if (!IsDigit(s_[i_])) return Invalid("after decimal point in numeric literal");
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    if (++i_ >= s_.size()) return UnexpectedEOF();
    if (s_[i_] == '+' || s_[i_] == '-') {
      if (++i_ >= s_.size()) return UnexpectedEOF();
    }
    if (!IsDigit(s_[i_])) return Invalid("in exponent of numeric literal");
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
  }
  return Status::OK();
}

// For "nulx" the message names 'x' and says that 'l' was expected, while "nul" at the end of the
// text is an unexpected EOF.
Status Checker::Literal(std::string_view word) {
  ++i_;  // first letter, already matched
  for (size_t k = 1; k < word.size(); ++k, ++i_) {
    if (AtEnd()) return UnexpectedEOF();
    if (s_[i_] != word[k]) {
      std::string where = "in literal ";
      where.append(word);
      where.append(" (expecting '");
      where.push_back(word[k]);
      where.append("')");
      return Invalid(where.c_str());
    }
  }
  return Status::OK();
}

// The caller guarantees four hex digits at i. Each shifts the earlier ones up by four bits, so
// "00e9" gives 0xE9.
uint32_t ReadHex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 4 | HexValue(s[i + k]);
  return v;
}

// Picks the shortest form: 0x20AC takes three bytes, E2 82 AC. Surrogates are not refused here, so
// callers must replace them beforehand.
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u < 0xDC00; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u < 0xE000; }

}  // namespace

// *pos moves on failure too, to the place where the check stopped.
Status CheckValue(std::string_view text, size_t* pos) {
  Checker checker(text, *pos);
  Status status = checker.Run();
  *pos = checker.pos();
  return status;
}

// With kIgnore, "1 x" passes; with kBlanksOnly it fails at the x. *begin is set once a non-blank
// is found, even if the value then proves malformed, and stays untouched for a blank text.
Status CheckFirstValue(std::string_view text, Trailing trailing, size_t* begin) {
  size_t i = 0;
  SkipBlanks(text, &i);
  if (i == text.size()) return Status::InvalidArgument("EOF");
  *begin = i;
  if (Status s = CheckValue(text, &i); !s.ok()) return s;
  if (trailing == Trailing::kBlanksOnly) {
    SkipBlanks(text, &i);
    if (i < text.size()) {
      return Status::InvalidArgument("invalid character " + QuoteChar(text, i) + " after top-level value");
    }
  }
  return Status::OK();
}

// *pos must be at the opening quote and ends up past the closing one. The text is appended to
// *out, which is not cleared. Plain stretches are copied in one piece, from run up to the next
// escape, invalid byte or closing quote.
void DecodeString(std::string_view s, size_t* pos, std::string* out) {
  size_t i = *pos + 1;
  size_t run = i;  // start of the bytes not yet appended
  for (;;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') break;
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8::SequenceLength(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      out->append(s.substr(run, i - run));
      AppendUTF8(out, kReplacement);
      // Skips a single byte, so two stray bytes in a row give two replacement characters.
      run = ++i;
      continue;
    }
    out->append(s.substr(run, i - run));
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t u = ReadHex4(s, i);
        i += 4;
        if (IsHighSurrogate(u) && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' &&
            IsHex(s[i + 2]) && IsHex(s[i + 3]) && IsHex(s[i + 4]) && IsHex(s[i + 5])) {
          uint32_t low = ReadHex4(s, i + 2);
          if (IsLowSurrogate(low)) {
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A surrogate left here is unpaired; the escape after it, if any,
        // is read on its own.
        if (IsHighSurrogate(u) || IsLowSurrogate(u)) u = kReplacement;
        AppendUTF8(out, u);
        break;
      }
      default: out->push_back(e); break;  // the quote, backslash and solidus
    }
    run = i;
  }
  out->append(s.substr(run, i - run));
  *pos = i + 1;
}

}  // namespace tarvix::json
