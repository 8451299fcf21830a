/*
 * Forks a child, resets the state it inherits and execs a command in it. Spawn returns the pid
 * without waiting, so a failed setup step or exec in the child shows up later as exit status 127,
 * not as -1. The caller collects the child with waitpid and passes the result to ExitStatus.
 */
#include "testutil/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tarvix::testutil {
namespace {

// The result borrows each string's buffer, so `strings` must outlive it unchanged; exec needs the
// closing null.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed in a multi-threaded process.
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> env;
  if (options.env) env = Pointers(*options.env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;

  if (options.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(127);
  }
  // exec keeps the signal mask and ignored signals, so both are reset first.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    if (options.quiet_stdout) dup2(null_fd, 1);
  }
  // Runs after the quiet_stdout step, so a given descriptor wins over /dev/null.
  if (options.stdout_fd >= 0) dup2(options.stdout_fd, 1);
  if (options.stderr_fd >= 0) dup2(options.stderr_fd, 2);
  // Sockets of the test (a listener it holds, say) must not live on in the child.
  close_range(3, ~0U, 0);
  if (options.max_files > 0) {
    rlimit files{static_cast<rlim_t>(options.max_files), static_cast<rlim_t>(options.max_files)};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
  }
  if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(127);
  if (options.env) {
    execvpe(args[0], args.data(), env.data());
  } else {
    execvp(args[0], args.data());
  }
  static const char kFailed[] = "spawn: exec failed\n";
  (void)!write(2, kFailed, sizeof kFailed - 1);
  _exit(127);
}

int ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // Death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace tarvix::testutil
