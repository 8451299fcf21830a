// The memory that clients can make the server hold with requests they never
// finish. Opens COUNT connections to the server on loopback and sends on each
// either a head of 1 MiB of tiny fields without its end ("heads"), a head of
// 1 MiB in 99 fields without its end ("fields"), or a head that announces a
// body of 1000000 bytes and 300 KB of that body ("bodies");
// then samples the server's resident size, checks that a fresh GET /health is
// answered, closes all the connections and samples the resident size again
// after a moment. Prints one JSON line:
// {"mode":..,"conns":..,"refused":..,"rss_start_kib":..,"rss_peak_kib":..,
//  "rss_after_kib":..,"health_ms":..}
// where "refused" counts the connections the server answered 503 or closed.
//
//   tarvix_reqmem PORT SERVER_PID heads|fields|bodies COUNT
//
// Needs an open-file limit above COUNT (ulimit -n), as does the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using tarvix::bench::ConnectLoopback;
using tarvix::bench::Die;
using tarvix::bench::RSSKiB;

// A connection whose sends and receives give up after 10 s.
int Connect(int port) {
  int fd = ConnectLoopback(port);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends all of `bytes`; false when the server closed the connection first.
bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether the server has answered or closed the connection by now.
bool Refused(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Die("usage: tarvix_reqmem PORT SERVER_PID heads|fields|bodies COUNT");
  int port = std::atoi(argv[1]);
  std::string pid = argv[2];
  std::string mode = argv[3];
  int count = std::atoi(argv[4]);
  std::string payload;
  if (mode == "heads") {
    payload = "GET /health HTTP/1.1\r\nHost: x\r\n";
    while (payload.size() + 5 < (1 << 20) - 2) payload += "a:b\r\n";
  } else if (mode == "fields") {
    payload = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 98; ++i) payload += "X-" + std::to_string(i) + ": " + std::string(10500, 'v') + "\r\n";
  } else if (mode == "bodies") {
    payload = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{\"username\":\"";
    payload.append(300000 - 13, 'x');
  } else {
    Die("mode must be heads, fields or bodies");
  }

  long start = RSSKiB(pid);
  long peak = start;
  std::vector<int> fds;
  std::vector<bool> gone;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    gone.push_back(!SendAll(fd, payload));
    fds.push_back(fd);
    if (i % 50 == 0) peak = std::max(peak, RSSKiB(pid));
  }
  // The server reads what it accepted a moment after it was sent.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, RSSKiB(pid));
  }
  int refused = 0;
  for (size_t i = 0; i < fds.size(); ++i) refused += gone[i] || Refused(fds[i]) ? 1 : 0;

  auto began = std::chrono::steady_clock::now();
  int health = Connect(port);
  SendAll(health, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  char answer[512];
  ssize_t n = ::recv(health, answer, sizeof answer, 0);
  if (n < 12 || std::strncmp(answer, "HTTP/1.1 200", 12) != 0) Die("GET /health was not answered");
  double health_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  ::close(health);
  peak = std::max(peak, RSSKiB(pid));

  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = RSSKiB(pid);
  std::printf(
      "{\"mode\":\"%s\",\"conns\":%d,\"refused\":%d,\"rss_start_kib\":%ld,\"rss_peak_kib\":%ld,"
      "\"rss_after_kib\":%ld,\"health_ms\":%.1f}\n",
      mode.c_str(), count, refused, start, peak, after, health_ms);
  return 0;
}
