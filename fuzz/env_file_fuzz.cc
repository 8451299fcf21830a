// The .env reader on arbitrary text: it must not crash, and a file it accepts
// gives each name once, never empty.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/env_file.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = tarvix::config::ParseEnvFile(text);
  if (!entries.ok()) {
    FUZZ_CHECK(!entries.status().message().empty());
    return 0;
  }
  std::set<std::string> names;
  for (const auto& entry : *entries) {
    FUZZ_CHECK(!entry.name.empty());
    FUZZ_CHECK(names.insert(entry.name).second);
  }
  return 0;
}
