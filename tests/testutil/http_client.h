// A small blocking HTTP/1.1 client for tests, to 127.0.0.1 only: Connection,
// a connection kept alive across requests that can send malformed bytes and
// read whatever comes back even after the peer has stopped reading, and
// Fetch, one request on a connection of its own. Every read and write gives
// up after 15 seconds unless told otherwise. A Connection belongs to one
// thread at a time.
#ifndef TARVIX_TESTUTIL_HTTP_CLIENT_H_
#define TARVIX_TESTUTIL_HTTP_CLIENT_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace tarvix::testutil {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Headers headers;  // in the order received
  std::string body;

  // The first value of header `name` (letter case ignored), empty if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One TCP connection to 127.0.0.1; every read and write gives up after
// `limit`.
class Connection {
 public:
  static Result<Connection> Open(int port, std::chrono::seconds limit = std::chrono::seconds(15));

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Writes all of `bytes`.
  Status Send(std::string_view bytes);

  // Reads one response, its body by its Content-Length or its chunks; the
  // response to a HEAD request (`head`) has none.
  Result<Response> Read(bool head = false);

  // Reads the status line and header of one response and leaves its body
  // unread, for ReadToEnd: for an answer that streams.
  Result<Response> ReadHead();

  // Sends `method` `target` with `headers` (Host is added unless given) and
  // `body` (with its Content-Length when not empty, or for POST and PUT), and
  // reads its response.
  Result<Response> Request(std::string_view method, std::string_view target, const Headers& headers = {},
                           std::string_view body = {});

  // Everything the peer sends until it closes the connection, or until the
  // limit passes without a byte; *closed (when given) tells which.
  std::string ReadToEnd(bool* closed = nullptr);

  // Whether the peer has closed the connection: nothing more arrives.
  bool Closed();

 private:
  Connection(int fd, int port) : fd_(fd), port_(port) {}
  Result<Response> ReadMessage(bool head, bool header_only);
  Status Fill();

  int fd_ = -1;
  int port_ = 0;
  std::string buffer_;      // received, not yet consumed
  bool timed_out_ = false;  // the last read gave up waiting
};

// Request on a connection of its own.
Result<Response> Fetch(int port, std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string_view body = {});

// Fetch, tried again every 25 ms for up to 5 s while no answer comes: for a
// server that has just been started and may not listen yet.
Result<Response> FetchOnceListening(int port, std::string_view method, std::string_view target,
                                    const Headers& headers = {}, std::string_view body = {});

// Sends `bytes` exactly as given on a connection of its own and reads one
// response; fails ("end of stream" and the like) when the server closes the
// connection without one.
Result<Response> FetchRaw(int port, std::string_view bytes);

// The status code at the start of `raw` response bytes, 0 when there is none.
int StatusOf(std::string_view raw);

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_HTTP_CLIENT_H_
