#include "db/schema.h"

#include <string>
#include <string_view>

namespace tarvix::db {

namespace {

// Each table with the columns that the server's statements use.
struct Table {
  std::string_view name;
  std::string_view columns;
};
constexpr Table kTables[] = {
    {"devices", "id, name, description, location, status_id, created_at, updated_at"},
    {"accounts", "name, password_hash, role, disabled, generation, created_at, updated_at"},
    {"revoked_tokens", "seq, jti, expires_at"},
};

}  // namespace

boost::asio::awaitable<Status> CheckSchema(Pool& pool) {
  for (const Table& table : kTables) {
    // Reads no row; it fails as the server's statements would.
    Result<Rows> read = co_await pool.QueryText("SELECT " + std::string(table.columns) + " FROM " +
                                                std::string(table.name) + " LIMIT 0");
    if (read.ok()) continue;
    const Status& failed = read.status();
    if (failed.IsUnavailable() || failed.IsDeadlineExceeded()) co_return failed;
    co_return Status::NotFound("the database has no usable " + std::string(table.name) + " table (" +
                               failed.message() + "): apply db/schema.sql, or db/upgrade.sql to an older table");
  }
  co_return Status::OK();
}

}  // namespace tarvix::db
