// The process log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS text" in local time, the time being when the line was
// made. A line feed is added when the text does not end with one. Fatal
// writes the line and exits with status 1 at once.
//
// Once Start has run, lines go through a bounded queue to one writer thread,
// which alone writes standard error: a request never waits for a slow or
// stalled reader of the log, and each line (or report) is written whole by
// one write, several of them together when they are queued together. A line
// that does not fit the queue is dropped and counted; the writer then says
// how many in a line of its own. Before Start (and in programs that never
// call it) each line is written at once by the thread that logs it.
//
// Thread safety: every function may be called from any thread at once; each
// line and each report is written whole. Escape returns a text the caller
// owns; a ReportException keeps only a view of its task name. A Sink may be
// used from any threads at once.
#ifndef TARVIX_LOG_LOG_H_
#define TARVIX_LOG_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvix::log {

struct Settings {
  // Bytes of lines not yet written that the queue holds; a line beyond that
  // is dropped.
  size_t queue_bytes = 8 << 20;
  // Bytes of a field that comes from a client kept in a request log line.
  size_t field_bytes = 4096;
};

// Starts the writer with the default settings. Lines still queued when the
// process exits (by returning from main or by exit) are written first, for
// at most 2 seconds if standard error does not take them.
void Start();

// Applies the settings, once they are known; Start may come before or after.
void Configure(const Settings& settings);

// Waits until the lines logged so far are written, or until `deadline`;
// says whether they were.
bool Flush(std::chrono::steady_clock::time_point deadline);

// Lines dropped since the start for want of room in the queue.
uint64_t LinesDropped();

// The configured field_bytes.
size_t FieldBytes();

// Writes one line to the process log.
void Print(std::string_view text);

// The same for the few lines that say how the process starts and stops
// ("starting server on", "server exiting"): never dropped, so that a full
// queue cannot hide them.
void PrintAlways(std::string_view text);

// Writes `text` to standard error as it stands, without a time stamp: for
// reports of several lines that must not mix with other lines.
void Write(std::string_view text);

// Writes one line, then ends the process with status 1 without any clean-up.
// The line is never dropped; a standard error that does not take it within
// 2 seconds does not keep the process.
[[noreturn]] void Fatal(std::string_view text);

// Escapes outside input for a log line: control characters (and DEL) become
// \n, \r, \t or \xHH, C1 controls and U+2028/U+2029 \uHHHH, and bytes that
// are not valid UTF-8 \xHH; every other character is kept as it is, so the
// text cannot split or forge a line.
std::string Escape(std::string_view text);

// Appends Escape(text) to *dst.
void AppendEscaped(std::string* dst, std::string_view text);

// Appends Escape(text) to *dst when `text` has at most `limit` bytes;
// otherwise the escaped start of at most `limit` bytes that ends on a whole
// UTF-8 character, followed by "... (N bytes)" with the full size.
void AppendEscapedCut(std::string* dst, std::string_view text, size_t limit);

// The text of an exception: its what() when it is a std::exception.
std::string ExceptionText(std::exception_ptr error);

// A completion handler for asio::co_spawn that keeps an exception away from
// the io_context's run loop: a task that ends by one writes the single line
// "<task>: <what>" and ends alone. `task` must outlive the handler (a
// literal).
class ReportException {
 public:
  explicit constexpr ReportException(std::string_view task) : task_(task) {}
  void operator()(std::exception_ptr error) const;

 private:
  std::string_view task_;
};

// The queue and writer thread behind the process log, writing to `fd`
// (which it does not own). The process log has one for standard error.
class Sink {
 public:
  Sink(int fd, size_t queue_bytes);
  // Writes what is queued and ends the writer; blocks as long as that takes.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Queues `text` (whole lines) to be written as it stands, unless the
  // queue would then hold more than queue_bytes: then it is dropped and
  // counted as one line. A forced text is never dropped.
  void Append(std::string_view text, bool force = false);

  // Waits until everything appended before the call is written (or failed
  // to be), or until `deadline`; says whether it was.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  void SetQueueBytes(size_t queue_bytes);
  uint64_t dropped() const;

 private:
  void Run();

  const int fd_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: lines or drops to write, or the end
  std::condition_variable written_;  // Flush: a batch was written
  size_t queue_bytes_;               // guarded by mu_, as the rest
  std::string queue_;                // lines not yet taken by the writer
  size_t writing_ = 0;               // bytes of the batch being written
  uint64_t appended_ = 0;            // bytes queued since the start
  uint64_t done_ = 0;                // of those, bytes written or failed
  uint64_t unreported_ = 0;          // lines dropped, not yet said
  uint64_t dropped_ = 0;
  int flushing_ = 0;                 // threads in Flush
  bool idle_ = false;                // the writer waits on wake_ for lines
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace tarvix::log

#endif  // TARVIX_LOG_LOG_H_
