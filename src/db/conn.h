// MySQLConn: one client connection of the pool, with its cache of prepared
// statements. Internal to the db module.
//
// Every call runs on the client's non-blocking calls and waits for the
// socket through the awaiting coroutine's executor, with the connection's
// limits in force: a wait longer than its connect, read or write limit
// fails the call as the client's own limit would.
#ifndef TARVIX_DB_CONN_H_
#define TARVIX_DB_CONN_H_

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <mysql.h>

#include "config/config.h"
#include "db/db.h"
#include "db/registration.h"
#include "util/string_map.h"

namespace tarvix::db {

// The longest time limit in seconds that the client keeps (it counts in
// milliseconds); a longer one is cut to it.
constexpr int64_t kLongestLimit = INT_MAX / 1000;

class MySQLConn final : public PooledConn {
 public:
  // Resolves the host, connects over TCP, authenticates and selects the
  // database, with the connect, read and write limits of `config` in force.
  // `config` has been checked by Pool::Open.
  static boost::asio::awaitable<Result<std::unique_ptr<MySQLConn>>> Connect(
      const config::DatabaseConfig& config);
  ~MySQLConn() override;

  boost::asio::awaitable<Result<uint64_t>> Exec(std::string_view sql,
                                                std::span<const Arg> args) override;
  boost::asio::awaitable<Status> QueryEach(std::string_view sql, std::span<const Arg> args,
                                           const std::function<bool(RowView)>& row) override;
  boost::asio::awaitable<Status> QueryTextEach(std::string_view sql,
                                               const std::function<bool(RowView)>& row) override;

  boost::asio::awaitable<Status> Ping() override;
  boost::asio::awaitable<void> Close() override;
  // Costs one poll(2), no round trip.
  bool IdleAndOpen() const override;
  void BeginCheckout(bool reused) override;
  bool broken() const override { return broken_; }
  bool lost_before_use() const override { return lost_before_use_; }
  int failures() const override { return failures_; }

 private:
  struct Statement;

  explicit MySQLConn(MYSQL* mysql);
  // Connects to one address (a numeric one, which the client resolves
  // without asking anybody); fails with the client's error.
  boost::asio::awaitable<Status> ConnectTo(const std::string& address,
                                           const config::DatabaseConfig& config);
  // The cached statement for `sql`, prepared on first use, with `args` bound
  // and executed.
  boost::asio::awaitable<Result<Statement*>> Execute(std::string_view sql,
                                                     std::span<const Arg> args);
  // Prepares `sql`, which is not in the cache, and caches it.
  boost::asio::awaitable<Result<Statement*>> Prepare(std::string_view sql);
  // Takes the statement for `sql` out of the cache and closes it.
  boost::asio::awaitable<void> Forget(std::string_view sql);
  // Hands the rows of an executed statement to `each` one by one, read off
  // the connection as they arrive; once `each` returns false the remaining
  // rows are read and dropped.
  boost::asio::awaitable<Status> FetchRows(Statement& statement,
                                           const std::function<bool(RowView)>& each);
  // Points the statement's result at its buffers, sized for its columns.
  Status BindResult(Statement& statement);
  // The fetched row as Fields in statement.row; a text longer than its
  // buffer is fetched again into a larger one, and `rebind` set.
  Status ReadRow(Statement& statement, bool* rebind);
  // Waits for what a non-blocking call of the client asks for (MYSQL_WAIT_*
  // bits) and gives what came to pass, to hand to its _cont call.
  boost::asio::awaitable<int> WaitFor(int status);
  // Turns the connection's or the statement's last error into a Status and
  // notes what it means for the connection.
  Status Fail(unsigned int number, const char* sqlstate, const char* message, bool executed);
  Status FailConn(bool executed);
  Status FailStmt(MYSQL_STMT* stmt, bool executed);

  MYSQL* mysql_;  // null once closed
  Registration registration_;
  util::StringMap<std::unique_ptr<Statement>> cache_;
  bool reused_ = false;
  bool used_ = false;  // a statement has been sent during this checkout
  bool broken_ = false;
  bool lost_before_use_ = false;
  int failures_ = 0;
};

// "Error <number> (<SQLSTATE>): <message>" for errors of the server,
// "Error <number>: <message>" when it sent no SQLSTATE, and the bare message
// for failures of the client itself.
std::string ErrorText(unsigned int number, const char* sqlstate, const char* message);

}  // namespace tarvix::db

#endif  // TARVIX_DB_CONN_H_
