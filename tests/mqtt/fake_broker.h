// A scripted MQTT broker for the client tests: it accepts connections on a
// loopback port and lets the test read and write raw packets, so that a test
// can show bytes and broker behaviour that a real broker does not.
#ifndef TARVIX_TESTS_MQTT_FAKE_BROKER_H_
#define TARVIX_TESTS_MQTT_FAKE_BROKER_H_

#include <cstdint>
#include <optional>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::mqtt::testing {

struct RawPacket {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::string body;
};

// The fields of a CONNECT as the broker reads them.
struct ConnectView {
  std::string protocol;
  uint8_t level = 0;
  uint8_t flags = 0;
  uint16_t keep_alive = 0;
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
ConnectView ParseConnect(const RawPacket& p);

struct SubscribeView {
  uint16_t packet_id = 0;
  std::vector<std::string> filters;
};
SubscribeView ParseSubscribe(const RawPacket& p);

// Broker-to-client packets.
std::string Connack(uint8_t return_code);
std::string Suback(uint16_t packet_id, uint8_t return_code);
std::string Pingresp();
std::string PublishPacket(const std::string& topic, const std::string& payload, uint8_t qos = 0,
                          uint16_t packet_id = 0);

// One accepted connection. Reads wait at most `timeout_ms` and return
// nullopt on timeout or when the client closed the connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  Peer(Peer&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
  }
  Peer& operator=(Peer&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  Peer(const Peer&) = delete;
  ~Peer();

  std::optional<RawPacket> Read(int timeout_ms = 3000);
  // Reads packets until one of `type` arrives, skipping PINGREQs.
  std::optional<RawPacket> ReadType(uint8_t type, int timeout_ms = 3000);
  // Reads exactly `n` bytes, or up to and including `delimiter`; empty on
  // timeout or close.
  std::string ReadBytes(size_t n, int timeout_ms = 3000);
  std::string ReadUntil(const std::string& delimiter, int timeout_ms = 3000);
  // Waits until at least `n` bytes have come, leaving them to the reads;
  // false on timeout or close.
  bool AwaitBytes(size_t n, int timeout_ms = 3000);
  void Write(const std::string& bytes);
  // Copies bytes both ways between this connection and 127.0.0.1:port until
  // either side closes (what a proxy does once its tunnel is set up).
  void RelayTo(int port);
  // Whether the client closes the connection within the time.
  bool WaitClosed(int timeout_ms = 3000);
  void Close();

 private:
  // Reads what the socket has into buffer_, waiting until `deadline`;
  // false on time-out, end of stream or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string buffer_;
};

class FakeBroker {
 public:
  FakeBroker();  // listens on 127.0.0.1 and a free port
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;

  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The next connection, or nullopt when none comes within the time.
  std::optional<Peer> Accept(int timeout_ms = 3000);
  // Accepts a connection and answers its CONNECT with return code 0.
  Peer AcceptSession(ConnectView* connect = nullptr);

 private:
  int fd_;
  int port_;
};

}  // namespace tarvix::mqtt::testing

#endif  // TARVIX_TESTS_MQTT_FAKE_BROKER_H_
