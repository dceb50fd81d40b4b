// A clock that tests set and advance. Not thread-safe: set it from the test's thread only.
#pragma once

#include "platform/Clock.h"

namespace ombrel::platform {

class FakeClock : public Clock {
 public:
  explicit FakeClock(DateTime now = {}) : now_(now) {}
  DateTime Now() override {
    ++readings_;
    return now_;
  }
  void Set(const DateTime& now) { now_ = now; }
  int readings() const { return readings_; }

 private:
  DateTime now_;
  int readings_ = 0;
};

}  // namespace ombrel::platform
