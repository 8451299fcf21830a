// Metrics: what the server counts, written in the Prometheus text format
// 0.0.4. Each thread counts the requests it serves in counters of its own,
// which only it writes; a scrape sums them, so counting costs a request no
// lock and no cache line shared with another thread. Everything else is read
// from the module that owns it when a scrape asks.
//
// Thread safety: AddGauge and AddCounter are for the entry thread before
// serving starts. After that, the step from CountRequests runs for requests
// on any threads at once and Text may be called from any thread at the same
// time. The Registry refers to the Engine it was made with and keeps the read
// functions it is given; both, and what those functions read, must outlive
// it. Text returns a string the caller owns.
#ifndef TARVIX_METRICS_METRICS_H_
#define TARVIX_METRICS_METRICS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/engine.h"

namespace tarvix::metrics {

class Registry {
 public:
  // Requests are labelled with the routes of `engine` (by route pattern, not
  // path), which must be complete before the first request is served.
  explicit Registry(const http::Engine& engine);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A chain step that counts each request by route, method and status, and
  // its duration by route and method. A request that matched no route counts
  // under the route "unmatched"; a panic under the status the client gets.
  http::HandlerFunc CountRequests();

  // A value read at each scrape: a gauge, or a counter, which must never go
  // down. `name` and `help` are fixed texts of the caller's.
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  void AddCounter(std::string name, std::string help, std::function<double()> read);

  // The exposition: the requests, the added values, the log lines dropped,
  // the process start time and the build's version and commit.
  std::string Text() const;

  struct Shard;  // one thread's counters; defined in metrics.cc

 private:
  struct Value {
    std::string name, help, type;
    std::function<double()> read;
  };
  Shard& LocalShard();
  void Count(const http::Context& c, int status, uint64_t nanoseconds);

  const http::Engine& engine_;
  const uint64_t id_;  // tells this registry's shards from those of one that went before
  std::vector<Value> values_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // guarded by mu_
};

}  // namespace tarvix::metrics

#endif  // TARVIX_METRICS_METRICS_H_
