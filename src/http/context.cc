#include "http/context.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

namespace tarvix::http {

boost::asio::awaitable<Status> ResponseWriter::WriteStreamHead(int status,
                                                              std::string_view headers) {
  stream_status_ = status;
  stream_headers_ = headers;
  stream_body_.clear();
  co_return Status::OK();
}

boost::asio::awaitable<Status> ResponseWriter::WriteStreamPiece(std::string_view data) {
  stream_body_.append(data);
  co_return Status::OK();
}

boost::asio::awaitable<Status> ResponseWriter::WriteStreamEnd() {
  co_return co_await WriteResponse(stream_status_, stream_headers_, stream_body_);
}

std::optional<std::string_view> Context::Header(std::string_view name) const {
  auto it = request_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request_.end()) return std::nullopt;
  auto value = it->value();
  return std::string_view(value.data(), value.size());
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  std::string_view rest = headers_;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    size_t end = rest.find("\r\n");
    if (boost::beast::iequals(rest.substr(0, colon), name)) return true;
    rest.remove_prefix(end + 2);
  }
  return false;
}

bool Context::SetHeader(std::string_view name, std::string_view value) {
  constexpr std::string_view kLineEnds = "\r\n";
  if (name.find_first_of(kLineEnds) != std::string_view::npos ||
      value.find_first_of(kLineEnds) != std::string_view::npos) {
    return false;
  }
  // Room for the usual one or two headers at once, not grown piece by piece.
  if (headers_.empty()) headers_.reserve(128);
  headers_.append(name);
  headers_.append(": ", 2);
  headers_.append(value);
  headers_.append("\r\n", 2);
  return true;
}

// Hands the writer's own coroutine on rather than wrapping it in another.
boost::asio::awaitable<Status> Context::Write(std::string_view body) {
  written_ = true;
  return writer_->WriteResponse(status_, headers_, body);
}

boost::asio::awaitable<Status> Context::BeginStream() {
  written_ = true;
  return writer_->WriteStreamHead(status_, headers_);
}

boost::asio::awaitable<Status> Context::WriteChunk(std::string_view data) {
  if (data.empty()) co_return Status::OK();  // an empty chunk would end the body
  co_return co_await writer_->WriteStreamPiece(data);
}

boost::asio::awaitable<Status> Context::EndStream() { return writer_->WriteStreamEnd(); }

boost::asio::awaitable<void> Context::Next() {
  // The last step runs as it is, without a loop around it: one coroutine
  // less for the handler at the end of every chain.
  if (!aborted_ && chain_ != nullptr && index_ + 1 == chain_->size()) {
    return (*chain_)[index_++](*this);
  }
  return RunSteps();
}

boost::asio::awaitable<void> Context::RunSteps() {
  while (!aborted_ && chain_ != nullptr && index_ < chain_->size()) {
    const HandlerFunc& step = (*chain_)[index_++];
    co_await step(*this);
  }
}

}  // namespace tarvix::http
