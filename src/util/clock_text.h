// ClockText: the current time as text, formatted at most once a second. A log
// line or a Date header per request would otherwise pay for strftime (and,
// in local time, the time-zone lock of localtime_r) every time.
// Not safe to share between threads: keep one per thread (thread_local); the
// text it returns stays valid until its next call.
#ifndef TARVIX_UTIL_CLOCK_TEXT_H_
#define TARVIX_UTIL_CLOCK_TEXT_H_

#include <time.h>

#include <cstddef>
#include <string_view>

namespace tarvix::util {

class ClockText {
 public:
  enum class Zone { kLocal, kUTC };

  // `format` is strftime's, of at most 39 characters once formatted; it
  // must outlive this object (a literal).
  constexpr ClockText(const char* format, Zone zone) : format_(format), zone_(zone) {}

  // The current second in the format.
  std::string_view Now() {
    time_t now = ::time(nullptr);
    if (now != last_) {
      struct tm tm;
      if (zone_ == Zone::kLocal) {
        ::localtime_r(&now, &tm);
      } else {
        ::gmtime_r(&now, &tm);
      }
      length_ = ::strftime(text_, sizeof text_, format_, &tm);
      last_ = now;
    }
    return std::string_view(text_, length_);
  }

 private:
  const char* format_;
  Zone zone_;
  time_t last_ = -1;
  size_t length_ = 0;
  char text_[40];
};

}  // namespace tarvix::util

#endif  // TARVIX_UTIL_CLOCK_TEXT_H_
