// Start-up time: runs BINARY (with this process's environment and working
// directory) RUNS times, measures each time from the exec to the log line
// "starting server on", then stops it with SIGTERM.
// Prints one JSON line: {"runs":..,"min_ms":..,"median_ms":..,"max_ms":..}.
//
//   tarvix_startup BINARY RUNS
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "startup: %s\n", what.c_str());
  std::exit(1);
}

double Once(const char* binary) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe failed");
  const Clock::time_point begin = Clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  double elapsed_ms = -1;
  while (elapsed_ms < 0) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (output.find("starting server on") != std::string::npos) {
      elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
  }
  kill(pid, SIGTERM);
  // Drains the rest so that the server never blocks on a full pipe.
  while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (elapsed_ms < 0) Die("the server never logged \"starting server on\"; its output:\n" + output);
  return elapsed_ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: tarvix_startup BINARY RUNS");
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(Once(argv[1]));
  std::sort(times.begin(), times.end());
  std::printf("{\"runs\":%d,\"min_ms\":%.2f,\"median_ms\":%.2f,\"max_ms\":%.2f}\n", runs,
              times.front(), times[times.size() / 2], times.back());
  return 0;
}
