// Given calendar dates, the clock helpers give the right weekday, month length and text forms.
#include <gtest/gtest.h>

#include <ctime>
#include <tuple>

#include "platform/Clock.h"

namespace ombrel::platform {
namespace {

TEST(Calendar, WeekdaysMonthLengthsAndDayChanges) {
  struct Case {
    int y, m, d, weekday;
  } cases[] = {{2026, 3, 7, 7}, {2026, 3, 8, 1}, {2000, 1, 1, 7}, {2024, 2, 29, 5}, {1999, 12, 31, 6}};
  for (const Case& c : cases) EXPECT_EQ(MakeDateTime(c.y, c.m, c.d)->Weekday(), c.weekday) << c.y << "-" << c.m;
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_FALSE(MakeDateTime(2026, 2, 29).has_value());
  EXPECT_EQ(FormatDateTime(NextDay(*MakeDateTime(2024, 2, 28, 23, 59, 59))), "2024-02-29 23:59:59");
  EXPECT_EQ(FormatDateTime(NextDay(*MakeDateTime(2026, 12, 31, 8))), "2027-01-01 08:00:00");
}

// Given instants around leap days, year ends and the usual daylight-saving changes, LocalTm gives
// the fields the C library's local time gives (weekday and day of the year included), which
// strftime and put_time then format.
TEST(Calendar, LocalTmMatchesTheCLibrary) {
  const UnixTime instants[] = {0,          86399,      951782400,  951868799,  1709208000, 1711846800,
                               1711850400, 1729990800, 1729994400, 1767225599, 1767225600, 4102444800};
  for (UnixTime instant : instants) {
    const std::time_t t = static_cast<std::time_t>(instant);
    const std::tm expected = *std::localtime(&t);
    const std::tm got = LocalTm(instant);
    EXPECT_EQ(std::tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec, got.tm_wday,
                         got.tm_yday),
              std::tuple(expected.tm_year, expected.tm_mon, expected.tm_mday, expected.tm_hour, expected.tm_min,
                         expected.tm_sec, expected.tm_wday, expected.tm_yday))
        << instant;
  }
}

TEST(Calendar, ParsesTheCommandLineForm) {
  EXPECT_EQ(ParseDateTime("2026-03-02 08:00:30"), MakeDateTime(2026, 3, 2, 8, 0, 30));
  EXPECT_EQ(ParseDateTime("2026-03-02 08:00"), MakeDateTime(2026, 3, 2, 8, 0, 0));
  EXPECT_EQ(ParseDateTime("2026-03-02"), MakeDateTime(2026, 3, 2));
  EXPECT_EQ(ParseDateTime("2026-03-02T08:00:30"), MakeDateTime(2026, 3, 2, 8, 0, 30));
  for (const char* bad : {"", "yesterday", "2026-3-2", "2026-02-30", "2026-03-02 24:00", "2026-03-02 08:00:30x",
                          "2026-03-02 8:00"}) {
    EXPECT_FALSE(ParseDateTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ombrel::platform
