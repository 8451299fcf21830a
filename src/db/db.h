// The database layer: a bounded pool of MariaDB/MySQL connections and the
// statements the registry runs on them. Pool::Run hands a function a
// checked-out connection on one of the pool's own threads, where it may
// block, and resumes the awaiting coroutine on its own executor. The single
// statements (Pool::Exec, Query, QueryEach) instead run on the awaiting
// coroutine's own thread whenever an idle connection is ready for them: the
// connection waits for the server through that thread's executor, so the
// request changes no thread. Connecting, pinging and the jobs of Run and
// Stream always take a pool thread. Either way the I/O threads never wait for the
// database.
//
// Statements with arguments are prepared on the server and reused per
// connection; values always travel as bound arguments. Errors that the
// server reported read "Error <number> (<SQLSTATE>): <message>"; failures of
// the client itself carry the client's message. A statement whose connection
// was lost after it had been sent fails in doubt (Status::IsInDoubt): it may
// have run or not.
//
// Thread safety: a Pool is safe for concurrent use: its calls may be awaited
// from coroutines on any threads at once, and Close waits for those under
// way, so the threads of calls awaited on their own thread must still be
// running their executors (Ping blocks, so it is for start-up, not an I/O
// thread). A Conn belongs
// to the one call it is handed to, on a pool thread, and must not be kept
// beyond it. Open and OpenDatabase give the caller sole ownership of the Pool;
// results (rows, counts, errors) are values the caller owns.
#ifndef TARVIX_DB_DB_H_
#define TARVIX_DB_DB_H_

#include <cstdint>
#include <exception>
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

// A connection checked out of the pool, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a prepared statement; gives the number of affected rows.
  virtual Result<uint64_t> Exec(std::string_view sql, std::span<const Arg> args) = 0;
  // Runs a prepared statement; gives all of its rows, read in full before
  // the first is looked at.
  virtual Result<Rows> Query(std::string_view sql, std::span<const Arg> args) = 0;
  // The same, handing each row to `row` as it arrives off the connection
  // instead of keeping them all; once `row` returns false the remaining
  // rows are read and dropped.
  virtual Status QueryEach(std::string_view sql, std::span<const Arg> args,
                           const std::function<bool(RowView)>& row) = 0;
  // Sends a statement without arguments as plain text; gives its rows (none
  // for a statement without a result).
  virtual Result<Rows> QueryText(std::string_view sql) = 0;
  // The same, handing each row to `row` as it arrives instead of keeping
  // them all; once `row` returns false the remaining rows are read and
  // dropped.
  virtual Status QueryTextEach(std::string_view sql, const std::function<bool(RowView)>& row) = 0;
};

// The statements of a connection awaited on the awaiting coroutine's own
// thread: the connection waits for the server through that coroutine's
// executor instead of blocking a thread.
class AsyncConn {
 public:
  virtual ~AsyncConn() = default;
  virtual boost::asio::awaitable<Result<uint64_t>> ExecAsync(std::string_view sql,
                                                             std::span<const Arg> args) = 0;
  virtual boost::asio::awaitable<Status> QueryEachAsync(
      std::string_view sql, std::span<const Arg> args,
      const std::function<bool(RowView)>& row) = 0;
};

// A connection as the pool keeps it: its statements, and what the pool asks
// of it around them. The client library's connection is the real one; tests
// hand the pool fakes.
class PooledConn : public Conn {
 public:
  // Asks the server whether it answers.
  virtual Status Ping() = 0;
  // False when the server has closed the connection or sent something
  // unasked while it was idle.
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
  // The same connection's statements awaited on the caller's thread, or null
  // when it runs statements on a pool thread only.
  virtual AsyncConn* async() { return nullptr; }
};

// Makes a new connection with the pool's settings; called on a pool thread.
using Connector =
    std::function<Result<std::unique_ptr<PooledConn>>(const config::DatabaseConfig& config)>;

class Pool {
 public:
  // Makes a pool for the given settings without connecting. Fails when the
  // settings cannot be handed to the client (a NUL character in a text, a
  // port outside 1..65535, a number of connections outside 1..4096) or when
  // the pool's threads cannot be started.
  static Result<std::unique_ptr<Pool>> Open(const config::DatabaseConfig& config);
  // The same with connections made by `connect` instead of the client
  // library's.
  static Result<std::unique_ptr<Pool>> Open(const config::DatabaseConfig& config,
                                            Connector connect);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // Close()

  // Checks out a connection (making one if none is idle), pings the server
  // and returns the connection to the pool. Blocks; meant for start-up.
  Status Ping();

  // The same from a coroutine: the ping runs on a pool thread like any call,
  // within the acquire limit.
  boost::asio::awaitable<Status> Probe();

  // What the pool holds now, for monitoring.
  struct Stats {
    size_t open = 0;      // connections open
    size_t in_use = 0;    // connections checked out by a call (or being made for one)
    size_t waiting = 0;   // calls waiting for a free connection
    uint64_t errors = 0;  // since the start: calls with no connection to be had, in time or at
                          // all, and statements the server or the client failed
  };
  Stats stats() const;

  // Waits for the running calls, then closes every connection. Later calls
  // fail with "database is closed".
  void Close();

  // Runs fn(Conn&) on a pool thread with a checked-out connection and gives
  // its result, which must be a Status or a Result<T>. When no connection
  // can be had, or none comes free within the acquire limit, fn does not run
  // and the result carries that error. When the first statement finds a
  // reused connection already closed by the server, before anything was
  // executed, fn runs once more on another connection. A connection on which
  // a call failed for the network (a read or write limit ran out, the
  // server went away) is closed, never reused.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> Run(F fn) {
    return Call(std::move(fn), false);
  }
  // The same for a job that hands its rows on while they arrive and so may
  // hold its connection as long as their consumer takes. At most half of
  // the connections (at least one) serve such jobs at once, so that they
  // never take the last ones from other calls; a further one waits for its
  // turn, within the acquire limit too.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> Stream(F fn) {
    return Call(std::move(fn), true);
  }

  // One statement each, on the caller's thread when an idle connection is
  // ready for that, otherwise through Run, with the same limits and the same
  // one run again on a connection found closed. QueryEach hands each row to
  // `row` while the caller waits, on whichever thread reads it; once `row`
  // returns false the remaining rows are read and dropped. The texts that
  // the arguments point to must stay valid until the call completes.
  boost::asio::awaitable<Result<uint64_t>> Exec(std::string_view sql, std::vector<Arg> args);
  boost::asio::awaitable<Status> QueryEach(std::string_view sql, std::vector<Arg> args,
                                           std::function<bool(RowView)> row);
  boost::asio::awaitable<Result<Rows>> Query(std::string_view sql, std::vector<Arg> args);
  // Through Run always.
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

  // The ground of Run and Stream, for a caller that hands results back
  // itself: runs job(conn) on a pool thread and returns at once. `done` is
  // called on that thread after the job (with OK, or with the exception
  // that left it), or in its place when no connection can be had (with
  // that error); by then the connection is back in the pool.
  using Done = std::function<void(std::exception_ptr, Status)>;
  void Post(std::function<void(Conn&)> job, bool streaming, Done done);

  struct Rep;  // the workers and their connections; defined in pool.cc

 private:
  explicit Pool(std::unique_ptr<Rep> rep);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> Call(F fn, bool streaming);
  // Awaits here(AsyncConn&) on the caller's thread when an idle connection
  // is ready for it, else runs there(Conn&) through Run; both give an R.
  // Defined and used in pool.cc only.
  template <class R, class Here, class There>
  boost::asio::awaitable<R> Statement(Here here, There there);
  // Runs job on a pool thread; fails when no connection can be had.
  boost::asio::awaitable<Status> Dispatch(std::function<void(Conn&)> job, bool streaming);

  std::unique_ptr<Rep> rep_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> Pool::Call(F fn, bool streaming) {
  using R = std::invoke_result_t<F&, Conn&>;
  // The coroutine is suspended until the job has finished, so the job may
  // write into this frame.
  std::optional<R> result;
  Status status = co_await Dispatch([&](Conn& conn) { result.emplace(fn(conn)); }, streaming);
  if (!status.ok()) co_return R(std::move(status));
  co_return std::move(*result);
}

// Opens the pool and pings the server, then logs "connected to database".
// On failure it logs "failed to connect to database: <error>" (settings
// refused, threads not started) or "failed to ping database: <error>" and
// ends the process.
std::unique_ptr<Pool> OpenDatabase(const config::DatabaseConfig& config);

}  // namespace tarvix::db

#endif  // TARVIX_DB_DB_H_
