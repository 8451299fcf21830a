// The cost of idle keep-alive connections: reads the server's resident size,
// opens COUNT connections to it on loopback, sends one GET on each and reads
// its answer, so that every connection has served a request and now waits
// for the next one, then reads the resident size again.
// Prints one JSON line: {"conns":..,"rss_before_kib":..,"rss_after_kib":..}.
//
//   tarvix_idleconns PORT COUNT SERVER_PID [PATH]
//
// Needs an open-file limit above COUNT (ulimit -n), as does the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Reads one whole answer: the head, then Content-Length bytes of body.
void ReadAnswer(int fd) {
  std::string data;
  char buffer[4096];
  size_t body_start = std::string::npos, length = 0;
  for (;;) {
    if (body_start != std::string::npos && data.size() >= body_start + length) {
      if (data.compare(9, 1, "2") != 0) Die("answer: " + data.substr(0, data.find('\r')));
      return;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) Die("the server closed a connection before answering");
    data.append(buffer, static_cast<size_t>(n));
    if (body_start == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      for (const char* key : {"Content-Length:", "content-length:"}) {
        size_t at = data.find(key);
        if (at != std::string::npos && at < end) length = std::strtoul(&data[at + 15], nullptr, 10);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: tarvix_idleconns PORT COUNT SERVER_PID [PATH]");
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string pid = argv[3];
  const std::string path = argc > 4 ? argv[4] : "/health";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  const long before = RSSKiB(pid);
  std::vector<int> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    int fd = ConnectLoopback(port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      Die("write failed");
    }
    ReadAnswer(fd);
    fds.push_back(fd);
  }
  // Lets the server's threads settle after the last answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = RSSKiB(pid);
  std::printf("{\"conns\":%d,\"rss_before_kib\":%ld,\"rss_after_kib\":%ld}\n", count, before, after);
  for (int fd : fds) close(fd);
  return 0;
}
