/*
 * Decides from the process arguments whether the server starts or the process answers and exits.
 * An option is answered only when it stands alone; whatever is left falls through to the refusal
 * at the end.
 */
#include "server/command_line.h"

#include <iostream>
#include <string>
#include <string_view>

#include "log/log.h"
#include "util/version.h"

namespace tarvix::server {

namespace {

constexpr std::string_view kUsage = "usage: tarvix-iot-core [--help | --version]\n";

// Where the package puts the README; set by the installation layout.
#ifndef TARVIX_DOC_DIR
#define TARVIX_DOC_DIR "/usr/share/doc/tarvix-iot-core"
#endif

// Begins with a newline because it is printed right after kUsage. TARVIX_DOC_DIR is joined to the
// text at compile time, so it must be defined as a string literal.
constexpr std::string_view kHelp =
    "\n"
    "Runs the tarvix-iot core server in the foreground until SIGINT or SIGTERM.\n"
    "With no argument it reads, in this order, config.toml and .env from the\n"
    "working directory and then the environment (SERVER_PORT, DB_HOST,\n"
    "JWT_SECRET, MQTT_BROKER, ...), connects to the database, listens for HTTP\n"
    "and logs to standard error. Settings are read only at start.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version and the commit it was built from\n"
    "\n"
    "Every setting is described in README.md, in the source tree or in\n" TARVIX_DOC_DIR "\n";

}  // namespace

std::optional<int> RunCommandLine(int argc, char** argv) {
  // Also covers an argc of 0, where argv[1] must not be read.
  if (argc <= 1) return std::nullopt;
  std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::cout << "tarvix-iot-core " << kVersion << " (commit " << kCommit << ")\n";
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    std::cout << kUsage << kHelp;
    return 0;
  }
  // The argument may hold anything, a terminal's control sequences too.
  std::string_view refused = argc == 2 || (arg != "--version" && arg != "--help") ? arg : argv[2];
  // For "--help x" the first argument is a known one, so "x" is named; for "x --help" it is "x"
  // again. argv[2] is read only when argc is at least 3.
  std::cerr << "tarvix-iot-core: unexpected argument \"" << log::Escape(refused) << "\"\n" << kUsage;
  return 2;
}

}  // namespace tarvix::server
