// Wall-clock time as the scheduler and the jobs see it: a local date and time of day, broken
// down, plus the calendar arithmetic the scheduler needs. The system clock is one backend
// (posix/PosixClock.cpp); tests use platform/fake/FakeClock.h.
//
// Thread-safety: DateTime is a plain value; Clock implementations may be called from any thread.
#pragma once

#include <compare>
#include <ctime>
#include <cstdint>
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

// Seconds since 1970-01-01 00:00:00 UTC.
using UnixTime = std::int64_t;

// The seconds since 1970-01-01 00:00:00 of `time` read as UTC (milliseconds are dropped), and back.
UnixTime SecondsSinceEpoch(const DateTime& time);
DateTime FromSecondsSinceEpoch(UnixTime seconds);

// A time zone: the offset from UTC in force at each instant, with its daylight-saving changes.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // Seconds east of UTC at `instant`.
  virtual int UtcOffset(UnixTime instant) const = 0;

  // The local date and time at `instant`.
  DateTime Local(UnixTime instant) const;
  // The instant a local date and time names. A time that occurs twice (the repeated hour when
  // clocks go back) gives the earlier instant; a time that does not occur (the hour skipped when
  // clocks go forward) gives the first instant after the gap. Assumes at most one change of
  // offset within a day of `local`.
  UnixTime Instant(const DateTime& local) const;
};

// UTC: no offset, no changes.
const TimeZone& UtcZone();
// The machine's zone (TZ, else /etc/localtime), as localtime_r sees it. Lives for the whole process.
const TimeZone& LocalZone();

// The local date and time at `instant` in LocalZone(), as the C library's broken-down time (date
// and time fields, weekday and day of the year; no zone fields), for strftime and put_time.
std::tm LocalTm(UnixTime instant);

// "+hhmm" or "-hhmm" for an offset in seconds east of UTC.
std::string FormatUtcOffset(int seconds);

// One reading of a clock: the instant and the local date and time it gives.
struct ClockReading {
  UnixTime instant = 0;
  DateTime local;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // The current local date and time.
  virtual DateTime Now() = 0;
  // The zone of Now(). A clock that knows only local time is taken as UTC (no changes).
  virtual const TimeZone& Zone() { return UtcZone(); }
  // The current instant and local time, from one reading.
  virtual ClockReading Read() {
    DateTime now = Now();
    return ClockReading{Zone().Instant(now), now};
  }
};

// The machine's clock in its local time zone. Lives for the whole process.
Clock& SystemClock();

}  // namespace ombrel::platform
