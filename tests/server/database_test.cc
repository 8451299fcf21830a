/*
 * Checks how the server opens its database at start. OpenDatabase ends the process when it fails,
 * so it runs in death tests that match the exit code and the text on stderr, while OpenAndPing
 * brings the same kinds of failure back as a Status. The tests need a real database server and
 * skip without one; those about passwords create an account of their own and drop it in TearDown.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/db.h"
#include "server/server.h"
#include "db_testutil.h"
#include "testutil/test_env.h"

namespace tarvix::server {
namespace {

using db::Pool;
using db::Rows;

using db::testing::RunSync;
using db::testing::TestServer;

// Folds both stages into one Status: settings that Open rejects, and what the server answers to
// the probe. The pool lasts only for this call.
Status OpenAndPing(const config::DatabaseConfig& config) {
  Result<std::unique_ptr<Pool>> pool = Pool::Open(config);
  if (!pool.ok()) return pool.status();
  return RunSync((*pool)->Probe());
}

class OpenDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the test again up to its
    // EXPECT_EXIT, including SetUp, instead of carrying on from a fork of a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<config::DatabaseConfig> server = TestServer();
    if (!server) GTEST_SKIP() << db::testing::kNoServer;
    server_ = *server;
  }

  // Creates a user of its own with `password` and access to the test
  // database; dropped again at the end of the test.
  config::DatabaseConfig MakeUser(const std::string& password) {
    config::DatabaseConfig user = server_;
    // The process id also separates a death test's child, which runs MakeUser again, from the
    // account its parent is using.
    user.User = "u" + std::to_string(getpid());
    user.Password = password;
    admin_ = db::testing::MustOpen(server_);
    const std::string account = "'" + user.User + "'@'%'";
    // CREATE USER takes no arguments: the password goes in as a quoted literal.
    std::string quoted = "'";
    // Doubles quotes and backslashes, the two characters that would end or alter the literal: it's
    // becomes 'it''s'.
    for (char c : password) {
      if (c == '\'' || c == '\\') quoted.push_back(c);
      quoted.push_back(c);
    }
    quoted.push_back('\'');
    // The order matters: an account left under the same name would make CREATE USER fail, and
    // GRANT needs the account to exist.
    for (const std::string& sql :
         {"DROP USER IF EXISTS " + account, "CREATE USER " + account + " IDENTIFIED BY " + quoted,
          "GRANT ALL ON `" + server_.Name + "`.* TO " + account}) {
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
      Result<Rows> done = RunSync(admin_->QueryText(sql));
      EXPECT_TRUE(done.ok()) << sql << ": " << done.status().message();
    }
    account_ = account;
    return user;
  }

  void TearDown() override {
    // admin_ is null unless the test called MakeUser; TearDown also runs after a skipped SetUp.
    if (admin_ != nullptr) (void)RunSync(admin_->QueryText("DROP USER IF EXISTS " + account_));
  }

  config::DatabaseConfig server_;
  std::unique_ptr<Pool> admin_;
  std::string account_;
};

// The pattern is anchored at both ends, so this line must be all that is written to stderr.
TEST_F(OpenDatabaseTest, LogsSuccess) {
  EXPECT_EXIT(
      {
        std::unique_ptr<Pool> pool = OpenDatabase(server_);
        std::exit(pool != nullptr ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^[0-9/]{10} [0-9:]{8} connected to database\n$");
}

// The line names the address tried, which the client's text lacks.
TEST_F(OpenDatabaseTest, UnreachableServerEndsStartWithThePingLine) {
  config::DatabaseConfig config = server_;
  // Nothing listens on a free port, so the connection is refused, which is errno 111 on Linux.
  config.Port = testutil::FreePort();
  EXPECT_EXIT(OpenDatabase(config), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} failed to ping database: 127\\.0\\.0\\.1:[0-9]+: Can't "
              "connect to server on '127\\.0\\.0\\.1' \\(111\\)\n$");
}

TEST_F(OpenDatabaseTest, SettingsTheClientCannotTakeEndStartWithTheConnectLine) {
  config::DatabaseConfig config = server_;
  // The length 9 keeps the NUL and "word"; without it the password would be just "pass".
  config.Password = std::string("pass\0word", 9);
  EXPECT_EXIT(OpenDatabase(config), ::testing::ExitedWithCode(1),
              "failed to connect to database: database password holds a NUL character\n$");
  // Restores the valid password first, so that the port, above the limit of 65535, is the only bad
  // setting.
  config = server_;
  config.Port = 70000;
  EXPECT_EXIT(OpenDatabase(config), ::testing::ExitedWithCode(1),
              "failed to connect to database: invalid database port 70000\n$");
}

TEST_F(OpenDatabaseTest, WrongPasswordIsReportedWithoutThePassword) {
  config::DatabaseConfig user = MakeUser("right-one");
  user.Password = "wrong-secret";
  Status status = OpenAndPing(user);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Error 1045 (28000): Access denied for user '" + user.User +
                                  "'@'127.0.0.1' (using password: YES)");
  EXPECT_EQ(status.message().find("wrong-secret"), std::string::npos);
  EXPECT_EXIT(OpenDatabase(user), ::testing::ExitedWithCode(1),
              "failed to ping database: [^ ]+: Error 1045 \\(28000\\): Access denied for user");
}

TEST_F(OpenDatabaseTest, PasswordAndDatabaseNameMayHoldAnyCharacter) {
  config::DatabaseConfig user = MakeUser("p@ss:w/rd?%41 'x\"");
  Status status = OpenAndPing(user);
  EXPECT_TRUE(status.ok()) << status.message();

  // Such a name reaches the server as it stands, which knows no such database.
  config::DatabaseConfig config = server_;
  // If the name were decoded like a URL, %41 would turn into A and the server would complain about
  // 'no/such?dbA' instead.
  config.Name = "no/such?db%41";
  status = OpenAndPing(config);
  EXPECT_EQ(status.message(), "Error 1049 (42000): Unknown database 'no/such?db%41'");
}

}  // namespace
}  // namespace tarvix::server
