// The settings of the services that the test command starts (TARVIX_TEST_*),
// turned into what the server's environment needs, and a private MariaDB for
// tests that stop and start the database. Tests GTEST_SKIP() when a service
// they need is not configured.
#ifndef TARVIX_TESTUTIL_TEST_ENV_H_
#define TARVIX_TESTUTIL_TEST_ENV_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"

namespace tarvix::testutil {

// Environment variables for a child process, by name.
using Env = std::map<std::string, std::string>;

// The value of `name`, or nothing when it is unset.
std::optional<std::string> GetEnv(const char* name);

struct TestDatabase {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string name;
};

// The shared test database, or nothing when TARVIX_TEST_DB_HOST is unset.
std::optional<TestDatabase> TestDatabaseFromEnv();

// DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and DB_NAME for the server.
Env DatabaseEnv(const TestDatabase& db);

// A TCP port on which nothing listens at the moment of the call, and that
// no other test process of the run has been given while it still runs.
int FreePort();

// Runs `argv` (argv[0] looked up in PATH) and returns its exit status, or
// 128 plus the signal that ended it.
int RunCommand(const std::vector<std::string>& argv);

// Runs `sql` with the mariadb client as the test database's own user, with
// no database selected; gives the client's exit status.
int RunSQL(const TestDatabase& db, const std::string& sql);

// A MariaDB server of the test's own, made from TARVIX_TEST_DB_TEMPLATE with
// TARVIX_SERVICES, on a free loopback port, with the schema applied. Stop and
// Start keep its data; the destructor stops it and removes its folder.
class PrivateDatabase {
 public:
  // Fails when TARVIX_SERVICES or TARVIX_TEST_DB_TEMPLATE is unset, or when
  // three ports in turn could not be had.
  static Result<std::unique_ptr<PrivateDatabase>> Create(const std::string& name = "tarvixiot");
  ~PrivateDatabase();
  PrivateDatabase(const PrivateDatabase&) = delete;
  PrivateDatabase& operator=(const PrivateDatabase&) = delete;

  Status Stop();
  Status Start();  // again, on the same port
  // Stops the server process where it stands (SIGSTOP), with its sockets
  // open, and lets it run on again (SIGCONT).
  Status Freeze();
  Status Thaw();
  const TestDatabase& settings() const { return settings_; }

 private:
  PrivateDatabase() = default;
  Status SignalServer(int signal);
  std::string services_;
  std::string template_;
  std::string dir_;
  TestDatabase settings_;
  bool frozen_ = false;
};

// A mosquitto of the test's own on a free loopback port, made with
// TARVIX_SERVICES, which it can stop and start again on that port; the
// destructor stops it and removes its folder.
class PrivateBroker {
 public:
  // nullptr when TARVIX_SERVICES is unset or the broker does not start. With
  // `start` false it has its port but is not started yet.
  static std::unique_ptr<PrivateBroker> Create(bool start = true);
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  bool Start();
  bool Stop();
  int port() const { return port_; }

 private:
  PrivateBroker() = default;
  std::string services_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_TEST_ENV_H_
