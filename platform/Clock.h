// Wall-clock time as the scheduler and the jobs see it: a local date and time of day, broken
// down, plus the calendar arithmetic the scheduler needs. The system clock is one backend
// (posix/PosixClock.cpp); tests use platform/fake/FakeClock.h.
//
// Thread-safety: DateTime is a plain value; Clock implementations may be called from any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::platform {

// A local date and time, to the millisecond.
struct DateTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  int millisecond = 0;
  auto operator<=>(const DateTime&) const = default;

  // 1 Sunday to 7 Saturday.
  int Weekday() const;
  // Seconds since midnight.
  int SecondOfDay() const { return hour * 3600 + minute * 60 + second; }
};

// A valid date and time, or nothing when a field is out of range.
std::optional<DateTime> MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                     int second = 0);
int DaysInMonth(int year, int month);
// The same time of day on the next calendar day; milliseconds are kept.
DateTime NextDay(const DateTime& time);
// "YYYY-MM-DD hh:mm:ss" (milliseconds are not shown).
std::string FormatDateTime(const DateTime& time);
// Reads "YYYY-MM-DD hh:mm:ss" (or "YYYY-MM-DD hh:mm", or "YYYY-MM-DD" for midnight).
std::optional<DateTime> ParseDateTime(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  // The current local date and time.
  virtual DateTime Now() = 0;
};

// The machine's clock in its local time zone. Lives for the whole process.
Clock& SystemClock();

}  // namespace ombrel::platform
