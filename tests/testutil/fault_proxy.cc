/*
 * An acceptor thread takes clients from a loopback listener, opens a connection to the upstream
 * port for each and hands the pair to a thread running Forward, which relays chunks until one side
 * ends. Forward checks each chunk from the client under mu_ against the armed marker; a match ends
 * that connection in the way ResetOn chose. The arming state and counters are shared through mu_,
 * and reset_ wakes WaitForReset when fired_ grows. The accept and relay loops poll for at most
 * kTickMs at a time, so they notice the stop_ set by the destructor, which then joins them.
 */
#include "testutil/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvix::testutil {

namespace {

// How often the threads look at the stop flag.
constexpr int kTickMs = 50;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Closes with a reset instead of an orderly end.
void ResetAndClose(int fd) {
  // Lingering for zero seconds makes close send a reset, so the peer's read fails instead of
  // seeing an end of stream.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes sending to a closed peer fail with EPIPE; a SIGPIPE would by default end
    // the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void FaultProxy::Stall(int client) {
  char buffer[4096];
  while (!stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    if (::recv(client, buffer, sizeof buffer, 0) <= 0) return;
  }
}

Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(int port) {
  std::unique_ptr<FaultProxy> proxy(new FaultProxy());
  proxy->upstream_ = port;
  proxy->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (proxy->listener_ < 0) return Status::Error(std::string("socket: ") + std::strerror(errno));
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into `address`.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(proxy->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(proxy->listener_, 64) != 0 ||
      ::getsockname(proxy->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Status::Error(std::string("listen: ") + std::strerror(errno));
  }
  proxy->port_ = ntohs(address.sin_port);
  // Started last, so that the thread finds listener_ and upstream_ already set.
  proxy->acceptor_ = std::thread([p = proxy.get()] { p->Accept(); });
  return proxy;
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // The acceptor goes first: after it no thread is added to connections_.
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, since Forward takes mu_ and could not finish while
    // it was held here.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

void FaultProxy::ResetOn(std::string marker, Reset when, int count) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  when_ = when;
  // armed_ counts down as chunks match, while count_ keeps the total for WaitForReset.
  armed_ = count_ = count;
  fired_ = 0;
}

void FaultProxy::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = 0;
}

bool FaultProxy::WaitForReset(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Compared as it is, kUntilDisarmed (-1) would be met at once, with fired_ still 0.
  const int wanted = count_ == kUntilDisarmed ? 1 : count_;
  return reset_.wait_for(lock, limit, [&] { return fired_ >= wanted; });
}

int FaultProxy::resets() {
  std::lock_guard lock(mu_);
  return fired_;
}

void FaultProxy::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(upstream_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, client, server] { Forward(client, server); });
  }
}

void FaultProxy::Forward(int client, int server) {
  char buffer[65536];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, kTickMs) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if (p[side].revents == 0) continue;
      const int from = p[side].fd, to = side == 0 ? server : client;
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      const std::string_view chunk(buffer, static_cast<size_t>(n));
      std::unique_lock lock(mu_);
      // The marker has to lie within one received chunk. An armed_ of -1 passes this test too and
      // is not counted down.
      const bool last = side == 0 && armed_ != 0 && chunk.find(marker_) != chunk.npos;
      const Reset when = when_;
      if (last && armed_ > 0) --armed_;
      lock.unlock();
      if (!last) {
        open = SendAll(to, chunk.data(), chunk.size());
        continue;
      }
      if (when == Reset::kStallAfterSending) {
        // Counted before the chunk is sent, because Stall may last as long as the connection; the
        // resets below are counted only once both sockets are closed.
        lock.lock();
        ++fired_;
        reset_.notify_all();
        lock.unlock();
        if (SendAll(to, chunk.data(), chunk.size())) Stall(client);
        open = false;
        break;
      }
      if (when == Reset::kAfterAnswer && SendAll(to, chunk.data(), chunk.size())) {
        // The answer is read and dropped: the statement has run.
        pollfd answer{server, POLLIN, 0};
        if (::poll(&answer, 1, 10000) > 0) (void)::recv(server, buffer, sizeof buffer, 0);
      }
      ResetAndClose(client);
      ResetAndClose(server);
      // Keeps the closes at the end from hitting descriptor numbers that another thread may have
      // been given since.
      client = server = -1;
      open = false;
      lock.lock();
      ++fired_;
      reset_.notify_all();
    }
  }
  if (client >= 0) ::close(client);
  if (server >= 0) ::close(server);
}

}  // namespace tarvix::testutil
