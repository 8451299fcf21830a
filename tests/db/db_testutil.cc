/*
 * Gives database tests a server configuration from the environment and a scratch database with the
 * schema loaded. ScratchDatabase creates its database through a pool that names none, then opens a
 * second pool on it for the schema and the test. Each statement runs through RunSync, so it has
 * ended before the next step starts. Failures are recorded as test failures, and the pool stays
 * null if it cannot be opened.
 */
#include "db_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tarvix::db::testing {

namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// "<test suite>_<test>" in the characters a database name may hold without
// quoting, made unique per process.
std::string ScratchName() {
  // Null outside a running test, so a name can only be made from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t_";
  for (char c : std::string(info->test_suite_name()) + "_" + info->name()) {
    name.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  // At most 48 characters are kept, the "t_" included, leaving room for the process id within the
  // server's 64-character limit. Tests whose names agree that far share a database name within a
  // process.
  name = name.substr(0, 48) + "_" + std::to_string(getpid());
  return name;
}

}  // namespace

std::optional<config::DatabaseConfig> TestServer() {
  if (*Env("TARVIX_TEST_DB_HOST") == '\0') return std::nullopt;
  config::DatabaseConfig config;
  config.Host = Env("TARVIX_TEST_DB_HOST");
  config.Port = std::atoi(Env("TARVIX_TEST_DB_PORT"));
  config.User = Env("TARVIX_TEST_DB_USER");
  config.Password = Env("TARVIX_TEST_DB_PASSWORD");
  config.Name = Env("TARVIX_TEST_DB_NAME");
  config.MaxOpenConns = 8;
  return config;
}

std::unique_ptr<Pool> MustOpen(const config::DatabaseConfig& config) {
  Result<std::unique_ptr<Pool>> pool = Pool::Open(config);
  EXPECT_TRUE(pool.ok()) << pool.status().message();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

Status ApplySchema(Pool& pool) { return ApplySQLFile(pool, "db/schema.sql"); }

Status ApplySQLFile(Pool& pool, const std::string& path) {
  std::ifstream file(TARVIX_SOURCE_DIR "/" + path);
  if (!file) return Status::Error("cannot read " + path);
  // The file is written for the command-line client: statements end with the
  // current delimiter at the end of a line, and DELIMITER lines change it.
  std::vector<std::string> statements;
  std::string delimiter = ";", statement, line;
  while (std::getline(file, line)) {
    if (line.rfind("DELIMITER ", 0) == 0) {
      delimiter = line.substr(10);
      continue;
    }
    if (line.rfind("--", 0) == 0) continue;
    // On a blank line the search gives npos, and adding 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    // With the delimiter "//", a body line "SET x = 1;" is kept and "END//" closes the statement
    // as "END".
    if (line.size() >= delimiter.size() &&
        line.compare(line.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      statements.push_back(statement + line.substr(0, line.size() - delimiter.size()));
      statement.clear();
    } else {
      statement += line + "\n";
    }
  }
  // One connection runs all statements in file order, stopping at the first error.
  return RunSync(pool.Run([&](Conn& conn) -> boost::asio::awaitable<Status> {
    for (const std::string& text : statements) {
      Result<Rows> result = co_await conn.QueryText(text);
      if (!result.ok()) co_return Status::Error(result.status().message() + " in: " + text);
    }
    co_return Status::OK();
  }));
}

ScratchDatabase::ScratchDatabase(const config::DatabaseConfig& server) : config_(server) {
  config_.Name = ScratchName();
  config::DatabaseConfig bare = server;
  // The database does not exist yet, and connecting with its name would be refused.
  bare.Name.clear();
  Result<std::unique_ptr<Pool>> admin = Pool::Open(bare);
  EXPECT_TRUE(admin.ok()) << admin.status().message();
  if (!admin.ok()) return;
  // Clears what an earlier process with the same id may have left behind.
  Result<Rows> created = RunSync((*admin)->QueryText("DROP DATABASE IF EXISTS " + config_.Name));
  if (created.ok()) created = RunSync((*admin)->QueryText("CREATE DATABASE " + config_.Name));
  EXPECT_TRUE(created.ok()) << created.status().message();

  Result<std::unique_ptr<Pool>> pool = Pool::Open(config_);
  EXPECT_TRUE(pool.ok()) << pool.status().message();
  if (!pool.ok()) return;
  pool_ = std::move(*pool);
  Status applied = ApplySchema(*pool_);
  EXPECT_TRUE(applied.ok()) << applied.message();
}

ScratchDatabase::~ScratchDatabase() {
  if (pool_ == nullptr) return;
  (void)RunSync(pool_->QueryText("DROP DATABASE IF EXISTS " + config_.Name));
}

}  // namespace tarvix::db::testing
