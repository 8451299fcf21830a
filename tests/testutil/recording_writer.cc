/*
 * A handler runs here without a socket, and its answer is copied into a plain struct that the
 * caller can inspect.
 */
#include "testutil/recording_writer.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tarvix::testutil {

boost::asio::awaitable<Status> RecordingWriter::WriteResponse(int status, std::string_view headers,
                                                              std::string_view body) {
  answer_->written = true;
  answer_->status = status;
  answer_->headers = headers;
  answer_->body = body;
  co_return Status::OK();
}

boost::asio::awaitable<Status> RecordingWriter::WriteStreamPiece(std::string_view data) {
  ++answer_->pieces;
  co_return co_await ResponseWriter::WriteStreamPiece(data);
}

RecordedAnswer ServeInProcess(const http::Request& request, std::string path,
                              const http::HandlerFunc& handler) {
  RecordedAnswer answer;
  RecordingWriter writer(&answer);
  http::Context c(request, std::move(path), &writer);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(c), boost::asio::detached);
  // The coroutine uses the context, writer and answer, all locals of this function, so it has to
  // run to its end before the return. If the handler writes nothing, `written` stays false.
  io.run();
  return answer;
}

}  // namespace tarvix::testutil
