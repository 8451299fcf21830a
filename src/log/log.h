// The process log: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS text" in local time, written with one write so that
// lines of different threads never mix. A line feed is added when the text
// does not end with one. Fatal writes the line and exits with status 1 at once.
//
// Thread safety: every function may be called from any thread at once; each
// line and each report is written whole. Escape returns a text the caller
// owns; a ReportException keeps only a view of its task name.
#ifndef TARVIX_LOG_LOG_H_
#define TARVIX_LOG_LOG_H_

#include <exception>
#include <string>
#include <string_view>

namespace tarvix::log {

// Writes one line to the process log.
void Print(std::string_view text);

// Writes `text` to standard error as it stands, without a time stamp: for
// reports of several lines that must not mix with other lines.
void Write(std::string_view text);

// Writes one line, then ends the process with status 1 without any clean-up.
[[noreturn]] void Fatal(std::string_view text);

// Escapes outside input for a log line: control characters (and DEL) become
// \n, \r, \t or \xHH, C1 controls and U+2028/U+2029 \uHHHH, and bytes that
// are not valid UTF-8 \xHH; every other character is kept as it is, so the
// text cannot split or forge a line.
std::string Escape(std::string_view text);

// Appends Escape(text) to *dst.
void AppendEscaped(std::string* dst, std::string_view text);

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

}  // namespace tarvix::log

#endif  // TARVIX_LOG_LOG_H_
