#include "testutil/test_env.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/spawn.h"

namespace tarvix::testutil {

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<TestDatabase> TestDatabaseFromEnv() {
  std::optional<std::string> host = GetEnv("TARVIX_TEST_DB_HOST");
  if (!host || host->empty()) return std::nullopt;
  TestDatabase db;
  db.host = *host;
  db.port = std::atoi(GetEnv("TARVIX_TEST_DB_PORT").value_or("3306").c_str());
  db.user = GetEnv("TARVIX_TEST_DB_USER").value_or("root");
  db.password = GetEnv("TARVIX_TEST_DB_PASSWORD").value_or("");
  db.name = GetEnv("TARVIX_TEST_DB_NAME").value_or("tarvixiot");
  return db;
}

Env DatabaseEnv(const TestDatabase& db) {
  return {{"DB_HOST", db.host},
          {"DB_PORT", std::to_string(db.port)},
          {"DB_USER", db.user},
          {"DB_PASSWORD", db.password},
          {"DB_NAME", db.name}};
}

int FreePort() {
  const std::string dir = GetEnv("TMPDIR").value_or("/tmp");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The kernel hands out a port that is free on every interface; the
    // socket is closed at once.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    if (port == 0) return 0;
    // Tests run in parallel processes, and another one may have been handed
    // the same port a moment ago without having bound it yet. A lock per
    // port, held until this process ends, keeps each port to one of them.
    const std::string lock = dir + "/tarvix-test-port-" + std::to_string(port) + ".lock";
    int held = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (held < 0) return port;  // no place for locks: as good as it gets
    if (flock(held, LOCK_EX | LOCK_NB) == 0) return port;  // `held` stays open
    close(held);
  }
  return 0;
}

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv, {});
  if (pid < 0) return -1;
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return ExitStatus(wait_status);
}

int RunSQL(const TestDatabase& db, const std::string& sql) {
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "--protocol=tcp", "-h" + db.host,
                                   "-P" + std::to_string(db.port), "-u" + db.user};
  if (!db.password.empty()) argv.push_back("-p" + db.password);
  argv.insert(argv.end(), {"-e", sql});
  return RunCommand(argv);
}

Result<std::unique_ptr<PrivateDatabase>> PrivateDatabase::Create(const std::string& name) {
  std::optional<std::string> services = GetEnv("TARVIX_SERVICES");
  std::optional<std::string> templ = GetEnv("TARVIX_TEST_DB_TEMPLATE");
  if (!services || !templ) return Status::Error("TARVIX_SERVICES or TARVIX_TEST_DB_TEMPLATE is not set");
  std::unique_ptr<PrivateDatabase> db(new PrivateDatabase);
  db->services_ = *services;
  db->template_ = *templ;
  std::string pattern = GetEnv("TMPDIR").value_or("/tmp") + "/tarvix-db.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return Status::Error("mkdtemp: " + std::string(std::strerror(errno)));
  }
  db->dir_ = pattern;
  db->settings_ = {.host = "127.0.0.1", .port = 0, .user = "root", .password = "", .name = name};
  // A port found free may be taken by another test before mariadbd binds it.
  for (int attempt = 1;; ++attempt) {
    db->settings_.port = FreePort();
    Status started = db->Start();
    if (started.ok()) break;
    if (attempt == 3) return started;
  }
  if (RunCommand({"bash", db->services_, "mariadb-schema", db->dir_, name}) != 0) {
    return Status::Error("applying the schema to the private database failed");
  }
  return db;
}

namespace {

// Whether every thread of process `pid` is in the stopped state ('T' after
// the command name's closing parenthesis in its stat line).
bool AllThreadsStopped(pid_t pid) {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'T') return false;
  }
  return !error;
}

}  // namespace

PrivateDatabase::~PrivateDatabase() {
  if (frozen_) Thaw();  // a frozen server would not stop
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

Status PrivateDatabase::Stop() {
  if (RunCommand({"bash", services_, "mariadb-stop", dir_}) != 0) {
    return Status::Error("stopping the private database failed");
  }
  return Status::OK();
}

Status PrivateDatabase::Start() {
  if (RunCommand({"bash", services_, "mariadb-start", dir_, std::to_string(settings_.port), template_}) != 0) {
    return Status::Error("starting the private database on port " + std::to_string(settings_.port) +
                         " failed");
  }
  return Status::OK();
}

Status PrivateDatabase::Freeze() {
  Status s = SignalServer(SIGSTOP);
  frozen_ = s.ok();
  return s;
}

Status PrivateDatabase::Thaw() {
  Status s = SignalServer(SIGCONT);
  frozen_ = !s.ok();
  return s;
}

Status PrivateDatabase::SignalServer(int signal) {
  std::ifstream file(dir_ + "/mariadbd.pid");
  pid_t pid = 0;
  if (!(file >> pid) || pid <= 0) return Status::Error("no pid file in " + dir_);
  if (::kill(pid, signal) != 0) return Status::Error("kill: " + std::string(std::strerror(errno)));
  if (signal != SIGSTOP) return Status::OK();
  // kill() returns before the signal has stopped every thread of the server;
  // on a busy machine it could still answer a query sent right after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!AllThreadsStopped(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return Status::Error("the private database did not stop within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status::OK();
}

std::unique_ptr<PrivateBroker> PrivateBroker::Create(bool start) {
  std::optional<std::string> services = GetEnv("TARVIX_SERVICES");
  if (!services) return nullptr;
  auto broker = std::unique_ptr<PrivateBroker>(new PrivateBroker());
  broker->services_ = *services;
  std::string pattern = GetEnv("TMPDIR").value_or("/tmp") + "/tarvix-broker.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  broker->dir_ = pattern;
  broker->port_ = FreePort();
  if (start && !broker->Start()) return nullptr;
  return broker;
}

PrivateBroker::~PrivateBroker() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PrivateBroker::Start() {
  return RunCommand({"bash", services_, "mosquitto-start", dir_, std::to_string(port_)}) == 0;
}

bool PrivateBroker::Stop() { return RunCommand({"bash", services_, "mosquitto-stop", dir_}) == 0; }

}  // namespace tarvix::testutil
