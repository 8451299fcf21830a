#include <charconv>
#include <string>

#include "json/json.h"
#include "json/reader.h"

namespace tarvix::json {

namespace {

constexpr size_t kNoField = static_cast<size_t>(-1);

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `input` equals `key` without regard to letter case. Besides ASCII
// letters, the Kelvin sign and the long s fold to k and s; other non-ASCII
// text must match byte for byte.
// The two odd foldings stay for clients that rely on them; do not drop them.
bool FoldEqual(std::string_view input, std::string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i == input.size()) return false;
    char lower = LowerASCII(k);
    if (lower == 'k' && input.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && input.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (LowerASCII(input[i]) == lower) {
      ++i;
    } else {
      return false;
    }
  }
  return i == input.size();
}

size_t MatchField(const RecordView& view, std::string_view key) {
  for (size_t f = 0; f < view.size; ++f) {
    if (view.info(view.fields, f).key == key) return f;
  }
  for (size_t f = 0; f < view.size; ++f) {
    if (FoldEqual(key, view.info(view.fields, f).key)) return f;
  }
  return kNoField;
}

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// The kind of the checked value at s[i] as type failures name it, a number
// with its literal when `show_number`; moves *i past the value.
std::string TakeKind(std::string_view s, size_t* i, bool show_number = true) {
  if (StartsNumber(s[*i])) {
    size_t end = NumberEnd(s, *i);
    std::string kind = show_number ? "number " + std::string(s.substr(*i, end - *i)) : "number";
    *i = end;
    return kind;
  }
  char c = s[*i];
  CheckValue(s, i);
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    default: return "bool";
  }
}

bool IsText(FieldType type) {
  return type == FieldType::kString || type == FieldType::kOptionalString;
}

// Reads the checked value at *i into the field; fails when the value is of
// another kind. Moves *i past the value either way.
Status DecodeField(std::string_view s, size_t* i, const FieldInfo& info, Slot slot) {
  char c = s[*i];
  if (c == 'n') {  // null leaves the field as it is
    *i += 4;
    return Status::OK();
  }
  if (c == '"' && IsText(info.type)) {
    std::string* target;
    if (auto* optional = std::get_if<std::optional<std::string>*>(&slot)) {
      target = &(*optional)->emplace();
    } else {
      target = std::get<std::string*>(slot);
      target->clear();
    }
    DecodeString(s, i, target);
    return Status::OK();
  }
  if (StartsNumber(c) && !IsText(info.type)) {
    std::string_view literal = s.substr(*i, NumberEnd(s, *i) - *i);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    // from_chars stops at a fraction or exponent, which an integer may not have.
    if (ec == std::errc() && end == literal.data() + literal.size()) {
      if (auto* optional = std::get_if<std::optional<int64_t>*>(&slot)) {
        **optional = n;
      } else {
        *std::get<int64_t*>(slot) = n;
      }
      *i += literal.size();
      return Status::OK();
    }
  }
  // A number meant for a text field is not quoted: the field may hold a
  // password, and the message reaches the request log.
  std::string kind = TakeKind(s, i, /*show_number=*/!IsText(info.type));
  return Status::InvalidArgument("cannot decode " + kind + " into field \"" + std::string(info.key) +
                       "\" of type " + (IsText(info.type) ? "string" : "int64"));
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool Passes(const Rule& rule, const std::string& text) {
  switch (rule.kind) {
    case Rule::Kind::kRequired: return !text.empty();
    case Rule::Kind::kMin: return static_cast<int64_t>(CodePoints(text)) >= rule.n;
    case Rule::Kind::kMax: return static_cast<int64_t>(CodePoints(text)) <= rule.n;
  }
  return true;
}

bool Passes(const Rule& rule, int64_t n) {
  switch (rule.kind) {
    case Rule::Kind::kRequired: return n != 0;
    case Rule::Kind::kMin: return n >= rule.n;
    case Rule::Kind::kMax: return n <= rule.n;
  }
  return true;
}

// An optional field is present when it is given, whatever its value; the
// bounds apply to a given value only.
template <class T>
bool Passes(const Rule& rule, const std::optional<T>& value) {
  if (rule.kind == Rule::Kind::kRequired) return value.has_value();
  return !value || Passes(rule, *value);
}

const char* RuleName(Rule::Kind kind) {
  switch (kind) {
    case Rule::Kind::kRequired: return "required";
    case Rule::Kind::kMin: return "min";
    case Rule::Kind::kMax: return "max";
  }
  return "";
}

Status Validate(const RecordView& view) {
  std::string message;
  for (size_t f = 0; f < view.size; ++f) {
    const FieldInfo& info = view.info(view.fields, f);
    Slot slot = view.bind(view.fields, f, view.record);
    for (const Rule& rule : info.rules.list()) {
      if (std::visit([&rule](auto* value) { return Passes(rule, *value); }, slot)) continue;
      if (!message.empty()) message.push_back('\n');
      // Worded so for clients that read these messages; do not reword.
      message.append("Key: '").append(info.name);
      message.append("' Error:Field validation for '").append(info.name);
      message.append("' failed on the '").append(RuleName(rule.kind)).append("' tag");
      break;
    }
  }
  return message.empty() ? Status::OK() : Status::InvalidArgument(std::move(message));
}

}  // namespace

Status DecodeRecordView(std::string_view body, const RecordView& view) {
  size_t i = 0;
  if (Status s = CheckFirstValue(body, Trailing::kIgnore, &i); !s.ok()) return s;
  if (body[i] == 'n') return Validate(view);  // null leaves the record as it is
  if (body[i] != '{') return Status::InvalidArgument("cannot decode " + TakeKind(body, &i) + " into object");
  ++i;
  SkipBlanks(body, &i);
  Status failure;
  std::string key;
  if (body[i] == '}') return Validate(view);
  do {
    SkipBlanks(body, &i);
    key.clear();
    DecodeString(body, &i, &key);
    SkipBlanks(body, &i);
    ++i;  // ':'
    SkipBlanks(body, &i);
    size_t f = MatchField(view, key);
    if (f == kNoField) {
      CheckValue(body, &i);  // skips it
    } else {
      Status s = DecodeField(body, &i, view.info(view.fields, f), view.bind(view.fields, f, view.record));
      if (!s.ok() && failure.ok()) failure = std::move(s);
    }
    SkipBlanks(body, &i);
  } while (body[i++] == ',');
  if (!failure.ok()) return failure;
  return Validate(view);
}

}  // namespace tarvix::json
