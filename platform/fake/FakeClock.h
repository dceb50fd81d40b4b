// A clock that tests set and advance, in UTC or in a zone with daylight-saving changes that the
// test gives (FakeTimeZone). Not thread-safe: set it from the test's thread only.
#pragma once

#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace ombrel::platform {

// A zone given by its offsets: `initial` before the first change, then each change's offset from
// its instant on (changes in time order).
class FakeTimeZone final : public TimeZone {
 public:
  struct Change {
    UnixTime at;
    int offset;  // seconds east of UTC
  };
  FakeTimeZone(int initial, std::vector<Change> changes) : initial_(initial), changes_(std::move(changes)) {}
  int UtcOffset(UnixTime instant) const override {
    int offset = initial_;
    for (const Change& change : changes_) {
      if (instant >= change.at) offset = change.offset;
    }
    return offset;
  }

 private:
  int initial_;
  std::vector<Change> changes_;
};

class FakeClock : public Clock {
 public:
  // `zone` (UTC when null) must outlive the clock.
  explicit FakeClock(DateTime now = {}, const TimeZone* zone = nullptr) : zone_(zone ? zone : &UtcZone()) {
    Set(now);
  }
  DateTime Now() override { return Read().local; }
  const TimeZone& Zone() override { return *zone_; }
  ClockReading Read() override {
    ++readings_;
    DateTime local = zone_->Local(instant_);
    local.millisecond = millisecond_;
    return ClockReading{instant_, local};
  }
  // Sets the local time (of two, the earlier instant; in a gap, the first instant after it).
  void Set(const DateTime& now) {
    instant_ = zone_->Instant(now);
    millisecond_ = now.millisecond;
  }
  void SetInstant(UnixTime instant) {
    instant_ = instant;
    millisecond_ = 0;
  }
  void Advance(UnixTime seconds) { instant_ += seconds; }
  UnixTime Instant() const { return instant_; }
  int readings() const { return readings_; }

 private:
  const TimeZone* zone_;
  UnixTime instant_ = 0;
  int millisecond_ = 0;
  int readings_ = 0;
};

}  // namespace ombrel::platform
