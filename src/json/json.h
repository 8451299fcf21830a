// JSON for the server: the one reader of request bodies and token segments,
// the one writer of answers and token parts, and the decoding of request
// bodies into request records with their validation rules.
//
//   Value: a decoded document. Parse: text to Value.
//   Writer: compact JSON appended to a string (escapes HTML-sensitive
//     characters, U+2028/U+2029 and invalid UTF-8; shortest round-trip numbers).
//   DecodeRecord: reads a body into a record through a constant table of
//     fields, then checks each field's rules ("required", "min=N", "max=N").
// Failures come back as Status messages meant for callers and logs.
//
// Thread safety: the functions keep no state and are safe from any thread. A
// Value or a Writer is a plain object: distinct ones may be used on different
// threads, one needs outside synchronization. A Writer appends to the string
// it is given, which the caller owns and which must outlive it; results are
// returned by value and owned by the caller.
#ifndef TARVIX_JSON_JSON_H_
#define TARVIX_JSON_JSON_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/status.h"

namespace tarvix::json {

// A decoded JSON value. Numbers are doubles; object members are kept in
// ascending byte order of their names, which is also the order written.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;  // found by string_view too

  Value() = default;  // null
  Value(std::nullptr_t) {}                                // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                                // NOLINT
  Value(double d) : v_(d) {}                              // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<double>(n)) {}              // NOLINT
  Value(const char* s) : v_(std::string(s)) {}            // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}       // NOLINT
  Value(std::string s) : v_(std::move(s)) {}              // NOLINT
  Value(Array a) : v_(std::move(a)) {}                    // NOLINT
  Value(Object o) : v_(std::move(o)) {}                   // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Each accessor requires the value to be of its kind.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

// What may follow the first value of a text.
enum class Trailing {
  kIgnore,      // nothing after the first value is looked at
  kBlanksOnly,  // only spaces, tabs, CRs and LFs may follow
};

// Reads the first JSON value of `text` after leading blanks. Failures: "EOF"
// (nothing but blanks), "unexpected EOF", "invalid character ..." syntax
// messages, "exceeded max depth" (more than 1000 nested arrays and objects),
// and numbers beyond the range of a double.
Result<Value> Parse(std::string_view text, Trailing trailing = Trailing::kIgnore);

// Appends compact JSON to *out, placing commas itself. Callers pair Begin and
// End calls and write a Key before each object member. After a failed call
// the output is incomplete and must be discarded.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  Status Double(double d);  // fails on NaN and infinities
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  Status Write(const Value& value);  // fails on a non-finite number inside

 private:
  void Separate();
  std::string* out_;
  bool comma_ = false;  // a value was just completed at this level
};

// Appends `s` as a quoted JSON string.
void AppendString(std::string* out, std::string_view s);

// Appends the JSON form of `d`; fails on NaN and infinities.
Status AppendNumber(std::string* out, double d);

// ---- Request records ----
//
// A record type lists its fields once, in a constant table:
//
//   struct CreateDeviceRequest { std::string Name; int64_t StatusID = 0; };
//   constexpr json::Field<CreateDeviceRequest> kCreateDeviceFields[] = {
//       {"name", "Name", &CreateDeviceRequest::Name, "required,min=1,max=100"},
//       {"status_id", "StatusID", &CreateDeviceRequest::StatusID, "required"},
//   };
//   Status s = json::DecodeRecord(body, &request, kCreateDeviceFields);
//
// Members are std::string, int64_t, std::optional<std::string> or
// std::optional<int64_t>; rule texts are checked when the table is compiled.
// On an optional field, `required` asks that it be given (the empty text and
// 0 count), and min/max check a given value only.

template <class R>
class Field;

// Decodes the first JSON value of `body` (trailing text ignored) into
// *record, then validates it. The value must be an object or null; keys match
// field keys exactly, else without regard to letter case (ASCII, plus the
// Kelvin sign and long s, which fold to k and s); unknown keys are skipped.
// Messages: the syntax messages of Parse; `cannot decode <kind> into field
// "<key>" of type <string|int64>` or `cannot decode <kind> into object` for
// the first value of a wrong kind; or the validation failures, one line each:
// "Key: 'Name' Error:Field validation for 'Name' failed on the 'required' tag".
template <class R>
Status DecodeRecord(std::string_view body, R* record,
                    std::type_identity_t<std::span<const Field<R>>> fields);

// ---- Implementation details of the templates above ----

enum class FieldType : uint8_t { kString, kInt64, kOptionalString, kOptionalInt64 };

struct Rule {
  enum class Kind : uint8_t { kRequired, kMin, kMax };
  Kind kind;
  int64_t n;
};

// A rule list read from its text at compile time; a malformed text does not
// compile.
class Rules {
 public:
  static constexpr size_t kMaxRules = 8;
  consteval Rules(std::string_view text);                       // NOLINT: implicit by design
  consteval Rules(const char* text) : Rules(std::string_view(text)) {}  // NOLINT
  std::span<const Rule> list() const { return {rules_.data(), size_}; }

 private:
  std::array<Rule, kMaxRules> rules_{};
  size_t size_ = 0;
};

consteval Rules::Rules(std::string_view text) {
  auto fail = [](const char* why) { throw why; };  // a compile error in consteval
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view rule = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (size_ == kMaxRules) fail("too many rules");
    Rule r{Rule::Kind::kRequired, 0};
    if (rule != "required") {
      if (rule.starts_with("min=")) {
        r.kind = Rule::Kind::kMin;
      } else if (rule.starts_with("max=")) {
        r.kind = Rule::Kind::kMax;
      } else {
        fail("unknown rule");
      }
      std::string_view digits = rule.substr(4);
      bool negative = !digits.empty() && digits[0] == '-';
      if (negative) digits.remove_prefix(1);
      if (digits.empty() || digits.size() > 18) fail("bad rule parameter");
      for (char c : digits) {
        if (c < '0' || c > '9') fail("bad rule parameter");
        r.n = r.n * 10 + (c - '0');
      }
      if (negative) r.n = -r.n;
    }
    rules_[size_++] = r;
  }
}

// The part of a field the decoder needs, whatever the record type.
struct FieldInfo {
  std::string_view key;   // JSON key
  std::string_view name;  // declared name, used in validation messages
  FieldType type;
  Rules rules;
};

// Where one field's value goes in the record being decoded.
using Slot = std::variant<std::string*, int64_t*, std::optional<std::string>*,
                          std::optional<int64_t>*>;

template <class R>
class Field {
 public:
  consteval Field(std::string_view key, std::string_view name, std::string R::*m,
                  Rules rules = Rules(""))
      : info_{key, name, FieldType::kString, rules}, member_(m) {}
  consteval Field(std::string_view key, std::string_view name, int64_t R::*m,
                  Rules rules = Rules(""))
      : info_{key, name, FieldType::kInt64, rules}, member_(m) {}
  consteval Field(std::string_view key, std::string_view name,
                  std::optional<std::string> R::*m, Rules rules = Rules(""))
      : info_{key, name, FieldType::kOptionalString, rules}, member_(m) {}
  consteval Field(std::string_view key, std::string_view name,
                  std::optional<int64_t> R::*m, Rules rules = Rules(""))
      : info_{key, name, FieldType::kOptionalInt64, rules}, member_(m) {}

  const FieldInfo& info() const { return info_; }
  Slot Bind(R* record) const {
    return std::visit([record](auto m) -> Slot { return &(record->*m); }, member_);
  }

 private:
  FieldInfo info_;
  std::variant<std::string R::*, int64_t R::*, std::optional<std::string> R::*,
               std::optional<int64_t> R::*>
      member_;
};

// A record and its field table seen through plain functions, so the decoder
// is compiled once for all record types.
struct RecordView {
  const void* fields;
  size_t size;
  void* record;
  const FieldInfo& (*info)(const void* fields, size_t i);
  Slot (*bind)(const void* fields, size_t i, void* record);
};

Status DecodeRecordView(std::string_view body, const RecordView& view);

template <class R>
Status DecodeRecord(std::string_view body, R* record,
                    std::type_identity_t<std::span<const Field<R>>> fields) {
  RecordView view{
      fields.data(), fields.size(), record,
      [](const void* f, size_t i) -> const FieldInfo& {
        return static_cast<const Field<R>*>(f)[i].info();
      },
      [](const void* f, size_t i, void* r) -> Slot {
        return static_cast<const Field<R>*>(f)[i].Bind(static_cast<R*>(r));
      }};
  return DecodeRecordView(body, view);
}

}  // namespace tarvix::json

#endif  // TARVIX_JSON_JSON_H_
