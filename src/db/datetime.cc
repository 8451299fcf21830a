/*
 * Converts between the server's date-time text, clock fields and microsecond UTC instants, and
 * writes instants as RFC 3339 text. Parsing checks only the layout and digits, then leaves the
 * calendar arithmetic to MakeTime, so out-of-range fields carry over instead of being refused.
 * Formatting splits an instant into a day and the microseconds within it, and writes into a
 * caller's buffer. No state is kept between calls.
 */
#include "db/datetime.h"

#include <cstdint>
#include <cstdio>

namespace tarvix::db {

namespace {

using std::chrono::days;
using std::chrono::microseconds;

// Reads exactly `width` decimal digits at `pos`.
bool ReadNumber(std::string_view text, size_t pos, size_t width, int* value) {
  if (pos + width > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Writes `value` as exactly `width` decimal digits; gives the end.
char* PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

// The ones keep this call out of MakeTime's all-zero branch, which calls back here.
Time ZeroTime() { return MakeTime(1, 1, 1, 0, 0, 0, 0); }

Time MakeTime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
      microsecond == 0) {
    return ZeroTime();
  }
  // Months and days outside their range carry over into the neighbouring ones.
  namespace chrono = std::chrono;
  // Counting months and days as offsets from the first does the carrying: year 2024, month 0, day
  // 0 gives December 2023, then the day before its first, 2023-11-30.
  const chrono::year_month first = chrono::year(year) / chrono::January + chrono::months(month - 1);
  const chrono::sys_days date = chrono::sys_days(first / 1) + days(day - 1);
  return Time(date) + chrono::hours(hour) + chrono::minutes(minute) + chrono::seconds(second) +
         microseconds(microsecond);
}

std::optional<Time> ParseTime(std::string_view text) {
  int year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
  // The size test must come before text[4] and text[7] are read, since the first ReadNumber
  // vouches for four characters only.
  if (!ReadNumber(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' ||
      !ReadNumber(text, 5, 2, &month) || text[7] != '-' || !ReadNumber(text, 8, 2, &day)) {
    return std::nullopt;
  }
  if (text.size() > 10) {
    if (text.size() < 19 || text[10] != ' ' || !ReadNumber(text, 11, 2, &hour) ||
        text[13] != ':' || !ReadNumber(text, 14, 2, &minute) || text[16] != ':' ||
        !ReadNumber(text, 17, 2, &second)) {
      return std::nullopt;
    }
    if (text.size() > 19) {
      const size_t digits = text.size() - 20;
      if (text[19] != '.' || digits < 1 || digits > 6 || !ReadNumber(text, 20, digits, &micros)) {
        return std::nullopt;
      }
      // Scales a short fraction to microseconds: ".25" reads as 25 with two digits and becomes
      // 250000.
      for (size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  return MakeTime(year, month, day, hour, minute, second, micros);
}

std::string FormatRFC3339(Time time) {
  char buffer[kRFC3339Size];
  // The buffer has no terminating NUL, so the length has to be passed.
  return std::string(buffer, FormatRFC3339(time, buffer));
}

size_t FormatRFC3339(Time time, char (&buffer)[kRFC3339Size]) {
  // Rounding down, not toward zero, keeps the time of day non-negative for instants before 1970.
  const auto day = std::chrono::floor<days>(time);
  const int64_t micros_of_day = (time - day).count();
  const std::chrono::year_month_day date(day);
  const int seconds_of_day = static_cast<int>(micros_of_day / 1000000);
  int fraction = static_cast<int>(micros_of_day % 1000000);
  const int year = static_cast<int>(date.year());

  // Every listed row formats two times: digits by hand, not by printf,
  // which costs several times as much. A year beyond four digits keeps
  // printf's form.
  char* out = buffer;
  if (year >= 0 && year <= 9999) {
    out = PutDigits(out, year, 4);
  } else {
    out += std::snprintf(out, sizeof buffer, "%04d", year);
  }
  *out++ = '-';
  out = PutDigits(out, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  *out++ = '-';
  out = PutDigits(out, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  *out++ = 'T';
  out = PutDigits(out, seconds_of_day / 3600, 2);
  *out++ = ':';
  out = PutDigits(out, seconds_of_day / 60 % 60, 2);
  *out++ = ':';
  out = PutDigits(out, seconds_of_day % 60, 2);
  if (fraction != 0) {
    int digits = 6;
    // Ends because the fraction is not zero. The digits left keep its leading zeros: 1500 becomes
    // 15 with four digits, written ".0015".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *out++ = '.';
    out = PutDigits(out, fraction, digits);
  }
  *out++ = 'Z';
  return static_cast<size_t>(out - buffer);
}

}  // namespace tarvix::db
