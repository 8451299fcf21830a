// The .env reader: turns the text of a .env file into name/value pairs,
// without touching the process environment. Load applies the result.
//
// Statements are "NAME=value" (or "NAME: value"), optionally prefixed by
// "export ". Values may be bare (trimmed, with a " #" comment cut off), in
// single quotes (literal) or in double quotes (\n and \r escapes); bare and
// double-quoted values expand $NAME and ${NAME} from earlier statements of
// the same file only.
//
// Thread safety: ParseEnvFile is pure and safe from any thread; its entries
// are the caller's.
#ifndef TARVIX_CONFIG_ENV_FILE_H_
#define TARVIX_CONFIG_ENV_FILE_H_

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace tarvix::config {

struct EnvEntry {
  std::string name;
  std::string value;

  bool operator==(const EnvEntry&) const = default;
};

// Parses the whole of `content`. Each name appears once, in the order of its
// first statement, holding the value of its last. Fails, returning no
// entries, if any statement is malformed (a message with the line number,
// never the file's text).
Result<std::vector<EnvEntry>> ParseEnvFile(std::string_view content);

}  // namespace tarvix::config

#endif  // TARVIX_CONFIG_ENV_FILE_H_
