#include "db/registration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace tarvix::db {

namespace asio = boost::asio;

namespace {

// The registrations with one io_context's reactor.
class Registrations : public asio::execution_context::service {
 public:
  // What the connections and the context share: guarded by mu.
  struct Shared {
    std::mutex mu;
    std::unordered_set<Registration::Entry*> held;
  };

  static asio::execution_context::id id;

  explicit Registrations(asio::execution_context& context)
      : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void shutdown() override;

  std::shared_ptr<Shared> shared_;
};

asio::execution_context::id Registrations::id;

}  // namespace

struct Registration::Entry {
  std::shared_ptr<Registrations::Shared> context;
  std::optional<asio::posix::stream_descriptor> socket;  // guarded by context->mu
  int fd = -1;  // the client's descriptor that `socket` duplicates
};

namespace {

// Takes a registered socket out of its reactor and closes the reactor's
// descriptor of it. Released, not closed by Asio: Asio counts on the close
// to take a descriptor out of the epoll set, and the client's own descriptor
// of the socket would keep it there.
void HandBack(std::optional<asio::posix::stream_descriptor> socket) {
  if (socket) ::close(socket->release());
}

// Hands the sockets back outside the lock: a wait still pending on one (a
// call abandoned with its context) ends here, and its coroutine with it,
// which may close its connection.
void Registrations::shutdown() {
  std::vector<std::optional<asio::posix::stream_descriptor>> sockets;
  {
    std::lock_guard lock(shared_->mu);
    for (Registration::Entry* entry : shared_->held) {
      sockets.push_back(std::exchange(entry->socket, std::nullopt));
    }
    shared_->held.clear();
  }
  for (auto& socket : sockets) HandBack(std::move(socket));
}

}  // namespace

Registration::Registration() = default;
Registration::~Registration() { Reset(); }

// Under the lock, so that a context going away on another thread waits in
// its shutdown until the socket is handed back, before its services go.
void Registration::Reset() {
  if (entry_ == nullptr) return;
  {
    std::lock_guard lock(entry_->context->mu);
    entry_->context->held.erase(entry_.get());
    HandBack(std::exchange(entry_->socket, std::nullopt));
  }
  entry_.reset();
}

Result<asio::posix::stream_descriptor*> Registration::With(int fd,
                                                           const asio::any_io_executor& executor) {
  const std::shared_ptr<Registrations::Shared>& context =
      asio::use_service<Registrations>(asio::query(executor, asio::execution::context)).shared();
  if (entry_ != nullptr && entry_->context == context && entry_->fd == fd && entry_->socket) {
    return &*entry_->socket;
  }
  Reset();
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return Status::Unavailable(std::string("cannot wait on the database connection: ") +
                               std::strerror(errno));
  }
  auto entry = std::make_unique<Entry>();
  entry->context = context;
  entry->fd = fd;
  entry->socket.emplace(executor);
  boost::system::error_code ec;
  entry->socket->assign(copy, ec);
  if (ec) {
    ::close(copy);
    return Status::Unavailable("cannot wait on the database connection: " + ec.message());
  }
  {
    std::lock_guard lock(context->mu);
    context->held.insert(entry.get());
  }
  entry_ = std::move(entry);
  return &*entry_->socket;
}

}  // namespace tarvix::db
