/*
 * Turns values into compact JSON text appended to a caller's string. Writer keeps one flag,
 * comma_, that tells whether the next key or value needs a comma before it: opening a container or
 * writing a key clears it, finishing a value or a container sets it. Write walks a Value tree
 * recursively through these same calls, with strings going through AppendString and doubles
 * through AppendNumber. Nesting is not checked, so callers must pair each Begin with its End and
 * put a Key before each object member.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace tarvix::json {

namespace {

// Bytes copied as they are: printable ASCII other than the quote, the
// backslash and the characters that HTML gives a meaning to.
constexpr std::array<bool, 256> kPlain = [] {
  // Entries from 0x80 up stay false, which sends non-ASCII bytes to the branch that checks them as
  // UTF-8.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet appended
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    const char* escape = nullptr;
    size_t skip = 1;
    char control[7];
    if (c >= 0x80) {
      size_t len = utf8::SequenceLength(s, i);
      // Zero means that no valid sequence starts here. skip stays 1, so each such byte yields its
      // own U+FFFD and the scan resumes at the very next byte.
      if (len == 0) {
        escape = "\\ufffd";
      } else if (len == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        // Both separators are legal inside JSON strings, but older JavaScript takes them for line
        // ends within a string literal.
        escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        skip = 3;
      } else {
        i += len;
        continue;
      }
    } else {
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '<': escape = "\\u003c"; break;
        case '>': escape = "\\u003e"; break;
        case '&': escape = "\\u0026"; break;
        default:
          std::memcpy(control, "\\u00", 4);
          control[4] = util::kHexDigits[c >> 4];
          control[5] = util::kHexDigits[c & 15];
          control[6] = '\0';
          escape = control;
      }
    }
    out->append(s.data() + run, i - run);
    out->append(escape);
    i += skip;
    run = i;
  }
  out->append(s.data() + run, i - run);
  out->push_back('"');
}

Status AppendNumber(std::string* out, double d) {
  if (!std::isfinite(d)) {
    return Status::InvalidArgument(std::string("unsupported value: ") +
                         (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
  }
  // The shortest digits that read back as d come from the scientific form;
  // the plain form places the same digits around the decimal point.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  char* e = std::find(buf, end, 'e');
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so e+21 is read from the 2 and e-07 from the minus.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  double a = std::fabs(d);
  // Zero lies below the lower limit too, but is kept out so that it prints as 0 and not as 0e+0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out->append(buf, e + 2);  // the digits, 'e' and the sign
    // to_chars pads the exponent to two digits; 1e-07 is written as 1e-7, with the last digit kept
    // in any case.
    char* digits = e + 2;
    while (digits + 1 < end && *digits == '0') ++digits;
    out->append(digits, end);
    return Status::OK();
  }
  const char* first = buf;
  if (*first == '-') out->push_back(*first++);
  std::string_view digits(first, e - first);  // "d" or "d.ddd"
  char lead = digits[0];
  std::string_view rest = digits.size() > 1 ? digits.substr(2) : std::string_view();
  if (exponent < 0) {
    // 1.5e-05 gets four zeros after the point and then 15: 0.000015.
    out->append("0.");
    out->append(static_cast<size_t>(-exponent - 1), '0');
    out->push_back(lead);
    out->append(rest);
  } else if (static_cast<size_t>(exponent) >= rest.size()) {
    // No digits are left for a fraction: 1.5e+03 gives 15 and two zeros, 1500.
    out->push_back(lead);
    out->append(rest);
    out->append(exponent - rest.size(), '0');
  } else {
    // The point falls inside the digits: 1.234e+02 gives 1, 23, the point and 4.
    out->push_back(lead);
    out->append(rest.substr(0, exponent));
    out->push_back('.');
    out->append(rest.substr(exponent));
  }
  return Status::OK();
}

void Writer::Separate() {
  if (comma_) out_->push_back(',');
}

void Writer::Null() {
  Separate();
  out_->append("null");
  comma_ = true;
}

void Writer::Bool(bool b) {
  Separate();
  out_->append(b ? "true" : "false");
  comma_ = true;
}

void Writer::Int(int64_t n) {
  Separate();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  comma_ = true;
}

Status Writer::Double(double d) {
  Separate();
  comma_ = true;
  return AppendNumber(out_, d);
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  comma_ = true;
}

void Writer::BeginObject() {
  Separate();
  out_->push_back('{');
  comma_ = false;
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_->push_back(':');
  comma_ = false;
}

// No stack of flags is needed: a closed container, even an empty one, is a finished value of its
// parent, so whatever follows there needs a comma.
void Writer::EndObject() {
  out_->push_back('}');
  comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_->push_back('[');
  comma_ = false;
}

void Writer::EndArray() {
  out_->push_back(']');
  comma_ = true;
}

// Stops at the first number that has no JSON form and returns its status; containers opened by
// then stay unclosed in the output.
Status Writer::Write(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      Null();
      return Status::OK();
    case Value::Kind::kBool:
      Bool(value.as_bool());
      return Status::OK();
    case Value::Kind::kNumber:
      return Double(value.as_number());
    case Value::Kind::kString:
      String(value.as_string());
      return Status::OK();
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& element : value.as_array()) {
        if (Status s = Write(element); !s.ok()) return s;
      }
      EndArray();
      return Status::OK();
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [key, member] : value.as_object()) {
        Key(key);
        if (Status s = Write(member); !s.ok()) return s;
      }
      EndObject();
      return Status::OK();
  }
  return Status::OK();
}

}  // namespace tarvix::json
