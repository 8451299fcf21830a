/*
 * Builds time-stamped log lines, sends them to standard error through the raw write call, and
 * escapes outside text so that it stays on one line. Print and Fatal share Format, which completes
 * the line before Write sees it, so one system call normally carries it whole. ReportException
 * chains ExceptionText, AppendEscaped and Print.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/clock_text.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace tarvix::log {

namespace {

std::string Format(std::string_view text) {
  // One clock per thread: the request log writes a line per request.
  thread_local util::ClockText clock("%Y/%m/%d %H:%M:%S ", util::ClockText::Zone::kLocal);
  std::string_view stamp = clock.Now();
  std::string line;
  line.reserve(stamp.size() + text.size() + 1);
  line.append(stamp);
  line.append(text);
  // The stamp comes first, so back() has a character to look at even when the text is empty.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // An interrupted call is retried and a short write goes on with the rest; any other failure
    // drops what is left without telling the caller.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Print(std::string_view text) { Write(Format(text)); }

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

void Fatal(std::string_view text) {
  Write(Format(text));
  std::_Exit(1);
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

}  // namespace tarvix::log
