/*
 * Answers command-line arguments and tells the caller whether to go on starting: an empty result
 * means start, a number is the exit status. Short options are first rewritten to their long forms,
 * so the later tests know one spelling each. The configuration check goes through the same
 * loading, warning and address steps as a real start, then resolves the address instead of
 * listening. Setting values, messages and a refused argument are escaped before they are printed.
 */
#include "server/command_line.h"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/server.h"
#include "log/log.h"
#include "mqtt/mqtt.h"
#include "server/server.h"
#include "util/version.h"

namespace tarvix::server {

namespace {

constexpr std::string_view kUsage = "usage: tarvix-iot-core [-h | --help | -V | --version | -t | --check-config]\n";

// Where the package puts the README; set by the installation layout.
#ifndef TARVIX_DOC_DIR
#define TARVIX_DOC_DIR "/usr/share/doc/tarvix-iot-core"
#endif

// The pieces are joined at compile time, so a build that defines TARVIX_DOC_DIR must give it as a
// string literal, quotes included.
constexpr std::string_view kHelp =
    "\n"
    "Runs the tarvix-iot core server in the foreground until SIGINT or SIGTERM.\n"
    "With no argument it reads, in this order, config.toml and .env from the\n"
    "working directory and then the environment (SERVER_PORT, DB_HOST,\n"
    "JWT_SECRET, MQTT_BROKER, ...), connects to the database, listens for HTTP\n"
    "and logs to standard error. Settings are read only at start.\n"
    "\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version and the commit it was built from\n"
    "  -t, --check-config  read the settings as a start would, print every warning\n"
    "                      and the settings in force (secrets as (set) or\n"
    "                      (empty)) and the listen address, and exit: 0 when the\n"
    "                      server could start with them, 1 when not; listens on\n"
    "                      nothing and contacts no database or broker\n"
    "\n"
    "Every setting is described in README.md: at the top of the source tree for\n"
    "a build from source, in " TARVIX_DOC_DIR " once installed.\n";

// Loads the settings as a start does. Warnings and errors go to standard
// error, as the log would carry them; the settings to standard output.
int CheckConfig() {
  std::vector<std::string> warnings;
  Result<config::Config> cfg = config::Load("", &warnings);
  // Printed before the result is examined, so that warnings collected ahead of a failed load are
  // still shown.
  for (const std::string& warning : warnings) std::cerr << log::Escape(warning) << "\n";
  if (!cfg.ok()) {
    std::cerr << "failed to load config: " << log::Escape(cfg.status().message()) << "\n";
    return 1;
  }
  for (const std::string& warning : SettingWarnings(*cfg)) std::cerr << log::Escape(warning) << "\n";
  // An empty broker means MQTT is off and there is nothing to check. A bad broker stays a warning
  // and leaves the exit status alone, because a start goes on without MQTT as well.
  if (!cfg->MQTT.Broker.empty()) {
    if (Status s = mqtt::CheckBroker(cfg->MQTT); !s.ok()) {
      std::cerr << "warning: mqtt connect would fail: " << log::Escape(s.message()) << "\n";
    }
  }
  for (const config::SettingText& setting : config::Describe(*cfg)) {
    std::cout << setting.name << " = " << log::Escape(setting.value) << "  # " << setting.env << "\n";
  }
  const std::string address = ListenAddress(cfg->Server);
  // By now the settings are already on standard output, so an address that does not resolve still
  // leaves them to read, with status 1.
  Result<std::string> endpoint = http::Server::Resolve(address);
  if (!endpoint.ok()) {
    std::cerr << "listen: " << log::Escape(endpoint.status().message()) << "\n";
    return 1;
  }
  std::cout << "listen address " << log::Escape(address) << " (" << *endpoint << ")\n";
  return 0;
}

}  // namespace

std::optional<int> RunCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  std::string_view arg = argv[1];
  if (arg == "-V") arg = "--version";
  if (arg == "-h") arg = "--help";
  if (arg == "-t") arg = "--check-config";
  // Each answer requires argc == 2, so a valid option followed by anything else falls through to
  // the refusal at the end.
  if (argc == 2 && arg == "--check-config") return CheckConfig();
  if (argc == 2 && arg == "--version") {
    std::cout << "tarvix-iot-core " << kVersion << " (commit " << kCommit << ")\n";
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    std::cout << kUsage << kHelp;
    return 0;
  }
  // The argument may hold anything, a terminal's control sequences too.
  const bool known = arg == "--version" || arg == "--help" || arg == "--check-config";
  // Names the argument at fault. A single argument, or an unknown first one, is named itself:
  // "--foo -V" reports "--foo". When the first is known, the second is the surplus one: "-V -h"
  // reports "-h". argv[2] exists in that case, since argc is then above 2.
  std::string_view refused = argc == 2 || !known ? std::string_view(argv[1]) : argv[2];
  std::cerr << "tarvix-iot-core: unexpected argument \"" << log::Escape(refused) << "\"\n" << kUsage;
  return 2;
}

}  // namespace tarvix::server
