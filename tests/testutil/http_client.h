// A small blocking HTTP/1.1 client for tests: one request per connection to
// 127.0.0.1, one response read back, everything within 15 seconds.
#ifndef TARVIX_TESTUTIL_HTTP_CLIENT_H_
#define TARVIX_TESTUTIL_HTTP_CLIENT_H_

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

// Sends `method` `target` with `headers` (Host is added unless given) and
// `body` (with its Content-Length when not empty, or for POST and PUT).
Result<Response> Fetch(int port, std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string_view body = {});

// Fetch, tried again every 25 ms for up to 5 s while no answer comes: for a
// server that has just been started and may not listen yet.
Result<Response> FetchOnceListening(int port, std::string_view method, std::string_view target,
                                    const Headers& headers = {}, std::string_view body = {});

// Sends `bytes` exactly as given and reads one response; fails ("end of
// stream" and the like) when the server closes the connection without one.
Result<Response> FetchRaw(int port, std::string_view bytes);

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_HTTP_CLIENT_H_
