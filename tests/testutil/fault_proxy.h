// FaultProxy: a TCP proxy on loopback between the server and its database
// that loses a connection at a chosen moment, to test what the server makes
// of a statement whose answer never comes. It forwards bytes both ways
// unchanged until armed; then each chunk from the server (the database's
// client) that holds a given byte string, up to the number armed, is the
// last of its connection: the connection is reset on both sides before the
// chunk goes on, or once the database's answer to it has come back (the
// answer is dropped); or the chunk goes on and nothing more, either way, for
// as long as the server keeps the connection open: a database that has
// stopped answering on it.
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
  enum class Reset { kBeforeSending, kAfterAnswer, kStallAfterSending };

  // Listens on a free loopback port and forwards to 127.0.0.1:`port`.
  static Result<std::unique_ptr<FaultProxy>> Start(int port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // ResetOn's count that keeps the proxy armed until Disarm.
  static constexpr int kUntilDisarmed = -1;

  // Arms the proxy for `count` resets, on the next chunks that hold
  // `marker`, replacing what was armed before.
  void ResetOn(std::string marker, Reset when, int count = 1);
  // Forwards everything unchanged from now on.
  void Disarm();
  // Whether the armed resets have all happened (with kUntilDisarmed: at
  // least one), waiting up to `limit` for them.
  bool WaitForReset(std::chrono::milliseconds limit);
  // The resets (and stalls) since the last ResetOn.
  int resets();

 private:
  FaultProxy() = default;
  void Accept();
  void Forward(int client, int server);
  // Reads and drops what the server sends until it closes the connection.
  void Stall(int client);

  int listener_ = -1;
  int port_ = 0;
  int upstream_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable reset_;
  std::vector<std::thread> connections_;  // guarded by mu_
  std::string marker_;                    // guarded by mu_
  Reset when_ = Reset::kBeforeSending;    // guarded by mu_
  int armed_ = 0;                         // guarded by mu_; resets still to come
  int count_ = 0;                         // guarded by mu_; as armed
  int fired_ = 0;                         // guarded by mu_; since armed
};

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTUTIL_FAULT_PROXY_H_
