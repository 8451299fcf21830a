// Date-time values of the database: UTC instants to the microsecond, as the
// DATETIME(6) columns hold them, and their RFC 3339 text for answers.
#ifndef TARVIX_DB_DATETIME_H_
#define TARVIX_DB_DATETIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::db {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z, what the all-zero date-time of the server stands for.
Time ZeroTime();

// The instant of the given clock fields read as UTC. Out-of-range fields
// carry over (month 0 is December of the year before, day 0 the last day of
// the month before); the all-zero value gives ZeroTime().
Time MakeTime(int year, int month, int day, int hour, int minute, int second, int microsecond);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or the latter with a fraction of
// up to six digits, as the server sends date-time values in text.
std::optional<Time> ParseTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction only when it is not zero,
// without trailing zeros.
std::string FormatRFC3339(Time time);
// The same into `out`, without an allocation; gives the text's length.
inline constexpr size_t kRFC3339Size = 48;  // more than the longest text
size_t FormatRFC3339(Time time, char (&out)[kRFC3339Size]);

}  // namespace tarvix::db

#endif  // TARVIX_DB_DATETIME_H_
