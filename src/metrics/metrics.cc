#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "util/version.h"

namespace tarvix::metrics {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

// Taken before main runs, which is as close to the process start as a
// static initializer gets.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Starts at 1 because 0 is what a thread's cached id holds before its first lookup.
std::atomic<uint64_t> next_registry_id{1};

// The methods that a request matching no route is counted under; any other
// counts as "other", so that clients cannot add series.
constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "other"};

// Upper bounds of the duration buckets in nanoseconds, and as they are
// written; the +Inf bucket follows.
// The fastest routes answer in some 25 us, so the buckets begin there.
constexpr std::array<uint64_t, 18> kBounds = {
    25'000,        50'000,        100'000,        250'000,       500'000,     1'000'000,
    2'500'000,     5'000'000,     10'000'000,     25'000'000,    50'000'000,  100'000'000,
    250'000'000,   500'000'000,   1'000'000'000,  2'500'000'000, 5'000'000'000, 10'000'000'000};
constexpr std::array<std::string_view, 18> kBoundTexts = {
    "0.000025", "0.00005", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
    "0.025",    "0.05",    "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10"};

// More distinct statuses than any route answers with.
constexpr size_t kStatusSlots = 16;

// Only the owning thread writes its counters: a load and a store do, with
// no read-modify-write; the atomics are there for the scraping thread.
void Add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The counters of one route (or one method of the unmatched requests) on
// one thread, on cache lines of their own.
struct alignas(64) Series {
  // Statuses in the order first seen, 0 in a free slot. A status is
  // published after its first count, so a scrape that sees one sees that.
  std::array<std::atomic<int>, kStatusSlots> status{};
  // count[i] belongs to status[i].
  std::array<std::atomic<uint64_t>, kStatusSlots> count{};
  std::atomic<uint64_t> other_status{0};  // past the slots
  // Each request is counted in one bucket only; Text makes the figures cumulative. The extra last
  // entry is the +Inf bucket.
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets{};
  std::atomic<uint64_t> sum_ns{0};

  // Slots fill from the front and are not freed, so the search may stop at the first free one. If
  // 200 comes first and 404 next, they hold slots 0 and 1 from then on.
  void Count(int status, uint64_t ns) {
    size_t slot = 0;
    for (; slot < kStatusSlots && status > 0; ++slot) {
      int seen = this->status[slot].load(std::memory_order_relaxed);
      if (seen == status) {
        Add(count[slot], 1);
        break;
      }
      if (seen == 0) {
        count[slot].store(1, std::memory_order_relaxed);
        // The release store pairs with the acquire load in Text: a scrape that sees the status
        // also sees the count of 1 stored before it.
        this->status[slot].store(status, std::memory_order_release);
        break;
      }
    }
    // A status of 0 or less skips the loop, since 0 marks a free slot, and is counted here with
    // those that found all slots taken.
    if (slot == kStatusSlots || status <= 0) Add(other_status, 1);
    // Bounds are inclusive, as the le label requires: 1,000,000 ns stops at index 1, one
    // nanosecond more at index 2, and anything over ten seconds at index 14, the +Inf bucket.
    size_t bucket = 0;
    while (bucket < kBounds.size() && ns > kBounds[bucket]) ++bucket;
    Add(buckets[bucket], 1);
    Add(sum_ns, ns);
  }
};

// A series summed over the threads.
struct Sum {
  // The map keeps the output sorted by status, with the 0 entry first.
  std::map<int, uint64_t> statuses;  // 0: the statuses past the slots
  std::array<uint64_t, kBounds.size() + 1> buckets{};
  uint64_t sum_ns = 0;
  uint64_t total = 0;
};

// The match is case-sensitive. The search leaves out the last entry, which is the answer for
// whatever is not found.
size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

void AppendNumber(std::string* out, double value) {
  char text[32];
  out->append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void AppendNumber(std::string* out, uint64_t value) {
  char text[24];
  out->append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// A label value in quotes, with the escapes of the format.
void AppendLabel(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append("=\"");
  for (char ch : value) {
    if (ch == '\\' || ch == '"') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (ch == '\n') {
      out->append("\\n");
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

// Name and help are written as given, so a line feed in either would break the format.
void AppendHeader(std::string* out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendValue(std::string* out, std::string_view name, std::string_view help,
                 std::string_view type, double value) {
  AppendHeader(out, name, help, type);
  out->append(name).push_back(' ');
  AppendNumber(out, value);
  out->push_back('\n');
}

// The process's own figures, under the names and help texts that the
// Prometheus client libraries give them; one that cannot be read is left
// out rather than given as 0.
void AppendProcessMetrics(std::string* out) {
  char stat[1024];
  size_t size = 0;
  if (FILE* f = std::fopen("/proc/self/stat", "re")) {
    size = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
  }
  stat[size] = '\0';
  // The fields after the command name, which is in parentheses and may hold
  // anything, ')' too: the state first, then (counting it as 0) utime 11,
  // stime 12, vsize 20 and rss 21, as proc(5) numbers them from 3.
  std::array<double, 22> field{};
  size_t found = 0;
  if (const char* p = std::strrchr(stat, ')')) {
    for (p = std::strchr(p + 1, ' '); p != nullptr && found < field.size(); p = std::strchr(p + 1, ' ')) {
      field[found++] = std::strtod(p + 1, nullptr);
    }
  }
  if (found == field.size()) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    AppendValue(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                "counter", (field[11] + field[12]) / ticks);
    AppendValue(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", field[20]);
    AppendValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                field[21] * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    double open = 0;
    while (const dirent* entry = ::readdir(fds)) open += entry->d_name[0] != '.';
    ::closedir(fds);
    // Less the descriptor that reads the folder.
    AppendValue(out, "process_open_fds", "Number of open file descriptors.", "gauge", open - 1);
  }
  if (rlimit limit; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    AppendValue(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace

// The thread that constructs a shard becomes its owner, so it must be the one that will count into
// it.
struct Registry::Shard {
  explicit Shard(size_t series_count) : series(series_count) {}
  const std::thread::id owner = std::this_thread::get_id();
  std::vector<Series> series;
};

Registry::Registry(const http::Engine& engine)
    : engine_(engine), id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

Registry::~Registry() = default;

// The cache compares ids rather than addresses, because a new registry may be built where a
// destroyed one stood, while an id is not handed out twice. On a miss the shards are searched by
// thread id before one is added, so a thread that alternates between registries finds its old
// shard again.
Registry::Shard& Registry::LocalShard() {
  thread_local uint64_t cached_id = 0;
  thread_local Shard* cached = nullptr;
  if (cached_id == id_) return *cached;
  std::lock_guard lock(mu_);
  Shard* shard = nullptr;
  for (const auto& s : shards_) {
    if (s->owner == std::this_thread::get_id()) shard = s.get();
  }
  if (shard == nullptr) {
    // Shards are held by pointer, so those cached by other threads stay valid when the vector
    // grows.
    shards_.push_back(std::make_unique<Shard>(engine_.Routes().size() + kMethods.size()));
    shard = shards_.back().get();
  }
  cached_id = id_;
  cached = shard;
  return *shard;
}

void Registry::Count(const http::Context& c, int status, uint64_t ns) {
  Shard& shard = LocalShard();
  // Taken from the shard's own size, which keeps the index in range. With 3 routes there are 13
  // series: route 2 uses index 2, and an unmatched POST uses 3 + 2 = 5.
  const size_t routes = shard.series.size() - kMethods.size();
  size_t index = c.route() >= 0 && static_cast<size_t>(c.route()) < routes
                     ? static_cast<size_t>(c.route())
                     : routes + MethodIndex(c.method());
  shard.series[index].Count(status, ns);
}

// The handler keeps a pointer to this registry, which must therefore outlive it. The shard is
// looked up after the await, so a request resumed on another thread is counted in that thread's
// shard.
http::HandlerFunc Registry::CountRequests() {
  return [this](http::Context& c) -> boost::asio::awaitable<void> {
    const Clock::time_point start = Clock::now();
    auto elapsed = [start] {
      return static_cast<uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
    };
    try {
      co_await c.Next();
    } catch (...) {
      // The recovery step before this one answers 500, unless the answer
      // had already begun.
      Count(c, c.written() ? c.status() : 500, elapsed());
      // Rethrown so that the recovery step still sees the failure.
      throw;
    }
    Count(c, c.status(), elapsed());
  };
}

// values_ has no lock, so gauges and counters must be added before another thread may call Text.
void Registry::AddGauge(std::string name, std::string help, std::function<double()> read) {
  values_.push_back({std::move(name), std::move(help), "gauge", std::move(read)});
}

void Registry::AddCounter(std::string name, std::string help, std::function<double()> read) {
  values_.push_back({std::move(name), std::move(help), "counter", std::move(read)});
}

namespace {

// Adds the series of `shard` to `sums`, one per route and method.
void AddShard(const Registry::Shard& shard, std::vector<Sum>* sums) {
  for (size_t i = 0; i < shard.series.size() && i < sums->size(); ++i) {
    const Series& s = shard.series[i];
    Sum& sum = (*sums)[i];
    for (size_t slot = 0; slot < kStatusSlots; ++slot) {
      int status = s.status[slot].load(std::memory_order_acquire);
      if (status == 0) break;
      sum.statuses[status] += s.count[slot].load(std::memory_order_relaxed);
    }
    if (uint64_t other = s.other_status.load(std::memory_order_relaxed)) sum.statuses[0] += other;
    for (size_t b = 0; b < sum.buckets.size(); ++b) {
      uint64_t n = s.buckets[b].load(std::memory_order_relaxed);
      sum.buckets[b] += n;
      sum.total += n;
    }
    sum.sum_ns += s.sum_ns.load(std::memory_order_relaxed);
  }
}

// The labels of series `i`: its route pattern and method, or "unmatched"
// and the method past the routes.
class RouteLabels {
 public:
  explicit RouteLabels(const std::vector<std::pair<std::string, std::string>>& routes)
      : routes_(routes) {}
  void Append(std::string* out, size_t i) const {
    bool matched = i < routes_.size();
    AppendLabel(out, "route", matched ? std::string_view(routes_[i].second) : "unmatched"sv);
    out->push_back(',');
    AppendLabel(out, "method",
                matched ? std::string_view(routes_[i].first) : kMethods[i - routes_.size()]);
  }

 private:
  const std::vector<std::pair<std::string, std::string>>& routes_;
};

void AppendRequestCounts(std::string* out, const std::vector<Sum>& sums, const RouteLabels& labels) {
  AppendHeader(out, "tarvix_http_requests_total",
               "HTTP requests answered, by route pattern, method and status.", "counter");
  for (size_t i = 0; i < sums.size(); ++i) {
    for (const auto& [status, n] : sums[i].statuses) {
      out->append("tarvix_http_requests_total{");
      labels.Append(out, i);
      out->push_back(',');
      AppendLabel(out, "status", status == 0 ? "other" : std::to_string(status));
      out->append("} ");
      AppendNumber(out, n);
      out->push_back('\n');
    }
  }
}

void AppendDurations(std::string* out, const std::vector<Sum>& sums, const RouteLabels& labels) {
  AppendHeader(out, "tarvix_http_request_duration_seconds",
               "Time from the start of a request's handling to the end of its answer, by route "
               "pattern and method.",
               "histogram");
  for (size_t i = 0; i < sums.size(); ++i) {
    const Sum& sum = sums[i];
    if (sum.total == 0) continue;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < sum.buckets.size(); ++b) {
      cumulative += sum.buckets[b];
      out->append("tarvix_http_request_duration_seconds_bucket{");
      labels.Append(out, i);
      out->push_back(',');
      AppendLabel(out, "le", b < kBoundTexts.size() ? kBoundTexts[b] : "+Inf"sv);
      out->append("} ");
      AppendNumber(out, cumulative);
      out->push_back('\n');
    }
    out->append("tarvix_http_request_duration_seconds_sum{");
    labels.Append(out, i);
    out->append("} ");
    AppendNumber(out, static_cast<double>(sum.sum_ns) / 1e9);
    out->append("\ntarvix_http_request_duration_seconds_count{");
    labels.Append(out, i);
    out->append("} ");
    AppendNumber(out, sum.total);
    out->push_back('\n');
  }
}

void AppendBuildInfo(std::string* out) {
  AppendHeader(out, "tarvix_build_info", "The version and the commit of this build; always 1.",
               "gauge");
  out->append("tarvix_build_info{");
  AppendLabel(out, "version", kVersion);
  out->push_back(',');
  AppendLabel(out, "commit", kCommit);
  out->append("} 1\n");
}

}  // namespace

std::string Registry::Text() const {
  const auto& routes = engine_.Routes();
  std::vector<Sum> sums(routes.size() + kMethods.size());
  {
    std::lock_guard lock(mu_);
    for (const auto& shard : shards_) AddShard(*shard, &sums);
  }
  const RouteLabels labels(routes);
  std::string out;
  AppendRequestCounts(&out, sums, labels);
  AppendDurations(&out, sums, labels);
  for (const Value& value : values_) AppendValue(&out, value.name, value.help, value.type, value.read());
  AppendValue(&out, "tarvix_log_lines_dropped_total",
              "Log lines dropped because standard error did not take them as fast as they came.", "counter",
              static_cast<double>(log::LinesDropped()));
  AppendValue(&out, "process_start_time_seconds", "Start time of the process since the Unix epoch.",
              "gauge", kStartTime);
  AppendProcessMetrics(&out);
  AppendBuildInfo(&out);
  return out;
}

}  // namespace tarvix::metrics
