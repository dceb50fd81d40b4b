// Given calendar dates, the clock helpers give the right weekday, month length and text forms.
#include <gtest/gtest.h>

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
