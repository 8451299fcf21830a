/*
 * Start prepares a temporary directory and an environment, then spawns the server with its
 * standard error on a pipe. A reader thread splits what arrives into lines_, which WaitForLine,
 * Lines and Output read under mu_. With a stalled standard error the pipe's read end waits in
 * stalled_fd_ until ReadStandardError passes it to that thread or CloseStandardError closes it.
 * WaitForExit reaps the child and stores status_, after which neither Signal nor the destructor
 * touches the pid.
 */
#include "testutil/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testutil/spawn.h"

namespace tarvix::testutil {
namespace {

Status WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
  // caught by the check below.
  out.close();
  if (!out) return Status::Error("cannot write " + path);
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ServerOptions options) {
  std::optional<std::string> binary = GetEnv("TARVIX_BINARY");
  if (!binary || binary->empty()) return Status::Error("TARVIX_BINARY is not set");

  // Owned from here on, so an early return below runs the destructor, which removes whatever
  // directory was made.
  std::unique_ptr<ServerProcess> server(new ServerProcess);
  std::string pattern = GetEnv("TMPDIR").value_or("/tmp") + "/tarvix-server.XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Status::Error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  server->dir_ = pattern;
  if (!options.config_toml.empty()) {
    if (Status s = WriteFile(server->dir_ + "/config.toml", options.config_toml); !s.ok()) return s;
  }
  if (options.dot_env) {
    if (Status s = WriteFile(server->dir_ + "/.env", *options.dot_env); !s.ok()) return s;
  }

  Env env = options.env;
  if (options.pick_port && !env.contains("SERVER_PORT")) env["SERVER_PORT"] = std::to_string(FreePort());
  if (auto it = env.find("SERVER_PORT"); it != env.end()) {
    const std::string& text = it->second;
    // Text that does not start with a number leaves port_ at 0.
    std::from_chars(text.data(), text.data() + text.size(), server->port_);
  }
  for (const char* name : {"PATH", "HOME", "LANG", "TZ"}) {
    if (std::optional<std::string> value = GetEnv(name); value && !env.contains(name)) env[name] = *value;
  }
  std::vector<std::string> env_list;
  for (const auto& [name, value] : env) env_list.push_back(name + "=" + value);

  int out_fd = -1;
  if (options.keep_stdout) {
    out_fd = open((server->dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out_fd < 0) return Status::Error("open stdout: " + std::string(std::strerror(errno)));
  }
  int fds[2];
  // O_CLOEXEC keeps the write end out of unrelated children; a copy held there would delay the
  // reader's end of stream.
  if (pipe2(fds, O_CLOEXEC) != 0) return Status::Error("pipe: " + std::string(std::strerror(errno)));
  std::vector<std::string> argv = {*binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  server->pid_ = Spawn(argv, {.env = env_list,
                              .dir = server->dir_,
                              .stderr_fd = fds[1],
                              .quiet_stdout = true,
                              .stdout_fd = out_fd,
                              .die_with_parent = true,
                              .max_files = options.max_files});
  // Saved because the closes below may change errno before it is reported.
  int spawn_errno = errno;
  // The reader sees the end of the stream only when no write end is left open, this process's copy
  // included.
  close(fds[1]);
  if (out_fd >= 0) close(out_fd);
  if (server->pid_ < 0) {
    close(fds[0]);
    return Status::Error("fork: " + std::string(std::strerror(spawn_errno)));
  }
  server->stalled_fd_ = fds[0];
  if (!options.stall_stderr) server->ReadStandardError();
  return server;
}

void ServerProcess::ReadStandardError() {
  if (stalled_fd_ < 0) return;
  reader_ = std::thread([this, fd = stalled_fd_] { ReadOutput(fd); });
  // ReadOutput now owns the descriptor and closes it; -1 makes a second call do nothing and keeps
  // the destructor from closing it again.
  stalled_fd_ = -1;
}

void ServerProcess::CloseStandardError() {
  if (stalled_fd_ < 0) return;
  close(stalled_fd_);
  stalled_fd_ = -1;
}

ServerProcess::~ServerProcess() {
  // A pid that has been reaped may already belong to another process, so it is killed only while
  // status_ is unset. The kill comes before the join because the reader runs until the pipe's
  // write end closes.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (stalled_fd_ >= 0) close(stalled_fd_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void ServerProcess::ReadOutput(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end in the middle of a line: "ab\ncd" yields the line "ab" and keeps "cd", and a
    // following "e\n" completes "cde".
    partial.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      lines_.emplace_back(partial, start, end - start);
    }
    partial.erase(0, start);
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Output that ends without a line feed still counts as a last line.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  changed_.notify_all();
}

std::optional<size_t> ServerProcess::WaitForLine(std::string_view text,
                                                 std::chrono::milliseconds limit, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  // lines_ only grows, so an index stays valid and each line is examined once; passing the
  // returned index plus one as `from` finds the next match.
  for (size_t i = from;; ++i) {
    while (i >= lines_.size()) {
      if (eof_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // A line may have been added just as the wait timed out, so it is still examined before
        // giving up.
        if (i < lines_.size()) break;
        return std::nullopt;
      }
    }
    if (lines_[i].find(text) != std::string::npos) return i;
  }
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ServerProcess::Output() const {
  std::string out;
  for (const std::string& line : Lines()) out += line + "\n";
  return out;
}

std::string ServerProcess::StandardOutput() const {
  std::ifstream in(dir_ + "/stdout", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ServerProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

size_t ServerProcess::ResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the value in kB after the six characters of the label: 2048 there becomes
    // 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

size_t ServerProcess::Threads() const {
  std::error_code ec;
  size_t threads = 0;
  // The error_code overloads end the loop without throwing when the process goes away during the
  // count.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++threads;
  }
  return threads;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int wait_status = 0;
    // waitpid has no time limit of its own, so it is polled every 5 ms until the deadline. A
    // status found earlier skips the loop, since a child can be reaped only once.
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      status_ = ExitStatus(wait_status);
      break;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joining waits for the reader to reach the end of the pipe, so Lines() is complete when the
  // status is returned.
  if (reader_.joinable()) reader_.join();
  return status_;
}

}  // namespace tarvix::testutil
