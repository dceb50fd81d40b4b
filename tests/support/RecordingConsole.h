// A job console for tests that keeps every display it is shown, with the task and the thread.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/pBack.h"

namespace ombrel::testing {

struct ShownDisplay {
  std::string task;
  JobDisplay display;
  std::thread::id thread;
};

class RecordingConsole : public JobConsole {
 public:
  void Show(const std::string& taskName, const JobDisplay& display) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({taskName, display, std::this_thread::get_id()});
  }
  std::vector<ShownDisplay> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ShownDisplay> shown_;
};

}  // namespace ombrel::testing
