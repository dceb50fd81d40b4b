// Calendar arithmetic on DateTime values.
#include "platform/Clock.h"

#include <cstdio>

namespace ombrel::platform {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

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
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int DateTime::Weekday() const {
  // Sakamoto's method: 0 Sunday.
  static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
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
    if (!(ReadChar(text, ' ') || ReadChar(text, 'T')) || !ReadNumber(text, 2, hour) || !ReadChar(text, ':') ||
        !ReadNumber(text, 2, minute)) {
      return std::nullopt;
    }
    if (!text.empty() && (!ReadChar(text, ':') || !ReadNumber(text, 2, second))) return std::nullopt;
    if (!text.empty()) return std::nullopt;
  }
  return MakeDateTime(year, month, day, hour, minute, second);
}

}  // namespace ombrel::platform
