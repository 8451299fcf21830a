/*
 * Checks the metrics registry by sending requests through a small HTTP engine and reading the
 * numbers back out of the metrics text. A fixture builds the engine with the counting step and a
 * few routes, and serves requests without a network. One test drives it from several threads while
 * another thread scrapes; the other adds its own gauge and counter.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/engine.h"

namespace tarvix::metrics {
namespace {

using boost::asio::awaitable;

class NullWriter : public http::ResponseWriter {
 public:
  awaitable<Status> WriteResponse(int, std::string_view, std::string_view) override {
    co_return Status::OK();
  }
};

// The value of the sample line that begins with `series` (name and labels),
// -1 when there is none.
double Sample(const std::string& text, const std::string& series) {
  // The newline and the space pin the match to a whole series at the start of a line, so x_open
  // cannot match x_open_total or a # HELP line.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  at += series.size() + 2;
  double value = -1;
  // from_chars leaves value alone when it finds no number, so the result is then -1 as well.
  std::from_chars(text.data() + at, text.data() + text.find('\n', at), value);
  return value;
}

// An engine shaped like the server's: recovery, the counting step, routes
// with and without parameters, and one that panics.
class MetricsTest : public ::testing::Test {
 protected:
  MetricsTest() : registry_(engine_) {
    engine_.Use(http::Recovery());
    engine_.Use(registry_.CountRequests());
    auto answer = [](int status) {
      return [status](http::Context& c) -> awaitable<void> {
        c.SetStatus(status);
        co_await c.Write("x");
      };
    };
    engine_.Handle("GET", "/health", answer(200));
    engine_.Handle("GET", "/devices/:id", answer(404));
    engine_.Handle("PUT", "/devices/:id", answer(200));
    engine_.Handle("GET", "/panic", [](http::Context&) -> awaitable<void> {
      throw std::runtime_error("boom");
      // This is never reached, but it makes the lambda a coroutine, so the exception is thrown
      // when the coroutine runs and not at the call.
      co_return;
    });
  }

  void Serve(boost::asio::io_context& io, const char* method, const char* path) {
    http::Request request;
    request.method_string(method);
    request.target(path);
    NullWriter writer;
    http::Context c(request, path, &writer);
    boost::asio::co_spawn(io, engine_.Serve(c), boost::asio::detached);
    io.run();
    // After running out of work an io_context stays stopped, and without this the next run would
    // return at once.
    io.restart();
  }

  http::Engine engine_;
  // Declared after engine_, because members are built in this order and the constructor passes
  // engine_ to the registry.
  Registry registry_;
};

TEST_F(MetricsTest, CountsOfAllThreadsAddUpWhileScrapesRun) {
  ::testing::internal::CaptureStderr();  // the panic's report
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<bool> done{false};
  std::vector<double> seen;  // /health totals, scrape by scrape
  std::thread scraper([&] {
    while (!done) seen.push_back(Sample(registry_.Text(), R"(tarvix_http_requests_total{route="/health",method="GET",status="200"})"));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < kRounds; ++i) {
        Serve(io, "GET", "/health");
        Serve(io, "GET", i % 2 ? "/devices/a" : "/devices/b");
        Serve(io, "PUT", "/devices/c");
        Serve(io, "BREW", "/health");   // a method of the client's invention
        Serve(io, "DELETE", "/nowhere");
        // True for i = 0, 50, 100 and 150, so 4 panics per thread and 16 in total.
        if (i % 50 == 0) Serve(io, "GET", "/panic");
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after the workers are joined, so scraping goes on for as long as they run. The
  // scraper is then joined before seen is read, as the vector has no lock.
  done = true;
  scraper.join();
  ::testing::internal::GetCapturedStderr();

  // Scrapes before the first request give -1, which still fits a series that must not fall.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << "a counter went down";
  const std::string text = registry_.Text();
  // 4 threads of 200 rounds make 800. The requests for /devices/a and /devices/b add up to one
  // series of 800, as the label is the route pattern.
  const double n = kThreads * kRounds;
  struct Case {
    std::string series;
    double value;
  } cases[] = {
      {R"(tarvix_http_requests_total{route="/health",method="GET",status="200"})", n},
      {R"(tarvix_http_requests_total{route="/devices/:id",method="GET",status="404"})", n},
      {R"(tarvix_http_requests_total{route="/devices/:id",method="PUT",status="200"})", n},
      {R"(tarvix_http_requests_total{route="unmatched",method="other",status="404"})", n},
      {R"(tarvix_http_requests_total{route="unmatched",method="DELETE",status="404"})", n},
      {R"(tarvix_http_requests_total{route="/panic",method="GET",status="500"})", kThreads * 4},
      {R"(tarvix_http_request_duration_seconds_count{route="/devices/:id",method="GET"})", n},
      {R"(tarvix_http_request_duration_seconds_bucket{route="/devices/:id",method="GET",le="+Inf"})", n},
      {R"(tarvix_http_request_duration_seconds_count{route="unmatched",method="other"})", n},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.series), c.value) << c.series << "\n" << text;
  EXPECT_EQ(text.find("BREW"), std::string::npos) << "a client's method became a label";
  EXPECT_EQ(text.find("/devices/a"), std::string::npos) << "a raw path became a label";
}

TEST_F(MetricsTest, AddedValuesAreReadAtEachScrape) {
  // The registry keeps a callback that refers to this local, so it must not be scraped after the
  // test body ends.
  double open = 3;
  registry_.AddGauge("x_open", "Things open.", [&open] { return open; });
  registry_.AddCounter("x_total", "Things done.", [] { return 7.0; });
  std::string text = registry_.Text();
  EXPECT_NE(text.find("# HELP x_open Things open.\n# TYPE x_open gauge\nx_open 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE x_total counter\nx_total 7\n"), std::string::npos) << text;
  open = 0.5;
  EXPECT_EQ(Sample(registry_.Text(), "x_open"), 0.5);
  EXPECT_NE(text.find("\ntarvix_build_info{version=\""), std::string::npos) << text;
  // 1.7e9 seconds is over 50 years, so a clock time since the epoch passes and an uptime would
  // not.
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 1.7e9);
}

}  // namespace
}  // namespace tarvix::metrics
