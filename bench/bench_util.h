// What the benchmark tools share: a fatal error, a process's resident size
// and a loopback connection. Header-only; each tool is one program.
#ifndef TARVIX_BENCH_BENCH_UTIL_H_
#define TARVIX_BENCH_BENCH_UTIL_H_

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarvix::bench {

// Writes "<program>: <what>" and exits with status 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The resident size of process `pid` in KiB (VmRSS).
inline long RSSKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  Die("no VmRSS for process " + pid);
}

// A TCP connection to `port` on 127.0.0.1; dies when it cannot be made.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die(std::string("socket: ") + std::strerror(errno) + " (raise ulimit -n)");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

}  // namespace tarvix::bench

#endif  // TARVIX_BENCH_BENCH_UTIL_H_
