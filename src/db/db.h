// The database layer: a bounded pool of MariaDB/MySQL connections and the
// statements the registry runs on them.
//
// How a call runs: the awaiting coroutine takes an idle connection from the
// pool, or, below the bound, makes one itself; otherwise it waits in the
// pool's queue until a call gives one back, for at most the acquire limit.
// The connection then runs the statement with the client's non-blocking
// calls (*_start, *_cont), waiting for the socket through the coroutine's
// own executor, and the coroutine resumes there with the answer; connecting,
// pinging and closing run the same way, and a host's name is resolved on
// the one thread the process keeps for that, made when the first name
// comes. The pool has no threads of its own, and no call blocks the thread
// it is awaited on.
//
// Statements with arguments are prepared on the server and reused per
// connection; values always travel as bound arguments. Errors that the
// server reported read "Error <number> (<SQLSTATE>): <message>"; failures of
// the client itself carry the client's message. A statement whose connection
// was lost after it had been sent fails in doubt (Status::IsInDoubt): it may
// have run or not.
//
// Thread safety: a Pool is safe for concurrent use: its calls may be awaited
// from coroutines on any threads at once. Close may be called from any
// thread; it needs no caller's io_context to run and waits for no call. A
// Conn belongs to the one call it is handed to, on that call's thread, and
// must not be kept beyond it. Open gives the caller sole ownership of the
// Pool; results (rows, counts, errors) are values the caller owns.
#ifndef TARVIX_DB_DB_H_
#define TARVIX_DB_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "db/datetime.h"
#include "util/status.h"

namespace tarvix::db {

// One column of the row at hand, pointing into the buffers of the call that
// read it: valid only while that row is. Integer columns arrive as
// integers, DATE, DATETIME and TIMESTAMP columns as times, all others as
// text (binary columns as their bytes).
class Field {
 public:
  Field() = default;  // NULL
  explicit Field(std::string_view text) : value_(text) {}
  explicit Field(int64_t number) : value_(number) {}
  explicit Field(Time time) : value_(time) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  // Each gives nullopt for NULL and for a column of another kind.
  std::optional<std::string_view> Text() const;
  std::optional<int64_t> Int() const;
  std::optional<Time> DateTime() const;

 private:
  friend class Value;
  std::variant<std::monostate, std::string_view, int64_t, Time> value_;
};

// A row handed over while it is read.
using RowView = std::span<const Field>;

// One column of a result row kept after the row has gone: a Field that owns
// its text.
class Value {
 public:
  Value() = default;  // NULL
  explicit Value(std::string text) : value_(std::move(text)) {}
  explicit Value(int64_t number) : value_(number) {}
  explicit Value(Time time) : value_(time) {}
  explicit Value(const Field& field);

  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  std::optional<std::string_view> Text() const;
  std::optional<int64_t> Int() const;
  std::optional<Time> DateTime() const;

 private:
  std::variant<std::monostate, std::string, int64_t, Time> value_;
};

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// A statement argument: text, a signed 64-bit integer, or bytes (which the
// server takes as a binary string, compared and stored byte for byte).
using Bytes = std::span<const uint8_t>;
using Arg = std::variant<std::string_view, int64_t, Bytes>;

// A connection checked out of the pool, used by one coroutine at a time and
// awaited on its thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a prepared statement; gives the number of affected rows.
  virtual boost::asio::awaitable<Result<uint64_t>> Exec(std::string_view sql,
                                                        std::span<const Arg> args) = 0;
  // Runs a prepared statement, handing each row to `row` as it arrives off
  // the connection; once `row` returns false the remaining rows are read
  // and dropped.
  virtual boost::asio::awaitable<Status> QueryEach(std::string_view sql,
                                                   std::span<const Arg> args,
                                                   const std::function<bool(RowView)>& row) = 0;
  // Sends a statement without arguments as plain text and hands its rows
  // (none for a statement without a result) to `row` as QueryEach does.
  virtual boost::asio::awaitable<Status> QueryTextEach(
      std::string_view sql, const std::function<bool(RowView)>& row) = 0;

  // QueryEach and QueryTextEach with the rows kept.
  boost::asio::awaitable<Result<Rows>> Query(std::string_view sql, std::span<const Arg> args);
  boost::asio::awaitable<Result<Rows>> QueryText(std::string_view sql);
};

// A connection as the pool keeps it: its statements, and what the pool asks
// of it around them. The client library's connection is the real one; tests
// hand the pool fakes.
class PooledConn : public Conn {
 public:
  // Asks the server whether it answers.
  virtual boost::asio::awaitable<Status> Ping() = 0;
  // Says goodbye to the server without waiting for it; the connection is
  // destroyed next. A connection destroyed without it closes all the same.
  virtual boost::asio::awaitable<void> Close() = 0;
  // False when the server has closed the connection or sent something
  // unasked while it was idle. Costs no round trip.
  virtual bool IdleAndOpen() const = 0;
  // Called at each checkout; `reused` tells whether the connection was idle
  // in the pool before.
  virtual void BeginCheckout(bool reused) = 0;
  // The connection can no longer be used and must be closed.
  virtual bool broken() const = 0;
  // The first statement of this checkout met a reused connection that the
  // server had already closed, before anything was executed.
  virtual bool lost_before_use() const = 0;
  // The statements of this checkout that failed.
  virtual int failures() const = 0;
};

// Makes a new connection with the pool's settings, awaited on the caller's
// executor like any call.
using Connector = std::function<boost::asio::awaitable<Result<std::unique_ptr<PooledConn>>>(
    const config::DatabaseConfig& config)>;

class Pool {
 public:
  // Makes a pool for the given settings without connecting. Fails when the
  // settings cannot be handed to the client (a NUL character in a text, a
  // port outside 1..65535, a number of connections outside 1..4096).
  static Result<std::unique_ptr<Pool>> Open(const config::DatabaseConfig& config);
  // The same with connections made by `connect` instead of the client
  // library's.
  static Result<std::unique_ptr<Pool>> Open(const config::DatabaseConfig& config,
                                            Connector connect);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // Close(); calls still under way keep what they use alive

  // Pings the server on a connection of the pool (making one if none is
  // idle), within the acquire limit like any call.
  boost::asio::awaitable<Status> Probe();

  // What the pool holds now, for monitoring.
  struct Stats {
    size_t open = 0;      // connections open (or being made for a call)
    size_t in_use = 0;    // connections checked out by a call (or being made for one)
    size_t waiting = 0;   // calls waiting for a free connection
    uint64_t errors = 0;  // since the start: calls with no connection to be had, in time or at
                          // all, and statements the server or the client failed
  };
  Stats stats() const;

  // Every call waiting for a connection fails with "database is closed" at
  // once, idle connections are closed, and so is each connection a call
  // under way gives back; later calls fail the same. Returns at once.
  void Close();

  // Awaits fn(Conn&), which gives an awaitable of a Status or a Result<T>,
  // with a checked-out connection, and gives its result. When no connection
  // can be had, or none comes free within the acquire limit, fn does not run
  // and the result carries that error. When the first statement finds a
  // reused connection already closed by the server, before anything was
  // executed, fn runs once more on another connection. A connection on which
  // a call failed for the network (a read or write limit ran out, the
  // server went away) is closed, never reused, and so is one whose call was
  // abandoned part-way (an exception, or its coroutine destroyed).
  template <class F>
  auto Run(F fn) -> boost::asio::awaitable<
      typename std::invoke_result_t<F&, Conn&>::value_type>;

  // One statement each, through Run. QueryEach hands each row to `row` on
  // the caller's thread; once `row` returns false the remaining rows are
  // read and dropped. The texts that the arguments point to must stay valid
  // until the call completes.
  boost::asio::awaitable<Result<uint64_t>> Exec(std::string_view sql, std::vector<Arg> args);
  boost::asio::awaitable<Status> QueryEach(std::string_view sql, std::vector<Arg> args,
                                           std::function<bool(RowView)> row);
  boost::asio::awaitable<Result<Rows>> Query(std::string_view sql, std::vector<Arg> args);
  boost::asio::awaitable<Result<Rows>> QueryText(std::string_view sql);
  // The same with the arguments listed: Exec(sql, id, name, int64_t{4}). A
  // braced list inside a co_await expression would trip GCC 12.
  template <class... A>
    requires(std::is_constructible_v<Arg, const A&> && ...)
  boost::asio::awaitable<Result<uint64_t>> Exec(std::string_view sql, const A&... args) {
    return Exec(sql, std::vector<Arg>{Arg(args)...});
  }
  template <class... A>
    requires(std::is_constructible_v<Arg, const A&> && ...)
  boost::asio::awaitable<Result<Rows>> Query(std::string_view sql, const A&... args) {
    return Query(sql, std::vector<Arg>{Arg(args)...});
  }

  struct Rep;  // the connections and the queue; defined in pool.cc

 private:
  explicit Pool(std::shared_ptr<Rep> rep);
  // The ground of Run: awaits job on a checked-out connection; fails when
  // no connection can be had.
  boost::asio::awaitable<Status> Use(std::function<boost::asio::awaitable<void>(Conn&)> job);

  std::shared_ptr<Rep> rep_;
};

template <class F>
auto Pool::Run(F fn)
    -> boost::asio::awaitable<typename std::invoke_result_t<F&, Conn&>::value_type> {
  using R = typename std::invoke_result_t<F&, Conn&>::value_type;
  std::optional<R> result;
  Status status = co_await Use([&](Conn& conn) -> boost::asio::awaitable<void> {
    result.emplace(co_await fn(conn));
  });
  if (!status.ok()) co_return R(std::move(status));
  co_return std::move(*result);
}

}  // namespace tarvix::db

#endif  // TARVIX_DB_DB_H_
