#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/clock_text.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace tarvix::log {

namespace {

using Clock = std::chrono::steady_clock;

// How long exit and Fatal wait for a standard error that does not take the
// last lines.
constexpr std::chrono::seconds kExitWait(2);

// After each write the writer lets lines gather this long before it writes
// again: under load a write takes hundreds of lines, and the threads that
// log need not wake the writer for each one.
constexpr std::chrono::milliseconds kGather(1);

// A writer's buffer keeps at most this much room between batches, so that
// a burst does not hold its size for the life of the process.
constexpr size_t kKeptCapacity = 1 << 20;

// Set once by Start and never freed: a writer blocked on standard error may
// still run while the process exits.
std::atomic<Sink*> process_sink{nullptr};
std::atomic<size_t> field_bytes{Settings().field_bytes};
std::atomic<size_t> queue_bytes{Settings().queue_bytes};

// The time stamp of a line made now, by this thread. One clock per thread:
// the request log writes a line per request.
std::string_view Stamp() {
  thread_local util::ClockText clock("%Y/%m/%d %H:%M:%S ", util::ClockText::Zone::kLocal);
  return clock.Now();
}

// Writes all of `text` to `fd`, waiting for room when the descriptor is
// non-blocking (its open file description may be shared with another
// process, which may have made it so); gives up on any other error.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// The line of `text` made now, in a buffer of this thread's that stays
// valid until its next call.
std::string_view Format(std::string_view text) {
  thread_local std::string line;
  if (line.capacity() > kKeptCapacity) line = std::string();
  line.assign(Stamp());
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

// Where to cut `text` (longer than `limit`) at most `limit` bytes in: before
// a UTF-8 character that `limit` would split, so that the escaped cut shows
// whole characters and no \x bytes of a half.
size_t CharacterBoundary(std::string_view text, size_t limit) {
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    size_t length = utf8::SequenceLength(text, limit - back);
    if (length > back) return limit - back;
    if (length > 0) break;  // a character ends at or before the limit
  }
  return limit;
}

void FlushAtExit() { Flush(Clock::now() + kExitWait); }

}  // namespace

Sink::Sink(int fd, size_t queue_bytes) : fd_(fd), queue_bytes_(queue_bytes) {
  writer_ = std::thread([this] { Run(); });
}

Sink::~Sink() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Sink::Append(std::string_view text, bool force) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (!force && queue_.size() + writing_ + text.size() > queue_bytes_) {
      ++dropped_;
      ++unreported_;
    } else {
      queue_.append(text);
      appended_ += text.size();
    }
    wake = idle_;
    idle_ = false;
  }
  if (wake) wake_.notify_one();
}

bool Sink::Flush(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const uint64_t target = appended_;
  ++flushing_;
  wake_.notify_one();
  bool done = written_.wait_until(lock, deadline, [&] { return done_ >= target; });
  --flushing_;
  return done;
}

void Sink::SetQueueBytes(size_t queue_bytes) {
  std::lock_guard lock(mu_);
  queue_bytes_ = queue_bytes;
}

uint64_t Sink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Sink::Run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && unreported_ == 0 && !stop_) {
      idle_ = true;
      wake_.wait(lock);
    }
    if (queue_.empty() && unreported_ == 0) return;
    batch.swap(queue_);
    writing_ = batch.size();
    const uint64_t lost = unreported_;
    unreported_ = 0;
    lock.unlock();

    if (lost > 0) {
      // Said after the lines that were queued with room to spare.
      batch += Stamp();
      batch += "warning: log: ";
      batch += std::to_string(lost);
      batch += lost == 1 ? " line dropped" : " lines dropped";
      batch += ": standard error did not keep up\n";
    }
    WriteAll(fd_, batch);
    if (batch.capacity() > kKeptCapacity) {
      batch = std::string();
    } else {
      batch.clear();
    }

    lock.lock();
    done_ += writing_;
    writing_ = 0;
    written_.notify_all();
    wake_.wait_for(lock, kGather, [&] { return stop_ || flushing_ > 0; });
  }
}

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    process_sink.store(new Sink(STDERR_FILENO, queue_bytes.load()), std::memory_order_release);
    std::atexit(FlushAtExit);
  });
}

void Configure(const Settings& settings) {
  field_bytes.store(settings.field_bytes, std::memory_order_relaxed);
  queue_bytes.store(settings.queue_bytes);
  if (Sink* sink = process_sink.load(std::memory_order_acquire)) sink->SetQueueBytes(settings.queue_bytes);
}

bool Flush(Clock::time_point deadline) {
  Sink* sink = process_sink.load(std::memory_order_acquire);
  return sink == nullptr || sink->Flush(deadline);
}

uint64_t LinesDropped() {
  Sink* sink = process_sink.load(std::memory_order_acquire);
  return sink == nullptr ? 0 : sink->dropped();
}

size_t FieldBytes() { return field_bytes.load(std::memory_order_relaxed); }

void Write(std::string_view text) {
  if (Sink* sink = process_sink.load(std::memory_order_acquire)) {
    sink->Append(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

void Print(std::string_view text) { Write(Format(text)); }

void PrintAlways(std::string_view text) {
  std::string_view line = Format(text);
  if (Sink* sink = process_sink.load(std::memory_order_acquire)) {
    sink->Append(line, /*force=*/true);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view text) {
  PrintAlways(text);
  Flush(Clock::now() + kExitWait);
  std::_Exit(1);
}

std::string ExceptionText(std::exception_ptr error) {
  try {
    // The pointer must not be null, since rethrowing a null one is undefined; ReportException
    // tests for that first.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportException::operator()(std::exception_ptr error) const {
  // A task that ended normally hands over a null pointer.
  if (!error) return;
  // Printing may itself fail for want of memory; nothing is left to tell then.
  try {
    std::string line(task_);
    line += ": ";
    AppendEscaped(&line, ExceptionText(error));
    Print(line);
  } catch (...) {
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  AppendEscaped(&out, text);
  return out;
}

void AppendEscaped(std::string* dst, std::string_view text) {
  using util::kHexDigits;
  std::string& out = *dst;
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A length of 0 leaves seq empty, so neither test below matches and the byte falls through
      // to the \xHH form.
      size_t len = utf8::SequenceLength(text, i);
      std::string_view seq = text.substr(i, len);
      // C1 controls (U+0080 to U+009F, NEL among them) and the Unicode line
      // and paragraph separators end a line for some readers of the log.
      bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0;
      bool separator = seq == "\u2028" || seq == "\u2029";
      if (c1 || separator) {
        // After C2 the second byte equals the code point, so C2 85 gives 0085. The separators end
        // in A8 or A9, whose lowest bit picks 2028 or 2029.
        uint32_t cp = c1 ? static_cast<unsigned char>(seq[1]) : 0x2028 + (seq[2] & 1);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 0xF]);
        i += len;
        continue;
      }
      if (len > 0) {
        out.append(seq);
        i += len;
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
    ++i;
  }
}

void AppendEscapedCut(std::string* dst, std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    AppendEscaped(dst, text);
    return;
  }
  AppendEscaped(dst, text.substr(0, CharacterBoundary(text, limit)));
  *dst += "... (";
  *dst += std::to_string(text.size());
  *dst += " bytes)";
}

}  // namespace tarvix::log
