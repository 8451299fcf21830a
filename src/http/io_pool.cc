#include "http/io_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "log/log.h"

namespace tarvix::http {

namespace asio = boost::asio;

struct IoPool::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
};

namespace {

// Runs `context` until it is stopped. An exception that escapes a handler
// would end the thread and, with it, the process: it is logged instead, and
// the context runs on.
void RunContext(asio::io_context& context) {
  constexpr log::ReportException kReport("io thread");
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      kReport(std::current_exception());
    }
  }
}

}  // namespace

IoPool::IoPool(size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  }
  for (size_t i = 0; i < threads; ++i) {
    // One thread per context: the hint lets Asio skip its internal locking.
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& context : impl_->contexts) {
    impl_->threads.emplace_back([ctx = context.get()] { RunContext(*ctx); });
  }
}

IoPool::~IoPool() {
  impl_->guards.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
}

size_t IoPool::size() const { return impl_->contexts.size(); }
asio::io_context& IoPool::context(size_t i) { return *impl_->contexts[i]; }
asio::io_context& IoPool::Next() {
  return *impl_->contexts[impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->contexts.size()];
}

}  // namespace tarvix::http
