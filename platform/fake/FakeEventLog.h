// An event log for tests: keeps every entry in memory. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/EventLog.h"

namespace ombrel::platform {

class FakeEventLog final : public EventLog {
 public:
  Status Write(EventEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return Status::Ok();
  }
  std::vector<EventEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventEntry> entries_;
};

}  // namespace ombrel::platform
