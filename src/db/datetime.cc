#include "db/datetime.h"

#include <cstdint>
#include <cstdio>

namespace tarvix::db {

namespace {

using std::chrono::days;
using std::chrono::microseconds;

// Days since 1970-01-01 of a proleptic Gregorian date; months and days
// outside their range carry over into the neighbouring ones.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Fold the month into 1..12 first, then count from March so that the leap
  // day ends the counting year.
  year += (month - 1 >= 0 ? (month - 1) / 12 : (month - 12) / 12);
  month = ((month - 1) % 12 + 12) % 12 + 1;
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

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

}  // namespace

Time ZeroTime() { return MakeTime(1, 1, 1, 0, 0, 0, 0); }

Time MakeTime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
      microsecond == 0) {
    return ZeroTime();
  }
  const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                          int64_t{minute} * 60 + second;
  return Time(microseconds(seconds * 1000000 + microsecond));
}

std::optional<Time> ParseTime(std::string_view text) {
  int year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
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
      for (size_t i = digits; i < 6; ++i) micros *= 10;
    }
  }
  return MakeTime(year, month, day, hour, minute, second, micros);
}

std::string FormatRFC3339(Time time) {
  const auto day = std::chrono::floor<days>(time);
  const int64_t micros_of_day = (time - day).count();
  const Civil civil = CivilFromDays(day.time_since_epoch().count());
  const int64_t seconds_of_day = micros_of_day / 1000000;
  int fraction = static_cast<int>(micros_of_day % 1000000);

  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02lld:%02lld:%02lld",
                        static_cast<long long>(civil.year), civil.month, civil.day,
                        static_cast<long long>(seconds_of_day / 3600),
                        static_cast<long long>(seconds_of_day / 60 % 60),
                        static_cast<long long>(seconds_of_day % 60));
  if (fraction != 0) {
    int digits = 6;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    n += std::snprintf(buffer + n, sizeof buffer - n, ".%0*d", digits, fraction);
  }
  buffer[n++] = 'Z';
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace tarvix::db
