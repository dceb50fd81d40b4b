// Calendar arithmetic on DateTime values.
#include "platform/Clock.h"

#include <algorithm>
#include <cstdio>

namespace ombrel::platform {
namespace {

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Consumes exactly `digits` decimal digits from the front of `text`. On failure `text` stays as it
// was, though `out` may already hold part of a number.
bool ReadNumber(std::string_view& text, std::size_t digits, int& out) {
  if (text.size() < digits) return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  text.remove_prefix(digits);
  return true;
}

bool ReadChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // An impossible month has 0 days, so no day from 1 up passes a check against the result, and the
  // table is not read out of bounds.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int DateTime::Weekday() const {
  // Sakamoto's method: 0 Sunday.
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the previous year, which puts the leap day at the end of the
  // counted year. For 1970-01-01, y is 1969 and 1969 + 492 - 19 + 4 + 0 + 1 = 2447 leaves 4 modulo
  // 7, so the result is 5, Thursday.
  int y = month < 3 ? year - 1 : year;
  int m = month >= 1 && month <= 12 ? month : 1;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + day) % 7 + 1;
}

std::optional<DateTime> MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return DateTime{year, month, day, hour, minute, second, 0};
}

DateTime NextDay(const DateTime& time) {
  DateTime next = time;
  if (++next.day > DaysInMonth(next.year, next.month)) {
    next.day = 1;
    if (++next.month > 12) {
      next.month = 1;
      ++next.year;
    }
  }
  return next;
}

std::string FormatDateTime(const DateTime& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                time.minute, time.second);
  return text;
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!ReadNumber(text, 4, year) || !ReadChar(text, '-') || !ReadNumber(text, 2, month) || !ReadChar(text, '-') ||
      !ReadNumber(text, 2, day)) {
    return std::nullopt;
  }
  if (!text.empty()) {
    // A failed ReadChar consumes nothing, so the second try sees the same character.
    if (!(ReadChar(text, ' ') || ReadChar(text, 'T')) || !ReadNumber(text, 2, hour) || !ReadChar(text, ':') ||
        !ReadNumber(text, 2, minute)) {
      return std::nullopt;
    }
    if (!text.empty() && (!ReadChar(text, ':') || !ReadNumber(text, 2, second))) return std::nullopt;
    if (!text.empty()) return std::nullopt;
  }
  // So far only the form was checked: 2023-02-29 gets here and is refused by the range checks.
  return MakeDateTime(year, month, day, hour, minute, second);
}

UnixTime SecondsSinceEpoch(const DateTime& time) {
  // Days from the civil date (Howard Hinnant's algorithm).
  const std::int64_t y = time.year - (time.month <= 2 ? 1 : 0);
  // An era is a 400-year cycle of 146097 days. Taking off 399 first makes the division round down
  // for negative years: -1 belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months run from March (0) to February (11), so (153 * mp + 2) / 5 gives the days before each:
  // 31 for April, 61 for May.
  const std::int64_t mp = (time.month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + time.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: there era 4 gives 584388 and
  // doe is 135080, which leaves 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
}

DateTime FromSecondsSinceEpoch(UnixTime seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates towards zero, so instants before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out so that 365 divides evenly. The last term matters on the final day of
  // an era: doe 146096 would otherwise give 146000 / 365 = 400, past the last year, 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  DateTime out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2 ? 1 : 0));
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

DateTime TimeZone::Local(UnixTime instant) const { return FromSecondsSinceEpoch(instant + UtcOffset(instant)); }

UnixTime TimeZone::Instant(const DateTime& local) const {
  const UnixTime wall = SecondsSinceEpoch(local);
  // The offsets a day before and a day after: with at most one change near `local`, one of them
  // is in force at the instant asked for.
  const int before = UtcOffset(wall - 86400);
  const int after = UtcOffset(wall + 86400);
  // The offset is subtracted, so the larger one gives the earlier instant. Each candidate counts
  // only if the zone really has that offset then; in a repeated hour both do, in a skipped hour
  // neither.
  const UnixTime early = wall - std::max(before, after);
  const UnixTime late = wall - std::min(before, after);
  const bool earlyFits = UtcOffset(early) == std::max(before, after);
  const bool lateFits = UtcOffset(late) == std::min(before, after);
  if (earlyFits) return early;  // the earlier of two, or the only one
  if (lateFits) return late;
  // Skipped: the first instant after the gap is the change itself, between the two candidates.
  UnixTime low = early, high = late;  // UtcOffset(low) is the old offset, UtcOffset(high) the new one
  // Halves the range until the two ends are adjacent seconds, which makes `high` the first second
  // under the new offset. A one-hour gap takes about 12 steps.
  while (high - low > 1) {
    const UnixTime mid = low + (high - low) / 2;
    if (UtcOffset(mid) == before) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return high;
}

namespace {
class FixedZone final : public TimeZone {
 public:
  int UtcOffset(UnixTime) const override { return 0; }
};
}  // namespace

const TimeZone& UtcZone() {
  // Built on the first call, once even when threads race to it.
  static const FixedZone zone;
  return zone;
}

std::string FormatUtcOffset(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  // The sign is split off first so that both fields divide a positive number: -12600 gives
  // "-0330". Odd seconds of an offset are dropped.
  const int magnitude = seconds < 0 ? -seconds : seconds;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d%02d", sign, magnitude / 3600, magnitude / 60 % 60);
  return text;
}

std::tm LocalTm(UnixTime instant) {
  const DateTime local = LocalZone().Local(instant);
  std::tm out{};
  out.tm_year = local.year - 1900;
  out.tm_mon = local.month - 1;
  out.tm_mday = local.day;
  out.tm_hour = local.hour;
  out.tm_min = local.minute;
  out.tm_sec = local.second;
  out.tm_wday = local.Weekday() - 1;
  // Adds to the zero set by `out{}`. The day of the year counts from 0, so 1 March 2024 gives 31 +
  // 29 + 0 = 60.
  for (int month = 1; month < local.month; ++month) out.tm_yday += DaysInMonth(local.year, month);
  out.tm_yday += local.day - 1;
  // Negative means that it is not known whether daylight-saving time is in force; TimeZone gives
  // only the offset.
  out.tm_isdst = -1;
  return out;
}

}  // namespace ombrel::platform
