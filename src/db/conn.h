// MySQLConn: one client connection of the pool, with its cache of prepared
// statements. Internal to the db module.
//
// Prepared statements run on the client's non-blocking calls, waiting for
// the socket in between: on a pool thread by poll(2) (Exec, Query,
// QueryEach), on the awaiting coroutine's I/O thread through Asio
// (ExecAsync, QueryEachAsync). Either way the same code runs them, and the
// connection's limits hold: a wait longer than its read or write limit fails
// the call as the client's own limit would.
#ifndef TARVIX_DB_CONN_H_
#define TARVIX_DB_CONN_H_

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <mysql.h>

#include "config/config.h"
#include "db/db.h"
#include "util/string_map.h"

namespace tarvix::db {

// The longest time limit in seconds that the client keeps (it counts in
// milliseconds); a longer one is cut to it.
constexpr int64_t kLongestLimit = INT_MAX / 1000;

class MySQLConn final : public PooledConn, public AsyncConn {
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

  boost::asio::awaitable<Result<uint64_t>> ExecAsync(std::string_view sql,
                                                     std::span<const Arg> args) override;
  boost::asio::awaitable<Status> QueryEachAsync(std::string_view sql, std::span<const Arg> args,
                                                const std::function<bool(RowView)>& row) override;

  Status Ping() override;
  // Costs one poll(2), no round trip.
  bool IdleAndOpen() const override;
  void BeginCheckout(bool reused) override;
  bool broken() const override { return broken_; }
  bool lost_before_use() const override { return lost_before_use_; }
  int failures() const override { return failures_; }
  AsyncConn* async() override { return this; }

  struct Registration;

 private:
  struct Statement;
  struct Waiter;
  class WaitHere;

  explicit MySQLConn(MYSQL* mysql);
  // The prepared statements' ground, awaited. With waiter_ set the waits go
  // through Asio; without it they block in poll(2) and the coroutine never
  // suspends.
  //
  // The cached statement for `sql`, prepared on first use, with `args` bound
  // and executed.
  boost::asio::awaitable<Result<Statement*>> Execute(std::string_view sql,
                                                     std::span<const Arg> args);
  boost::asio::awaitable<Result<Statement*>> Prepare(std::string_view sql);
  // Executes the statement and gives the number of affected rows.
  boost::asio::awaitable<Result<uint64_t>> ExecRows(std::string_view sql,
                                                    std::span<const Arg> args);
  // Executes the statement and hands its rows to `each`, as FetchRows.
  boost::asio::awaitable<Status> QueryRows(std::string_view sql, std::span<const Arg> args,
                                           bool unbuffered,
                                           const std::function<bool(RowView)>& each);
  // Hands the rows of an executed statement to `each` one by one, read from
  // the client's buffered copy of the result or, `unbuffered`, off the
  // connection as they arrive; once `each` returns false the remaining rows
  // are read and dropped.
  boost::asio::awaitable<Status> FetchRows(Statement& statement, bool unbuffered,
                                           const std::function<bool(RowView)>& each);
  // Waits for what a non-blocking call of the client asks for (MYSQL_WAIT_*
  // bits) and gives what came to pass, to hand to its _cont call.
  boost::asio::awaitable<int> WaitFor(int status);
  // Runs a text statement and hands its rows to `each` one by one, read
  // from the client's buffered copy of the result or, `unbuffered`, off the
  // connection as they arrive.
  Status TextRows(std::string_view sql, bool unbuffered, const std::function<bool(RowView)>& each);
  // Turns the connection's or the statement's last error into a Status and
  // notes what it means for the connection.
  Status Fail(unsigned int number, const char* sqlstate, const char* message, bool executed);
  // The socket as registered with the io_context of `executor`: kept from
  // the last call there, or registered now (and no longer with another).
  Result<boost::asio::posix::stream_descriptor*> RegisteredWith(
      const boost::asio::any_io_executor& executor);
  void Unregister();

  MYSQL* mysql_;
  std::shared_ptr<Waiter> waiter_;  // while a call is awaited on an I/O thread
  std::unique_ptr<Registration> registration_;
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
