// The JSON reader, writer and request-record decoding on arbitrary bytes:
// nothing may crash or recurse without bound, whatever is read must write
// back to the same value, and a decoded record must satisfy its rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "json/json.h"
#include "util/utf8.h"

namespace {

using tarvix::json::Field;
using tarvix::json::Trailing;
using tarvix::json::Value;

// A record with every member type and rule the decoder supports.
struct Record {
  std::string Name;
  int64_t StatusID = 0;
  std::optional<std::string> Location;
  std::optional<int64_t> Count;
};

constexpr Field<Record> kFields[] = {
    {"name", "Name", &Record::Name, "required,min=1,max=100"},
    {"status_id", "StatusID", &Record::StatusID, "required,min=-5,max=5"},
    {"location", "Location", &Record::Location, "max=8"},
    {"count", "Count", &Record::Count, "required,min=0"},
};

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = tarvix::utf8::SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void CheckRoundTrip(const Value& value) {
  std::string text;
  FUZZ_CHECK(tarvix::json::Writer(&text).Write(value).ok());
  auto again = tarvix::json::Parse(text, Trailing::kBlanksOnly);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto lenient = tarvix::json::Parse(text);
  auto strict = tarvix::json::Parse(text, Trailing::kBlanksOnly);
  // Strict reading only adds a condition on what follows the value.
  if (strict.ok()) FUZZ_CHECK(lenient.ok() && *lenient == *strict);
  if (lenient.ok()) CheckRoundTrip(*lenient);

  // Any text written as a JSON string reads back as itself once it is valid
  // UTF-8 (the writer replaces what is not).
  std::string quoted;
  tarvix::json::AppendString(&quoted, text);
  auto string = tarvix::json::Parse(quoted, Trailing::kBlanksOnly);
  FUZZ_CHECK(string.ok() && string->is_string());
  FUZZ_CHECK(ValidUTF8(string->as_string()));
  if (ValidUTF8(text)) FUZZ_CHECK(string->as_string() == text);

  Record record;
  tarvix::Status decoded = tarvix::json::DecodeRecord(text, &record, kFields);
  if (decoded.ok()) {
    size_t name = CodePoints(record.Name);
    FUZZ_CHECK(name >= 1 && name <= 100);
    FUZZ_CHECK(record.StatusID != 0 && record.StatusID >= -5 && record.StatusID <= 5);
    FUZZ_CHECK(!record.Location || CodePoints(*record.Location) <= 8);
    FUZZ_CHECK(record.Count && *record.Count >= 0);
  } else {
    FUZZ_CHECK(!decoded.message().empty());
  }
  return 0;
}
