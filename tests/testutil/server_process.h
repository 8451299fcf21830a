// ServerProcess: the built server ($TARVIX_BINARY) as a child process in a
// temporary working directory of its own, with an environment of the test's
// choosing, its standard error captured line by line. The child is killed
// when the test process dies, so a test that times out leaves nothing behind;
// start it from the test's own thread (its death signal follows that thread).
#ifndef TARVIX_TESTUTIL_SERVER_PROCESS_H_
#define TARVIX_TESTUTIL_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/test_env.h"
#include "util/status.h"

namespace tarvix::testutil {

// A config.toml that switches MQTT off (an empty broker in the environment
// cannot do that).
inline constexpr std::string_view kNoMQTT = "[mqtt]\nbroker = \"\"\n";

struct ServerOptions {
  // The server's environment; beside it only PATH, HOME, LANG and TZ are
  // passed on from the test's own.
  Env env;
  // Written to config.toml when not empty.
  std::string config_toml;
  // Written to .env when set.
  std::optional<std::string> dot_env;
  // Sets SERVER_PORT to a free port unless `env` holds SERVER_PORT.
  bool pick_port = true;
  // The server's limit on open files when not 0.
  int max_files = 0;
  // Its command-line arguments.
  std::vector<std::string> args;
  // Keeps standard output for StandardOutput(); otherwise it is dropped.
  bool keep_stdout = false;
  // Leaves standard error unread until ReadStandardError(): a reader of the
  // log that has stalled.
  bool stall_stderr = false;
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(ServerOptions options);
  // Kills a server that is still running and removes its directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The SERVER_PORT handed to the server, 0 when it had none or not a number.
  int port() const { return port_; }
  // Its working directory.
  const std::string& dir() const { return dir_; }

  // Waits up to `limit` for a line of standard error, at index `from` or
  // later, that contains `text`; gives the line's index. Lines are whole
  // lines without their line feed.
  std::optional<size_t> WaitForLine(std::string_view text,
                                    std::chrono::milliseconds limit = std::chrono::seconds(15),
                                    size_t from = 0);
  // The lines so far.
  std::vector<std::string> Lines() const;
  // Everything written so far, for failure messages.
  std::string Output() const;
  // What it wrote to standard output, when kept; whole once it has exited.
  std::string StandardOutput() const;

  // Starts reading standard error when the options stalled it.
  void ReadStandardError();
  // Closes the unread end of standard error when the options stalled it: a
  // reader of the log that has gone away.
  void CloseStandardError();

  void Signal(int signal);
  // Its resident size in bytes (VmRSS), 0 once it has exited.
  size_t ResidentBytes() const;
  // The number of its threads (/proc/<pid>/task), 0 once it has exited.
  size_t Threads() const;
  // Waits up to `limit` for the exit and gives its status: the exit code, or
  // 128 plus the number of the signal that ended it. Once it is given, all of
  // standard error has been read.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  ServerProcess() = default;
  void ReadOutput(int fd);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  int stalled_fd_ = -1;  // the unread end of standard error

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_SERVER_PROCESS_H_
