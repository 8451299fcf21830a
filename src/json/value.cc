#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "json/json.h"
#include "json/reader.h"

namespace tarvix::json {

namespace {

// Converts a checked number literal. A literal too small for a double
// becomes a zero of its sign; one too large fails.
bool ToDouble(std::string_view literal, double* out) {
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), *out);
  if (ec == std::errc()) return true;
  // Out of range: find the decimal magnitude to tell underflow from overflow.
  // Leading zeros of the digits lower it, the exponent moves it.
  size_t i = literal[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;  // the digits lie in [10^(magnitude-1), 10^magnitude)
  bool seen_point = false, seen_digit = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    char c = literal[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_digit && c == '0') {
      if (seen_point) --magnitude;
    } else {
      seen_digit = true;
      if (!seen_point) ++magnitude;
    }
  }
  int64_t exponent = 0;
  if (i < literal.size()) {
    bool negative = literal[++i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    for (; i < literal.size() && exponent < 1'000'000'000; ++i) {
      exponent = exponent * 10 + (literal[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (magnitude + exponent > 0) return false;
  *out = literal[0] == '-' ? -0.0 : 0.0;
  return true;
}

// Builds a Value from text the checker has accepted; the depth of the text is
// bounded, so the recursion is too.
class Builder {
 public:
  Builder(std::string_view text, size_t pos) : s_(text), i_(pos) {}

  Value Read() {
    SkipBlanks();
    switch (s_[i_]) {
      case '{': return ReadObject();
      case '[': return ReadArray();
      case '"': {
        std::string text;
        DecodeString(s_, &i_, &text);
        return Value(std::move(text));
      }
      case 't': i_ += 4; return Value(true);
      case 'f': i_ += 5; return Value(false);
      case 'n': i_ += 4; return Value();
      default: break;
    }
    size_t end = NumberEnd(s_, i_);
    std::string_view literal = s_.substr(i_, end - i_);
    i_ = end;
    double d = 0;
    if (!ToDouble(literal, &d) && failure_.ok()) {
      failure_ = Status::InvalidArgument("cannot decode number " + std::string(literal) + " into double");
    }
    return Value(d);
  }

  const Status& failure() const { return failure_; }

 private:
  void SkipBlanks() { json::SkipBlanks(s_, &i_); }

  // Reads past the next ',', ']' or '}' and tells whether it closed.
  bool Closes() {
    SkipBlanks();
    return s_[i_++] != ',';
  }

  Value ReadObject() {
    Value::Object object;
    ++i_;
    SkipBlanks();
    if (s_[i_] == '}') {
      ++i_;
      return Value(std::move(object));
    }
    do {
      SkipBlanks();
      std::string key;
      DecodeString(s_, &i_, &key);
      SkipBlanks();
      ++i_;  // ':'
      object.insert_or_assign(std::move(key), Read());
    } while (!Closes());
    return Value(std::move(object));
  }

  Value ReadArray() {
    Value::Array array;
    ++i_;
    SkipBlanks();
    if (s_[i_] == ']') {
      ++i_;
      return Value(std::move(array));
    }
    do {
      array.push_back(Read());
    } while (!Closes());
    return Value(std::move(array));
  }

  std::string_view s_;
  size_t i_;
  Status failure_;
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  const Object* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

Result<Value> Parse(std::string_view text, Trailing trailing) {
  size_t begin = 0;
  if (Status s = CheckFirstValue(text, trailing, &begin); !s.ok()) return s;
  Builder builder(text, begin);
  Result<Value> value = builder.Read();
  if (!builder.failure().ok()) return builder.failure();
  return value;
}

}  // namespace tarvix::json
