/*
 * Holds posted work until the test drains it, and runs the timer handler on request. RunPending
 * and FireTimer take the callable out under the mutex and run it through Guarded with the lock
 * released, so that work may post, quit or switch the timer without a deadlock. Guarded records a
 * std::exception and hands its message to the error handler.
 */
#include "platform/fake/FakeMessageLoop.h"

#include <exception>

namespace ombrel::platform {

bool FakeMessageLoop::Post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (quit_) return false;
  queue_.push_back(std::move(work));
  return true;
}

// Runs the work without Guarded, so an exception reaches the caller and is not added to errors_.
bool FakeMessageLoop::Call(std::function<void()> work) {
  if (HasQuit()) return false;
  work();
  return true;
}

void FakeMessageLoop::SetTimer(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  timer_ = std::move(handler);
}

void FakeMessageLoop::EnableTimer(bool enabled) {
  std::lock_guard lock(mutex_);
  timerEnabled_ = enabled;
  (enabled ? enables_ : disables_)++;
}

bool FakeMessageLoop::TimerEnabled() const {
  std::lock_guard lock(mutex_);
  return timerEnabled_;
}

void FakeMessageLoop::SetErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onError_ = std::move(handler);
}

void FakeMessageLoop::Quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  queue_.clear();
}

bool FakeMessageLoop::HasQuit() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

void FakeMessageLoop::Guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::function<void(const std::string&)> onError;
    {
      std::lock_guard lock(mutex_);
      errors_.push_back(e.what());
      // Copied so that the handler runs without the lock and may call the loop itself.
      onError = onError_;
    }
    if (onError) onError(e.what());
  }
}

int FakeMessageLoop::RunPending() {
  int count = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      // Tested before each item: work that posts more extends this run, and work that quits ends
      // it but is still counted.
      if (queue_.empty() || quit_) return count;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    Guarded(work);
    ++count;
  }
}

bool FakeMessageLoop::FireTimer() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!timerEnabled_ || !timer_ || quit_) return false;
    handler = timer_;
  }
  Guarded(handler);
  return true;
}

std::size_t FakeMessageLoop::PendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::vector<std::string> FakeMessageLoop::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

int FakeMessageLoop::enableCount() const {
  std::lock_guard lock(mutex_);
  return enables_;
}

int FakeMessageLoop::disableCount() const {
  std::lock_guard lock(mutex_);
  return disables_;
}

}  // namespace ombrel::platform
