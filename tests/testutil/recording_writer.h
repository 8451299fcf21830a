// RecordingWriter: an http::ResponseWriter that keeps the answer it is given,
// for tests that run the engine, a middleware or a handler in-process, and
// ServeInProcess, which runs one of them on a request. Not safe to share
// between threads; the answer it fills belongs to the caller.
#ifndef TARVIX_TESTUTIL_RECORDING_WRITER_H_
#define TARVIX_TESTUTIL_RECORDING_WRITER_H_

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "util/status.h"

namespace tarvix::testutil {

struct RecordedAnswer {
  bool written = false;
  int status = 0;
  std::string headers;
  std::string body;
  int pieces = 0;  // of a streamed answer
};

class RecordingWriter : public http::ResponseWriter {
 public:
  explicit RecordingWriter(RecordedAnswer* answer) : answer_(answer) {}
  boost::asio::awaitable<Status> WriteResponse(int status, std::string_view headers,
                                               std::string_view body) override;
  // Counts the pieces of a streamed answer, which the base class collects
  // and hands to WriteResponse at its end.
  boost::asio::awaitable<Status> WriteStreamPiece(std::string_view data) override;

 private:
  RecordedAnswer* answer_;
};

// Runs `handler` on `request` (routed as `path`) on an io_context of its own
// until it has ended, and returns what it answered.
RecordedAnswer ServeInProcess(const http::Request& request, std::string path,
                              const http::HandlerFunc& handler);

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_RECORDING_WRITER_H_
