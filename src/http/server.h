// The HTTP server: plain HTTP/1.x with keep-alive on one io_context per core,
// each run by a thread of its own, and one acceptor that hands the accepted
// connections to the contexts in turn. Request heads are limited to 1 MiB
// (and each header field to 64 KiB) and bodies to 1 MiB; reading a head,
// pauses within a body and stalled writes have optional time limits, and
// heads and bodies a minimum rate. The request bytes that all connections
// hold together have an optional budget. Idle keep-alive connections stay
// open until the process runs out of file descriptors; then those idle the
// longest are closed to make room, and after them those whose request is
// still arriving, the oldest first.
//
// Thread safety: Listen, Start and Shutdown of a Server are for one thread, the entry's;
// port() and connections() may be read from any. The Server refers to the
// IoPool and the Engine it is given, which must outlive it; the connections it
// accepts are its own.
#ifndef TARVIX_HTTP_SERVER_H_
#define TARVIX_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/engine.h"
#include "http/io_pool.h"
#include "util/status.h"

namespace tarvix::http {

// Limits of the connections; zero is no limit. A connection that exceeds a
// time limit or the minimum rate is closed without an answer.
struct Limits {
  std::chrono::seconds header{0};  // from the first byte of a request to the end of its head
  std::chrono::seconds body{0};    // the longest pause while a request body arrives
  std::chrono::seconds write{0};   // the longest stall of an answer's write
  // Header fields of a request; more are answered 431.
  size_t header_fields = 0;
  // Bytes of request heads and bodies held by all connections together,
  // beyond a few KiB each: a request that would need more is answered 503
  // and its connection closed.
  uint64_t request_memory = 0;
  // Bytes per second that a request's head and body must average once they
  // have taken more than 10 seconds.
  uint64_t min_request_rate = 0;
  // Connections open at once from one peer address; further ones are closed
  // as soon as they are accepted.
  size_t conns_per_client = 0;
};

class Server {
 public:
  Server(IoPool& pool, const Engine& engine, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` in host-and-port form; an empty host means
  // every local interface (":8080").
  Status Listen(std::string_view address);
  // The endpoint that Listen would bind for `address` ("[::]:8080"), or the
  // error it would give for an address it cannot read or resolve; binds
  // nothing.
  static Result<std::string> Resolve(std::string_view address);
  // The port bound by Listen (useful with port 0).
  unsigned short port() const;
  // Starts accepting connections.
  void Start();
  // The connections open now.
  size_t connections() const;
  // Bytes of request heads and bodies that the connections hold now, as
  // charged to the request memory budget.
  uint64_t request_memory() const;
  // Stops listening at once, closes every connection without a request in
  // progress (one is from the end of its head to the end of its answer) and
  // waits until the requests in progress have finished; "context deadline exceeded" when they
  // outlive `deadline`. A request whose body has not all come by half the
  // time is closed instead.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct State;  // shared with the connections; defined in server.cc

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvix::http

#endif  // TARVIX_HTTP_SERVER_H_
