// The system clock in the local time zone, with the zone's rules from Windows.
#include "platform/Clock.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

FILETIME FileTimeOf(UnixTime instant) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(instant * 10000000LL + 116444736000000000LL);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// The local time of a UTC time by the zone's rules for that year.
bool LocalOf(const SYSTEMTIME& utc, SYSTEMTIME& local) {
  return ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) != 0;
}

class WindowsZone final : public TimeZone {
 public:
  int UtcOffset(UnixTime instant) const override {
    const FILETIME time = FileTimeOf(instant);
    SYSTEMTIME utc, local;
    if (!::FileTimeToSystemTime(&time, &utc) || !LocalOf(utc, local)) return 0;
    const auto at = MakeDateTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
    if (!at) return 0;
    return static_cast<int>(SecondsSinceEpoch(*at) - instant);
  }
};

// GetSystemTimePreciseAsFileTime (Windows 8 and later) when the system has it, else the
// coarser GetSystemTimeAsFileTime: looked up at run time, so the program starts on Windows 7.
using ReadFileTime = void(WINAPI*)(LPFILETIME);
ReadFileTime PreciseTime() {
  static const ReadFileTime read = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel != nullptr ? ::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    return found != nullptr ? reinterpret_cast<ReadFileTime>(reinterpret_cast<void*>(found)) : &::GetSystemTimeAsFileTime;
  }();
  return read;
}

class WindowsClock : public Clock {
 public:
  DateTime Now() override { return Read().local; }
  const TimeZone& Zone() override { return LocalZone(); }
  ClockReading Read() override {
    FILETIME now;
    PreciseTime()(&now);
    const std::int64_t nanoseconds = windows::FileTimeToUnixNanoseconds(now);
    const UnixTime seconds = nanoseconds / 1000000000LL;
    DateTime local = LocalZone().Local(seconds);
    local.millisecond = static_cast<int>((nanoseconds / 1000000LL) % 1000);
    return ClockReading{seconds, local};
  }
};

}  // namespace

const TimeZone& LocalZone() {
  static WindowsZone zone;
  return zone;
}

Clock& SystemClock() {
  static WindowsClock clock;
  return clock;
}

}  // namespace ombrel::platform
