// The broker ceiling: QoS-0 PUBLISH packets of the ping's topic and size
// written straight to the broker for a fixed time on CONNECTIONS connections
// (one thread each), PER_WRITE packets in each write. One connection with
// PER_WRITE at the number of requests in flight is the most that a client
// whose publications are queued together can give the broker. The count is
// of packets the broker has read: at the end each connection sends PINGREQ
// and waits for its PINGRESP, which the broker answers only after every
// packet before it. Prints one JSON line: {"rps":..,"messages":..,"seconds":..}.
//
//   tarvix_mqttceiling PORT CONNECTIONS PER_WRITE SECONDS [TOPIC [PAYLOAD_BYTES]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using tarvix::bench::ConnectLoopback;
using tarvix::bench::Die;

using Clock = std::chrono::steady_clock;

std::string RemainingLength(size_t n) {
  std::string out;
  do {
    uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (n > 0);
  return out;
}

std::string Field(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string ConnectPacket(const std::string& client_id) {
  // MQTT 3.1.1, clean session, keep-alive 30 s.
  std::string body = Field("MQTT") + std::string("\x04\x02\x00\x1e", 4) + Field(client_id);
  return "\x10" + RemainingLength(body.size()) + body;
}

std::string PublishPacket(const std::string& topic, const std::string& payload) {
  std::string body = Field(topic) + payload;
  return "\x30" + RemainingLength(body.size()) + body;
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0) Die(std::string("write: ") + std::strerror(errno));
    at += static_cast<size_t>(n);
  }
}

// Reads until a packet of `type` (the high nibble) has come; the broker
// sends nothing else to a client without subscriptions.
void ReadUntil(int fd, uint8_t type) {
  std::string buffer;
  for (;;) {
    char chunk[256];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) Die("the broker closed the connection");
    buffer.append(chunk, static_cast<size_t>(n));
    while (buffer.size() >= 2) {
      size_t length = static_cast<uint8_t>(buffer[1]);  // CONNACK and PINGRESP are short
      if (buffer.size() < 2 + length) break;
      if ((static_cast<uint8_t>(buffer[0]) >> 4) == type) return;
      buffer.erase(0, 2 + length);
    }
  }
}

int Dial(int port, const std::string& client_id) {
  int fd = ConnectLoopback(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the server's client
  WriteAll(fd, ConnectPacket(client_id));
  ReadUntil(fd, 2);  // CONNACK
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    Die("usage: tarvix_mqttceiling PORT CONNECTIONS PER_WRITE SECONDS [TOPIC [PAYLOAD_BYTES]]");
  }
  int port = std::atoi(argv[1]);
  int connections = std::atoi(argv[2]);
  int per_write = std::atoi(argv[3]);
  double seconds = std::atof(argv[4]);
  std::string topic = argc > 5 ? argv[5] : "tarvixiot";
  // "2026-01-01T10:00:00Z": the ping's timestamp in a zone at UTC.
  size_t payload_bytes = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 20;
  if (port <= 0 || connections <= 0 || per_write <= 0 || seconds <= 0) Die("bad arguments");

  std::string batch;
  const std::string one = PublishPacket(topic, std::string(payload_bytes, 'x'));
  for (int i = 0; i < per_write; ++i) batch += one;

  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    fds.push_back(Dial(port, "tarvix-mqttceiling-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(i)));
  }
  std::atomic<uint64_t> messages{0};
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      uint64_t sent = 0;
      while (Clock::now() < end) {
        WriteAll(fd, batch);
        sent += static_cast<uint64_t>(per_write);
      }
      WriteAll(fd, std::string("\xc0\x00", 2));  // PINGREQ: answered after all of the above
      ReadUntil(fd, 13);
      messages.fetch_add(sent);
    });
  }
  for (std::thread& t : threads) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) {
    WriteAll(fd, std::string("\xe0\x00", 2));  // DISCONNECT
    ::close(fd);
  }
  std::printf("{\"rps\":%.1f,\"messages\":%llu,\"seconds\":%.3f}\n", messages.load() / took,
              static_cast<unsigned long long>(messages.load()), took);
  return 0;
}
