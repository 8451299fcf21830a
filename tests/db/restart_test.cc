// A private MariaDB server, stopped and started again under a live pool.
#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "db_testutil.h"
#include "testutil/test_env.h"

namespace tarvix::db {
namespace {

using testing::RunSync;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::PrivateDatabase>> db = testutil::PrivateDatabase::Create();
    if (!db.ok()) GTEST_SKIP() << db.status().message() << " (run through scripts/test.sh)";
    db_ = std::move(db).value();
    config::DatabaseConfig config;
    config.Host = db_->settings().host;
    config.Port = db_->settings().port;
    config.User = db_->settings().user;
    config.Name = db_->settings().name;
    config.MaxOpenConns = 2;
    pool_ = testing::MustOpen(config);
  }

  Status Select() {
    Result<Rows> prepared = RunSync(pool_->Query("SELECT ? + 1", int64_t{41}));
    if (!prepared.ok()) return prepared.status();
    Result<Rows> text = RunSync(pool_->QueryText("SELECT 42"));
    if (!text.ok()) return text.status();
    EXPECT_EQ((*prepared)[0][0].Int(), 42);
    EXPECT_EQ((*text)[0][0].Int(), 42);
    return Status::OK();
  }

  std::unique_ptr<testutil::PrivateDatabase> db_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(RestartTest, StatementsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  ASSERT_TRUE(Select().ok());
  ASSERT_TRUE(db_->Stop().ok());
  Status down = Select();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.message(), "Can't connect to server on '127.0.0.1' (115)");
  ASSERT_TRUE(db_->Start().ok());
  Status back = Select();
  EXPECT_TRUE(back.ok()) << back.message();
}

TEST_F(RestartTest, IdleConnectionsClosedByARestartAreReplacedUnnoticed) {
  ASSERT_TRUE(Select().ok());  // leaves an idle connection with a cached statement
  ASSERT_TRUE(db_->Stop().ok());
  ASSERT_TRUE(db_->Start().ok());
  Status status = Select();
  EXPECT_TRUE(status.ok()) << status.message();
}

}  // namespace
}  // namespace tarvix::db
