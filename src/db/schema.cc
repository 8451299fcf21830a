#include "db/schema.h"

#include <string>

namespace tarvix::db {

boost::asio::awaitable<Status> CheckSchema(Pool& pool) {
  // Reads no row; it fails as the device statements would.
  Result<Rows> read = co_await pool.QueryText(
      "SELECT id, name, description, location, status_id, created_at, updated_at FROM devices "
      "LIMIT 0");
  if (read.ok()) co_return Status::OK();
  const Status& failed = read.status();
  if (failed.IsUnavailable() || failed.IsDeadlineExceeded()) co_return failed;
  co_return Status::NotFound("the database has no usable devices table (" + failed.message() +
                             "): apply db/schema.sql, or db/upgrade.sql to an older table");
}

}  // namespace tarvix::db
