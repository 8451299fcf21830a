// Context: what every step of a handler chain sees of one request. It carries
// the parsed request, the path parameters, the values handed from middleware
// to handlers (one per type), the request error list and the response state.
// Steps are coroutines; a step runs the rest of the chain with Next() and can
// stop it with Abort(), while the steps before it still finish their work.
//
// Thread safety: a Context belongs to one request and is used by its steps
// one after another on that request's coroutine; it is not safe for use from
// several threads. It refers to the request and the ResponseWriter it is given,
// which must outlive it; what its accessors return is owned by the Context and
// lives as long as it (string_views until the next change of what they show).
#ifndef TARVIX_HTTP_CONTEXT_H_
#define TARVIX_HTTP_CONTEXT_H_

#include <any>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/status.h"

namespace tarvix::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// A panic: abandons the request at once, unwinding every step up to the
// recovery step, which answers 500. Kept for the impossible (a failed random
// source); every other failure is a Status that a step answers itself.
class Panic : public std::runtime_error {
 public:
  explicit Panic(Status status)
      : std::runtime_error(status.message()), status_(std::move(status)) {}
  const Status& status() const { return status_; }

 private:
  Status status_;
};

class Context;
using HandlerFunc = std::function<boost::asio::awaitable<void>(Context&)>;
using Chain = std::vector<HandlerFunc>;

// Sends responses for a Context; implemented by the connection.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes a whole response: status line, the given header lines (each
  // "Name: value\r\n"), Content-Length and the body.
  virtual boost::asio::awaitable<Status> WriteResponse(int status, std::string_view headers,
                                                       std::string_view body) = 0;
  // A response whose length is not known in advance: the head, then pieces
  // of the body, then the end; the connection cuts off a stream left
  // unended. By default the pieces are collected and go out through
  // WriteResponse at the end, for writers that do not stream.
  virtual boost::asio::awaitable<Status> WriteStreamHead(int status, std::string_view headers);
  virtual boost::asio::awaitable<Status> WriteStreamPiece(std::string_view data);
  virtual boost::asio::awaitable<Status> WriteStreamEnd();
  // The peer's address as text ("192.0.2.1", "2001:db8::1"; an IPv4 peer
  // of an IPv6 socket in its IPv4 form); empty when unknown.
  virtual std::string PeerAddress() const { return {}; }

 private:
  int stream_status_ = 0;
  std::string stream_headers_, stream_body_;
};

class Context {
 public:
  Context(const Request& request, std::string path, ResponseWriter* writer)
      : request_(request), path_(std::move(path)), writer_(writer) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request.
  const Request& request() const { return request_; }
  std::string_view method() const { return request_.method_string(); }
  // The percent-decoded path, without the query.
  const std::string& path() const { return path_; }
  std::string_view body() const { return request_.body(); }
  // The address of the connection's peer (ResponseWriter::PeerAddress).
  std::string PeerAddress() const { return writer_ == nullptr ? std::string() : writer_->PeerAddress(); }
  // First value of a request header (name in any letter case); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  // A path parameter such as "id"; empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  void AddParam(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }
  // The matched route's index in Engine::Routes(); -1 when none matched.
  int route() const { return route_; }
  void SetRoute(int index) { route_ = index; }

  // Values handed from a step to the steps after it, one per type (the
  // bearer check hands on auth::Claims): Put stores or replaces the value of
  // type T, Find gives it, or nullptr when none was put. A request's steps
  // run one after another on one coroutine, so the store needs no lock.
  template <typename T>
  void Put(T value);
  template <typename T>
  const T* Find() const;

  // Request error list, printed by the request log.
  void AddError(std::string message) { errors_.push_back(std::move(message)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // Response state. The status is 200 until a step sets another.
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  // Adds a response header. A name or value holding CR or LF, which would
  // end the header early and let the rest write headers of its own, is
  // refused: nothing is added, and the result is false.
  bool SetHeader(std::string_view name, std::string_view value);
  bool HasHeader(std::string_view name) const;
  // Whether the response has begun (its head has been handed to the client).
  bool written() const { return written_; }
  // Sends the response now: the status, the headers set so far and `body`.
  // Fails when the client has gone away. At most one response per request.
  boost::asio::awaitable<Status> Write(std::string_view body);
  // The same response in pieces, for a body that is sent while it is made:
  // BeginStream sends the status and the headers set so far, each WriteChunk
  // a piece of the body, EndStream the end. When the steps stop without
  // EndStream (a failure part-way), the connection is closed, so the client
  // never takes a partial body for a whole one.
  boost::asio::awaitable<Status> BeginStream();
  boost::asio::awaitable<Status> WriteChunk(std::string_view data);
  boost::asio::awaitable<Status> EndStream();

  // Chain control.
  void SetChain(const Chain* chain) { chain_ = chain; index_ = 0; }
  boost::asio::awaitable<void> Next();
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  boost::asio::awaitable<void> RunSteps();

  const Request& request_;
  std::string path_;
  ResponseWriter* writer_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::any> store_;  // at most one value per type
  std::vector<std::string> errors_;
  std::string headers_;  // "Name: value\r\n" lines set by steps
  int status_ = 200;
  int route_ = -1;
  bool written_ = false;
  bool aborted_ = false;
  const Chain* chain_ = nullptr;
  size_t index_ = 0;
};

template <typename T>
void Context::Put(T value) {
  for (std::any& stored : store_) {
    if (std::any_cast<T>(&stored) != nullptr) {
      stored = std::move(value);
      return;
    }
  }
  store_.emplace_back(std::move(value));
}

template <typename T>
const T* Context::Find() const {
  for (const std::any& stored : store_) {
    if (const T* value = std::any_cast<T>(&stored)) return value;
  }
  return nullptr;
}

}  // namespace tarvix::http

#endif  // TARVIX_HTTP_CONTEXT_H_
