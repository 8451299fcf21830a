/*
 * Blocking sockets feed a Boost.Beast parser through a buffer that belongs to the connection. Fill
 * is the one place that receives: it appends to the buffer and notes whether a failure was a
 * timeout. ReadMessage takes bytes off the front of the buffer and leaves the rest for the next
 * call, so responses on one connection must be read in the order they arrive. The free functions
 * open a connection, use it for one exchange and close it on return.
 */
#include "testutil/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarvix::testutil {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The result points into `headers` and holds only while that list is unchanged. The sizes are
// compared first because strncasecmp looks at no more than the length of `name`, and "Host" would
// otherwise match "Hosts".
const std::string* Find(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return &value;
  }
  return nullptr;
}

Status Errno(const char* call) { return Status::Error(std::string(call) + ": " + std::strerror(errno)); }

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string* value = Find(headers, name);
  return value ? *value : "";
}

bool Response::HasHeader(std::string_view name) const { return Find(headers, name) != nullptr; }

Result<Connection> Connection::Open(int port, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  // The descriptor gets its owner at once, so the early return below closes it too.
  Connection c(fd, port);
  // With these timeouts a blocked call fails with EAGAIN or EWOULDBLOCK, which Fill records as a
  // timeout. A limit of zero would mean waiting forever.
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Errno("connect");
  return c;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      buffer_(std::move(other.buffer_)),
      timed_out_(other.timed_out_) {}

// Swapping hands the old descriptor to `other`; it is closed when `other` is destroyed, not by the
// assignment.
Connection& Connection::operator=(Connection&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(port_, other.port_);
  std::swap(buffer_, other.buffer_);
  std::swap(timed_out_, other.timed_out_);
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Status Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno("send");
    // The kernel may take only part of the data, so the loop goes on with what is left.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Result<Response> Connection::Read(bool head) { return ReadMessage(head, false); }

Result<Response> Connection::ReadHead() { return ReadMessage(false, true); }

Result<Response> Connection::ReadMessage(bool head, bool header_only) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(256 << 20);
  // The answer to HEAD may announce a Content-Length with no body behind it; without this the
  // parser would wait for those bytes.
  parser.skip(head);
  for (;;) {
    beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(buffer_), ec);
    // Only the bytes the parser used are dropped. It stops after the header before it takes any
    // body, so with `header_only` the start of a stream stays here for ReadToEnd.
    buffer_.erase(0, used);
    if (header_only ? parser.is_header_done() : parser.is_done()) break;
    if (ec && ec != bhttp::error::need_more) return Status::Error(ec.message());
    // After any progress the buffer is parsed again before the socket is read, since the rest of
    // the message may already be in it and a read would then block.
    if (used > 0) continue;
    if (Status s = Fill(); !s.ok()) {
      // A body without a length ends with the connection.
      if (!timed_out_ && parser.got_some() && parser.need_eof()) {
        parser.put_eof(ec);
        if (!ec) break;
      }
      return s;
    }
  }
  Response response;
  const auto& message = parser.get();
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

Result<Response> Connection::Request(std::string_view method, std::string_view target, const Headers& headers,
                                     std::string_view body) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!Find(headers, "host")) request.append("Host: 127.0.0.1:").append(std::to_string(port_)).append("\r\n");
  for (const auto& [name, value] : headers) request.append(name).append(": ").append(value).append("\r\n");
  // An empty POST or PUT still says "Content-Length: 0", while an empty GET sends no length at
  // all.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request.append("\r\n").append(body);
  if (Status s = Send(request); !s.ok()) return s;
  return Read(method == "HEAD");
}

std::string Connection::ReadToEnd(bool* closed) {
  while (Fill().ok()) {
  }
  // The loop above ends on the first failed read, and the flag set by that read tells a timeout
  // from the other endings.
  if (closed != nullptr) *closed = !timed_out_;
  return std::exchange(buffer_, std::string());
}

bool Connection::Closed() {
  // Unread bytes settle the question without touching the socket. If Fill does receive something,
  // it stays in the buffer for the next read.
  if (!buffer_.empty()) return false;
  return !Fill().ok();
}

Status Connection::Fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out_ = false;
      return Status::Error("end of stream");
    }
    if (n < 0) {
      timed_out_ = errno == EAGAIN || errno == EWOULDBLOCK;
      return Errno("recv");
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return Status::OK();
  }
}

Result<Response> Fetch(int port, std::string_view method, std::string_view target, const Headers& headers,
                       std::string_view body) {
  Result<Connection> c = Connection::Open(port);
  if (!c.ok()) return c.status();
  return c->Request(method, target, headers, body);
}

Result<Response> FetchOnceListening(int port, std::string_view method, std::string_view target,
                                    const Headers& headers, std::string_view body) {
  Result<Response> response = Fetch(port, method, target, headers, body);
  // One attempt has been made already, so up to 199 follow, with 199 times 25 ms, just under 5 s,
  // spent sleeping.
  for (int i = 1; i < 200 && !response.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    response = Fetch(port, method, target, headers, body);
  }
  return response;
}

Result<Response> FetchRaw(int port, std::string_view bytes) {
  Result<Connection> c = Connection::Open(port);
  if (!c.ok()) return c.status();
  if (Status s = c->Send(bytes); !s.ok()) return s;
  // The request is not parsed; its first five bytes alone decide whether the response is read as
  // one without a body.
  return c->Read(bytes.starts_with("HEAD "));
}

int StatusOf(std::string_view raw) {
  int status = 0;
  // In "HTTP/1.1 200" the code stands at offsets 9 to 11, hence the minimum of 12 bytes. If no
  // number is there, the status stays 0.
  if (raw.starts_with("HTTP/1.") && raw.size() >= 12) std::from_chars(raw.data() + 9, raw.data() + 12, status);
  return status;
}

}  // namespace tarvix::testutil
