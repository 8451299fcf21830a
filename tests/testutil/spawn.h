// Internal to the test utilities: starting a child process safely from a
// multi-threaded test.
#ifndef TARVIX_TESTUTIL_SPAWN_H_
#define TARVIX_TESTUTIL_SPAWN_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvix::testutil {

struct SpawnOptions {
  std::optional<std::vector<std::string>> env;  // "NAME=value"; unset: inherit
  std::string dir;                              // working directory; empty: inherit
  int stderr_fd = -1;                           // -1: inherit
  bool quiet_stdout = false;                    // stdout to /dev/null
  int stdout_fd = -1;                           // stdout to this descriptor when >= 0
  bool die_with_parent = false;                 // SIGKILL when the test dies
  int max_files = 0;                            // RLIMIT_NOFILE when not 0
};

// Starts `argv` (argv[0] searched in PATH), with stdin from /dev/null and
// default signal handling; gives its pid, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// The exit status of a waitpid() result: the code, or 128 plus the signal.
int ExitStatus(int wait_status);

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_SPAWN_H_
