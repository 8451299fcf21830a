// MySQLConn: one client connection of the pool, with its cache of prepared
// statements. Internal to the db module.
#ifndef TARVIX_DB_CONN_H_
#define TARVIX_DB_CONN_H_

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <mysql.h>

#include "config/config.h"
#include "db/db.h"
#include "util/string_map.h"

namespace tarvix::db {

// The longest time limit in seconds that the client keeps (it counts in
// milliseconds); a longer one is cut to it.
constexpr int64_t kLongestLimit = INT_MAX / 1000;

class MySQLConn final : public PooledConn {
 public:
  // Connects over TCP, authenticates and selects the database, with the
  // connect, read and write limits of `config` in force. `config` has been
  // checked by Pool::Open.
  static Result<std::unique_ptr<MySQLConn>> Connect(const config::DatabaseConfig& config);
  ~MySQLConn() override;

  Result<uint64_t> Exec(std::string_view sql, std::span<const Arg> args) override;
  Result<Rows> Query(std::string_view sql, std::span<const Arg> args) override;
  Status QueryEach(std::string_view sql, std::span<const Arg> args,
                   const std::function<bool(RowView)>& row) override;
  Result<Rows> QueryText(std::string_view sql) override;
  Status QueryTextEach(std::string_view sql, const std::function<bool(RowView)>& row) override;
  unsigned int last_error_number() const override { return last_error_number_; }

  Status Ping() override;
  // Costs one poll(2), no round trip.
  bool IdleAndOpen() const override;
  void BeginCheckout(bool reused) override;
  bool broken() const override { return broken_; }
  bool lost_before_use() const override { return lost_before_use_; }
  int failures() const override { return failures_; }

 private:
  struct Statement;

  explicit MySQLConn(MYSQL* mysql);
  // The cached statement for `sql`, prepared on first use, with `args` bound
  // and executed.
  Result<Statement*> Execute(std::string_view sql, std::span<const Arg> args);
  Result<Statement*> Prepare(std::string_view sql);
  // Executes the statement and hands its rows to `each`, as FetchRows.
  Status QueryRows(std::string_view sql, std::span<const Arg> args, bool unbuffered,
                   const std::function<bool(RowView)>& each);
  // Hands the rows of an executed statement to `each` one by one, read from
  // the client's buffered copy of the result or, `unbuffered`, off the
  // connection as they arrive; once `each` returns false the remaining rows
  // are read and dropped.
  Status FetchRows(Statement& statement, bool unbuffered, const std::function<bool(RowView)>& each);
  // Runs a text statement and hands its rows to `each` one by one, read
  // from the client's buffered copy of the result or, `unbuffered`, off the
  // connection as they arrive.
  Status TextRows(std::string_view sql, bool unbuffered, const std::function<bool(RowView)>& each);
  // Turns the connection's or the statement's last error into a Status and
  // notes what it means for the connection.
  Status Fail(unsigned int number, const char* sqlstate, const char* message, bool executed);

  MYSQL* mysql_;
  util::StringMap<std::unique_ptr<Statement>> cache_;
  bool reused_ = false;
  bool used_ = false;  // a statement has been sent during this checkout
  bool broken_ = false;
  bool lost_before_use_ = false;
  int failures_ = 0;
  unsigned int last_error_number_ = 0;
};

// "Error <number> (<SQLSTATE>): <message>" for errors of the server,
// "Error <number>: <message>" when it sent no SQLSTATE, and the bare message
// for failures of the client itself.
std::string ErrorText(unsigned int number, const char* sqlstate, const char* message);

}  // namespace tarvix::db

#endif  // TARVIX_DB_CONN_H_
