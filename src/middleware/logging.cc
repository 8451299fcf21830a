/*
 * Times the rest of the chain around each request and writes the outcome as one log entry. The
 * step suspends in Next, so status and errors are read only once the later steps are done. The
 * entry is built in a single string, with the latency rendered by FormatDuration, and handed to
 * the log in one call.
 */
#include <charconv>
#include <cstdint>

#include "log/log.h"
#include "middleware/middleware.h"

namespace tarvix::middleware {

using namespace std::string_view_literals;

namespace {

void AppendInt(std::string* out, uint64_t n) {
  char digits[24];
  // 24 bytes hold the 20 digits of the largest uint64_t, so the conversion cannot run out of room
  // and its error code is not checked.
  out->append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Appends whole.frac with `width` fraction digits, trailing zeros dropped.
void AppendFixed(std::string* out, uint64_t whole, uint64_t frac, int width) {
  AppendInt(out, whole);
  if (frac == 0) return;
  char digits[12];
  // Filling from the right keeps the leading zeros of the fraction: 1050 ns arrives as whole 1,
  // frac 50, width 3, giving "050" and, once trimmed, "1.05". `width` must not exceed the 12 bytes
  // of `digits`.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int len = width;
  while (len > 0 && digits[len - 1] == '0') --len;
  out->push_back('.');
  out->append(digits, static_cast<size_t>(len));
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  uint64_t u = static_cast<uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) {
    AppendInt(&out, u);
    out += "ns";
  } else if (u < 1000000) {
    AppendFixed(&out, u / 1000, u % 1000, 3);
    out += "µs";
  } else if (u < 1000000000) {
    AppendFixed(&out, u / 1000000, u % 1000000, 6);
    out += "ms";
  } else {
    constexpr uint64_t kSecond = 1000000000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
    if (u >= kHour) {
      AppendInt(&out, u / kHour);
      out.push_back('h');
    }
    // Tested against the whole duration, not the remainder, so an exact hour still shows its zero
    // minutes: 1h0m0s.
    if (u >= kMinute) {
      AppendInt(&out, u % kHour / kMinute);
      out.push_back('m');
    }
    uint64_t rest = u % kMinute;
    AppendFixed(&out, rest / kSecond, rest % kSecond, 9);
    out.push_back('s');
  }
  return out;
}

http::HandlerFunc RequestLogger() {
  return [](http::Context& c) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    auto latency = std::chrono::steady_clock::now() - start;

    std::string line;
    line.reserve(96);
    if (!c.errors().empty()) line += "error: "sv;
    // Method, path and failure texts (which may quote the body) come from
    // the client: escaped, so that they cannot break or forge lines, and
    // method and path cut, so that a client cannot fill the log.
    const size_t field_bytes = log::FieldBytes();
    line += "method="sv;
    log::AppendEscapedCut(&line, c.method(), field_bytes);
    line += " path="sv;
    log::AppendEscapedCut(&line, c.path(), field_bytes);
    line += " status="sv;
    AppendInt(&line, static_cast<uint64_t>(c.status()));
    line += " latency="sv;
    line += FormatDuration(latency);
    if (!c.errors().empty()) {
      line += " errs="sv;
      uint64_t n = 0;
      for (const std::string& error : c.errors()) {
        line += "Error #"sv;
        // Pads to two digits: the first error is #01, the tenth #10.
        if (++n < 10) line.push_back('0');
        AppendInt(&line, n);
        line += ": "sv;
        log::AppendEscaped(&line, error);
        line.push_back('\n');
      }
    }
    log::Print(line);
  };
}

}  // namespace tarvix::middleware
