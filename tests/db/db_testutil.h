// Helpers for tests that talk to the test MariaDB server: its settings from
// the environment, scratch databases with the schema applied, and a way to
// run a coroutine to completion.
#ifndef TARVIX_TESTS_DB_DB_TESTUTIL_H_
#define TARVIX_TESTS_DB_DB_TESTUTIL_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "db/db.h"

namespace tarvix::db::testing {

// The test server from TARVIX_TEST_DB_*; nullopt when they are unset.
std::optional<config::DatabaseConfig> TestServer();

// Message for GTEST_SKIP when TestServer() is nullopt.
inline constexpr char kNoServer[] = "TARVIX_TEST_DB_HOST is not set (run through scripts/test.sh)";

// Pool::Open that fails the current test (and gives null) when it fails.
std::unique_ptr<Pool> MustOpen(const config::DatabaseConfig& config);

// Applies db/schema.sql to the pool's database.
Status ApplySchema(Pool& pool);
// Applies a file of statements written for the command-line client, named
// relative to the source tree, to the pool's database.
Status ApplySQLFile(Pool& pool, const std::string& path);

// A database of its own for one test, named after the running test, made
// afresh with the schema applied and dropped again at the end.
class ScratchDatabase {
 public:
  // Fails the current test when the database cannot be made.
  explicit ScratchDatabase(const config::DatabaseConfig& server);
  ~ScratchDatabase();

  const config::DatabaseConfig& config() const { return config_; }
  Pool& pool() { return *pool_; }

 private:
  config::DatabaseConfig config_;
  std::unique_ptr<Pool> pool_;
};

// Runs `task` on `io`, from the calling thread, until it completes.
template <class T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  io.restart();
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), rethrow);
    io.run();
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        rethrow);
    io.run();
    if (!out) throw std::logic_error("the task never ended");
    return std::move(*out);
  }
}

// Runs `task` on an io_context of the calling thread until it completes.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  static thread_local boost::asio::io_context io;
  return RunOn(io, std::move(task));
}

}  // namespace tarvix::db::testing

#endif  // TARVIX_TESTS_DB_DB_TESTUTIL_H_
