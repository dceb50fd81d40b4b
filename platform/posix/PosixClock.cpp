// The system clock in the local time zone.
#include <time.h>

#include "platform/Clock.h"

namespace ombrel::platform {
namespace {

// Reads the system's real-time clock and converts instants to local time through the C library.
// LocalZone and SystemClock hand out references to function-local statics, created on first use
// and shared by all callers.
class PosixZone final : public TimeZone {
 public:
  int UtcOffset(UnixTime instant) const override {
    const time_t t = static_cast<time_t>(instant);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    // Seconds east of UTC at that instant, daylight saving included: 3600 for UTC+1.
    return static_cast<int>(local.tm_gmtoff);
  }
};

class PosixClock : public Clock {
 public:
  DateTime Now() override { return Read().local; }
  const TimeZone& Zone() override { return LocalZone(); }
  ClockReading Read() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // Both forms come from one reading, so they cannot disagree; a leap second 60 becomes 59.
    return ClockReading{static_cast<UnixTime>(now.tv_sec),
                        DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec,
                                 static_cast<int>(now.tv_nsec / 1000000)}};
  }
};

}  // namespace

const TimeZone& LocalZone() {
  static PosixZone zone;
  return zone;
}

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

}  // namespace ombrel::platform
