/*
 * Opens a pool for each table row, setting only the connection count, and checks for the exact
 * refusal text or success.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "db/db.h"

namespace tarvix::db {
namespace {

// The bound is checked before any connection is made.
TEST(PoolOpenTest, ConnectionsMustNumberFrom1To4096) {
  // Rows straddle both bounds: 0 fails and 1 opens, 4096 opens and 4097 fails. INT64_MAX must be
  // printed whole, so narrowing the count before the check would show.
  struct Case {
    int64_t connections;
    const char* error;  // nullptr: opens
  } cases[] = {
      {0, "max_open_conns must be at least 1, not 0"},
      {-1, "max_open_conns must be at least 1, not -1"},
      {4097, "max_open_conns must be at most 4096, not 4097"},
      {INT64_MAX, "max_open_conns must be at most 4096, not 9223372036854775807"},
      {1, nullptr},
      {4096, nullptr},
  };
  for (const Case& c : cases) {
    config::DatabaseConfig config;
    config.MaxOpenConns = c.connections;
    Result<std::unique_ptr<Pool>> pool = Pool::Open(config);
    if (c.error != nullptr) {
      EXPECT_EQ(pool.status().message(), c.error);
    } else {
      // The count identifies the failing row, as later rows still run.
      EXPECT_TRUE(pool.ok()) << c.connections << ": " << pool.status().message();
    }
  }
}

}  // namespace
}  // namespace tarvix::db
