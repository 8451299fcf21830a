#include "testutil/recording_writer.h"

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

}  // namespace tarvix::testutil
