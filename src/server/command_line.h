// The command line: the server runs with no argument; --version (-V),
// --help (-h) and --check-config (-t) answer and exit, and anything else is
// refused.
//
// Thread safety: for the entry thread at start; it writes to standard output.
#ifndef TARVIX_SERVER_COMMAND_LINE_H_
#define TARVIX_SERVER_COMMAND_LINE_H_

#include <optional>

namespace tarvix::server {

// Nothing when there is no argument and the server is to start; otherwise
// the exit status after answering the arguments: 0 for --version (version
// and commit on standard output) and --help (the usage there); for
// --check-config 0 or 1, as a start with the settings would fail or not
// (the warnings and errors on standard error, the settings on standard
// output); 2 for any other argument or more than one (a usage line on
// standard error).
std::optional<int> RunCommandLine(int argc, char** argv);

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_COMMAND_LINE_H_
