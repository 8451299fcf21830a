// FaultProxy: a TCP proxy on loopback between the server and its database
// that loses a connection at a chosen moment, to test what the server makes
// of a statement whose answer never comes. It forwards bytes both ways
// unchanged until armed; then the first chunk from the server (the
// database's client) that holds a given byte string is the last: the
// connection is reset on both sides before the chunk goes on, or once the
// database's answer to it has come back (the answer is dropped).
//
// Thread safety: its calls are safe from any thread; the connections run on
// threads of its own, which the destructor ends.
#ifndef TARVIX_TESTUTIL_FAULT_PROXY_H_
#define TARVIX_TESTUTIL_FAULT_PROXY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/status.h"

namespace tarvix::testutil {

class FaultProxy {
 public:
  enum class Reset { kBeforeSending, kAfterAnswer };

  // Listens on a free loopback port and forwards to 127.0.0.1:`port`.
  static Result<std::unique_ptr<FaultProxy>> Start(int port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // Arms the proxy for one reset, on the next chunk that holds `marker`.
  void ResetOn(std::string marker, Reset when);
  // Whether the armed reset has happened, waiting up to `limit` for it.
  bool WaitForReset(std::chrono::milliseconds limit);

 private:
  FaultProxy() = default;
  void Accept();
  void Forward(int client, int server);

  int listener_ = -1;
  int port_ = 0;
  int upstream_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable reset_;
  std::vector<std::thread> connections_;  // guarded by mu_
  std::string marker_;                    // guarded by mu_; empty: not armed
  Reset when_ = Reset::kBeforeSending;    // guarded by mu_
  bool fired_ = false;                    // guarded by mu_
};

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_FAULT_PROXY_H_
