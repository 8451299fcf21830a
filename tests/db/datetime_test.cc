/*
 * Checks time conversion in both directions: Time values to RFC 3339 text, and the server's date
 * and datetime text to Time values. Both tests build their values with MakeTime, so a change to
 * its handling of fields can break either one.
 */
#include "db/datetime.h"

#include <gtest/gtest.h>

namespace tarvix::db {
namespace {

// Trailing zeros of the microseconds are dropped: 120000 gives .12, 10 gives .00001 and 0 gives no
// fraction. Month 0 of 2024 is December 2023, whose day 0 is 30 November; all fields zero do not
// carry like this but print as ZeroTime does.
TEST(DateTimeTest, FormatsRFC3339WithShortestFraction) {
  struct Case {
    Time time;
    const char* text;
  } cases[] = {
      {MakeTime(2024, 5, 1, 10, 0, 0, 120000), "2024-05-01T10:00:00.12Z"},
      {MakeTime(2024, 5, 1, 10, 0, 0, 0), "2024-05-01T10:00:00Z"},
      {MakeTime(2024, 12, 31, 23, 59, 59, 1), "2024-12-31T23:59:59.000001Z"},
      {MakeTime(2024, 2, 29, 0, 0, 0, 999999), "2024-02-29T00:00:00.999999Z"},
      {MakeTime(1969, 12, 31, 23, 59, 59, 500000), "1969-12-31T23:59:59.5Z"},
      {MakeTime(0, 0, 0, 0, 0, 0, 0), "0001-01-01T00:00:00Z"},
      {ZeroTime(), "0001-01-01T00:00:00Z"},
      {MakeTime(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z"},
      // Fields out of range carry over.
      {MakeTime(2024, 0, 0, 0, 0, 0, 0), "2023-11-30T00:00:00Z"},
      // Years beyond four digits keep printf's forms.
      {MakeTime(0, 1, 1, 0, 0, 0, 10), "0000-01-01T00:00:00.00001Z"},
      {MakeTime(-1, 1, 1, 0, 0, 0, 0), "-001-01-01T00:00:00Z"},
      {MakeTime(10000, 1, 1, 0, 0, 1, 0), "10000-01-01T00:00:01Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339(c.time), c.text);
}

TEST(DateTimeTest, ParsesTheServersTextForms) {
  EXPECT_EQ(ParseTime("2024-05-01 10:00:00.120000"), MakeTime(2024, 5, 1, 10, 0, 0, 120000));
  EXPECT_EQ(ParseTime("2024-05-01 10:00:00.12"), MakeTime(2024, 5, 1, 10, 0, 0, 120000));
  EXPECT_EQ(ParseTime("2024-05-01 10:00:00"), MakeTime(2024, 5, 1, 10, 0, 0, 0));
  EXPECT_EQ(ParseTime("2024-05-01"), MakeTime(2024, 5, 1, 0, 0, 0, 0));
  EXPECT_EQ(ParseTime("0000-00-00 00:00:00.000000"), ZeroTime());
  // The T separator is refused although FormatRFC3339 writes it. A dot with no digits fails, and
  // so does a seventh digit, which microseconds could not hold.
  for (const char* bad : {"", "2024-05-01T10:00:00", "2024-05-01 10:00", "2024-05-01 10:00:00.",
                          "2024-05-01 10:00:00.1234567", "2024-5-01", "20x4-05-01"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tarvix::db
