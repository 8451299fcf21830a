// A private MariaDB server, stopped and started again under a live pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"
#include "db_testutil.h"

namespace tarvix::db {
namespace {

using testing::RunSync;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = Env("TARVIX_SERVICES");
    if (services_.empty() || Env("TARVIX_TEST_DB_TEMPLATE").empty()) {
      GTEST_SKIP() << "TARVIX_SERVICES or TARVIX_TEST_DB_TEMPLATE is not set (run through "
                      "scripts/test.sh)";
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvix-db-restart-" + std::to_string(getpid()));
    port_ = std::stoi(Shell("'" + services_ + "' free-port"));
    ASSERT_TRUE(Start());
    config_.Host = "127.0.0.1";
    config_.Port = port_;
    config_.User = "root";
    config_.Name = "mysql";  // present in every data folder
    config_.MaxOpenConns = 2;
    pool_ = testing::MustOpen(config_);
  }

  void TearDown() override {
    if (dir_.empty()) return;
    pool_.reset();
    Stop();
    std::filesystem::remove_all(dir_);
  }

  static std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
  }

  static std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) pclose(pipe);
    return out;
  }

  bool Start() {
    return std::system(("'" + services_ + "' mariadb-start '" + dir_.string() + "' " +
                        std::to_string(port_) + " >/dev/null")
                           .c_str()) == 0;
  }
  void Stop() {
    std::system(("'" + services_ + "' mariadb-stop '" + dir_.string() + "'").c_str());
  }

  Status Select() {
    Result<Rows> prepared = RunSync(pool_->Query("SELECT ? + 1", {int64_t{41}}));
    if (!prepared.ok()) return prepared.status();
    Result<Rows> text = RunSync(pool_->QueryText("SELECT 42"));
    if (!text.ok()) return text.status();
    EXPECT_EQ((*prepared)[0][0].Int(), 42);
    EXPECT_EQ((*text)[0][0].Int(), 42);
    return Status::OK();
  }

  std::string services_;
  std::filesystem::path dir_;
  int port_ = 0;
  config::DatabaseConfig config_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(RestartTest, StatementsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  ASSERT_TRUE(Select().ok());
  Stop();
  Status down = Select();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.message(), "Can't connect to server on '127.0.0.1' (115)");
  ASSERT_TRUE(Start());
  Status back = Select();
  EXPECT_TRUE(back.ok()) << back.message();
}

TEST_F(RestartTest, IdleConnectionsClosedByARestartAreReplacedUnnoticed) {
  ASSERT_TRUE(Select().ok());  // leaves an idle connection with a cached statement
  Stop();
  ASSERT_TRUE(Start());
  Status status = Select();
  EXPECT_TRUE(status.ok()) << status.message();
}

}  // namespace
}  // namespace tarvix::db
