/*
 * Plays the broker's side of MQTT over blocking loopback sockets, with its own small encoder and
 * parser, so that a mistake in the client's codec cannot cancel itself out here. FakeBroker
 * listens and hands out one Peer per connection, and the test then scripts that peer by reading
 * packets and writing prepared replies. A Peer's reads share buffer_: bytes beyond what one read
 * asked for stay there for the next, so packet reads, raw byte reads and RelayTo can follow one
 * another on one connection. Timeouts are turned into a deadline first, so data arriving in pieces
 * does not extend the wait.
 */
#include "fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tarvix::mqtt::testing {

namespace {

void PutUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Writes the body length in base 128, low digit first, with 0x80 on each digit that has another
// after it: 200 becomes 0xC8 0x01. The do-while makes an empty body still get its one zero byte.
std::string WithHeader(uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  size_t n = body.size();
  do {
    uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
  return out + body;
}

// Holds a reference, so the string must outlive the reader. Reading past the end throws
// std::out_of_range: U8 through at(), Str through its own check, because substr quietly returns
// less when the text is short.
class BodyReader {
 public:
  explicit BodyReader(const std::string& s) : s_(s) {}
  uint8_t U8() { return static_cast<uint8_t>(s_.at(pos_++)); }
  uint16_t U16() {
    uint16_t hi = U8();
    return static_cast<uint16_t>(hi << 8 | U8());
  }
  std::string Str() {
    uint16_t n = U16();
    std::string out = s_.substr(pos_, n);
    if (out.size() != n) throw std::out_of_range("short string");
    pos_ += n;
    return out;
  }
  bool done() const { return pos_ >= s_.size(); }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// Also true on hang-up or error, which the recv that follows then reports. A negative timeout
// would make poll wait forever, so the Peer methods test their remaining time before calling.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// The order of reads is the order on the wire. User name and password are present only when their
// flag bits, 0x80 and 0x40, are set; will fields are not expected.
ConnectView ParseConnect(const RawPacket& p) {
  BodyReader r(p.body);
  ConnectView v;
  v.protocol = r.Str();
  v.level = r.U8();
  v.flags = r.U8();
  v.keep_alive = r.U16();
  v.client_id = r.Str();
  if (v.flags & 0x80) v.username = r.Str();
  if (v.flags & 0x40) v.password = r.Str();
  EXPECT_TRUE(r.done()) << "bytes after the CONNECT payload";
  return v;
}

SubscribeView ParseSubscribe(const RawPacket& p) {
  BodyReader r(p.body);
  SubscribeView v;
  v.packet_id = r.U16();
  while (!r.done()) {
    v.filters.push_back(r.Str());
    EXPECT_EQ(r.U8(), 0) << "requested QoS";
  }
  return v;
}

std::string Connack(uint8_t return_code) {
  return std::string{0x20, 0x02, 0x00, static_cast<char>(return_code)};
}

std::string Suback(uint16_t packet_id, uint8_t return_code) {
  std::string body;
  PutUint16(body, packet_id);
  body.push_back(static_cast<char>(return_code));
  return WithHeader(0x90, body);
}

// The cast is needed because 0xD0 does not fit a signed char, and braces refuse a narrowing
// constant.
std::string Pingresp() { return std::string{static_cast<char>(0xD0), 0x00}; }

std::string PublishPacket(const std::string& topic, const std::string& payload, uint8_t qos,
                          uint16_t packet_id) {
  std::string body;
  PutUint16(body, static_cast<uint16_t>(topic.size()));
  body += topic;
  if (qos > 0) PutUint16(body, packet_id);
  body += payload;
  // The shift binds tighter than the or: QoS 1 gives 0x32 and QoS 2 gives 0x34.
  return WithHeader(static_cast<uint8_t>(0x30 | qos << 1), body);
}

Peer::~Peer() { Close(); }

// Setting -1 makes a second call harmless, and lets the destructor of a moved-from Peer close
// nothing.
void Peer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Tries the buffer before the clock, so a packet that has already arrived is returned even when no
// time is left. Otherwise it receives more and parses again from the start.
std::optional<RawPacket> Peer::Read(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A whole packet in the buffer?
    if (buffer_.size() >= 2) {
      size_t length = 0, i = 1, multiplier = 1;
      bool complete = false;
      for (; i < buffer_.size() && i <= 4; ++i, multiplier *= 128) {
        length += (static_cast<uint8_t>(buffer_[i]) & 0x7F) * multiplier;
        if ((static_cast<uint8_t>(buffer_[i]) & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      // Here i is the index of the last length byte, so the header takes i + 1 bytes: 2 for a
      // PINGREQ (i = 1, length 0), 3 when the length needs two bytes.
      if (complete && buffer_.size() >= i + 1 + length) {
        RawPacket p;
        p.type = static_cast<uint8_t>(buffer_[0]) >> 4;
        p.flags = static_cast<uint8_t>(buffer_[0]) & 0x0F;
        p.body = buffer_.substr(i + 1, length);
        buffer_.erase(0, i + 1 + length);
        return p;
      }
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (fd_ < 0 || left <= 0 || !WaitReadable(fd_, left)) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<RawPacket> Peer::ReadType(uint8_t type, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return std::nullopt;
    auto p = Read(left);
    if (!p || p->type == type) return p;
    // Type 12 is PINGREQ. Answering it keeps the client from giving up on the connection while the
    // test waits for something else; other packets are dropped.
    if (p->type == 12) Write(Pingresp());
  }
}

bool Peer::Fill(std::chrono::steady_clock::time_point deadline) {
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count());
  if (fd_ < 0 || left <= 0 || !WaitReadable(fd_, left)) return false;
  char chunk[4096];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

bool Peer::AwaitBytes(size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffer_.size() < n) {
    if (!Fill(deadline)) return false;
  }
  return true;
}

std::string Peer::ReadBytes(size_t n, int timeout_ms) {
  // On failure the bytes received so far stay in buffer_ for a later read.
  if (!AwaitBytes(n, timeout_ms)) return "";
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::string Peer::ReadUntil(const std::string& delimiter, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searches the whole buffer each time, so a delimiter split between two receives is still
    // found.
    if (size_t at = buffer_.find(delimiter); at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return out;
    }
    if (!Fill(deadline)) return "";
  }
}

void Peer::RelayTo(int port) {
  int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(up);
    return;
  }
  // The client may have sent tunnel data that an earlier read already took into buffer_; it has to
  // go first or the stream would lose its beginning.
  if (!buffer_.empty()) ::send(up, buffer_.data(), buffer_.size(), MSG_NOSIGNAL);
  buffer_.clear();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
  char chunk[16384];
  // Ends when either side closes or fails, or after 10 seconds with no traffic from either.
  for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      open = n > 0 && ::send(fds[1 - i].fd, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  ::close(up);
}

void Peer::Write(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool Peer::WaitClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (fd_ < 0) return true;
    if (left <= 0 || !WaitReadable(fd_, left)) return false;
    char chunk[4096];
    // Bytes that arrive while waiting are thrown away, not buffered. A reset counts as closed,
    // like an orderly end.
    if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
  }
}

FakeBroker::FakeBroker() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname then reports. From listen on,
  // clients can connect before the test calls Accept.
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    throw std::runtime_error("fake broker cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

FakeBroker::~FakeBroker() { ::close(fd_); }

std::optional<Peer> FakeBroker::Accept(int timeout_ms) {
  if (!WaitReadable(fd_, timeout_ms)) return std::nullopt;
  int fd = ::accept(fd_, nullptr, nullptr);
  if (fd < 0) return std::nullopt;
  return Peer(fd);
}

// Throws when no connection or CONNECT comes, so a script cannot go on without a session. The
// CONNECT is parsed before the CONNACK goes out.
Peer FakeBroker::AcceptSession(ConnectView* connect) {
  auto peer = Accept();
  if (!peer) throw std::runtime_error("no connection to the fake broker");
  auto p = peer->Read();
  if (!p || p->type != 1) throw std::runtime_error("no CONNECT at the fake broker");
  if (connect) *connect = ParseConnect(*p);
  peer->Write(Connack(0));
  return std::move(*peer);
}

}  // namespace tarvix::mqtt::testing
