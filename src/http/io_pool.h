// The I/O threads: one io_context per core, each run by a thread of its
// own, on which the HTTP connections and everything their requests await
// run.
//
// Thread safety: context and Next may be called from any thread.
#ifndef TARVIX_HTTP_IO_POOL_H_
#define TARVIX_HTTP_IO_POOL_H_

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace tarvix::http {

// I/O contexts with one thread each; they run until the pool is destroyed. A
// handler that throws does not end its thread: the exception is logged and
// the context runs on.
class IoPool {
 public:
  // `threads` 0 means one per core this process may run on.
  explicit IoPool(size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t size() const;
  boost::asio::io_context& context(size_t i);
  // The contexts in turn.
  boost::asio::io_context& Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix::http

#endif  // TARVIX_HTTP_IO_POOL_H_
