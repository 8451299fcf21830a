// The check that the database holds the tables the server uses, with the
// columns its statements read and write: a database that was never given
// db/schema.sql answers every device request with an error, so start-up and
// the readiness probe look for it.
//
// Thread safety: CheckSchema may run from any number of coroutines at once,
// as any call of the Pool.
#ifndef TARVIX_DB_SCHEMA_H_
#define TARVIX_DB_SCHEMA_H_

#include <boost/asio/awaitable.hpp>

#include "db/db.h"
#include "util/status.h"

namespace tarvix::db {

// OK when the devices, accounts and revoked_tokens tables are there with
// every column the server uses. NotFound when the server refuses to read one
// (no table, a column missing, no privilege), its text naming the first such
// table with the server's reason, and db/schema.sql and db/upgrade.sql; any
// other failure when the database could not be asked.
boost::asio::awaitable<Status> CheckSchema(Pool& pool);

}  // namespace tarvix::db

#endif  // TARVIX_DB_SCHEMA_H_
