// Device id parsing on arbitrary text: only the four accepted forms parse,
// and an id always survives its canonical text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/device_id.h"
#include "fuzz/fuzz.h"

using tarvix::db::DeviceID;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = DeviceID::Parse(text);
  // Rejecting the text is a valid outcome; the checks below concern only what was accepted.
  if (!id) return 0;
  FUZZ_CHECK(size == 32 || size == 36 || size == 38 || size == 45);

  std::string canonical = id->ToString();
  FUZZ_CHECK(canonical.size() == 36);
  for (size_t i = 0; i < canonical.size(); ++i) {
    char c = canonical[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case hex digits fail here: the canonical text is lower case, in groups of 8, 4, 4, 4
    // and 12.
    FUZZ_CHECK(hyphen ? c == '-' : (std::isdigit(c) || (c >= 'a' && c <= 'f')));
  }
  auto again = DeviceID::Parse(canonical);
  FUZZ_CHECK(again && *again == *id);

  // Input of this length already has the canonical layout, so it may differ from the output only
  // in case. The other lengths differ in layout too and cannot be compared directly.
  if (size == 36) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(lower == canonical);
  }
  return 0;
}
