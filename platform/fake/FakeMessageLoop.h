// A message loop for tests: posted work waits until the test runs it, and the timer ticks when the
// test says. Single-threaded: Call runs its work at once in the caller.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"

namespace ombrel::platform {

class FakeMessageLoop final : public MessageLoop {
 public:
  void BindToCurrentThread() override {}
  bool InLoopThread() const override { return true; }
  bool Post(std::function<void()> work) override;
  bool Call(std::function<void()> work) override;
  void SetTimer(std::function<void()> handler) override;
  void EnableTimer(bool enabled) override;
  bool TimerEnabled() const override;
  void SetErrorHandler(std::function<void(const std::string&)> handler) override;
  void Run() override { RunPending(); }
  void ProcessMessages(bool) override { RunPending(); }
  void Quit() override;
  bool HasQuit() const override;

  // Runs the work posted so far (and what it posts in turn); the number of items run.
  int RunPending();
  // One tick of the timer when it is enabled; whether it ran.
  bool FireTimer();
  std::size_t PendingCount() const;
  // The messages of errors that escaped posted work or the timer.
  std::vector<std::string> errors() const;
  // How often the timer was switched on and off.
  int enableCount() const;
  int disableCount() const;

 private:
  void Guarded(const std::function<void()>& work);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> timer_;
  std::function<void(const std::string&)> onError_;
  std::vector<std::string> errors_;
  bool timerEnabled_ = false;
  bool quit_ = false;
  int enables_ = 0;
  int disables_ = 0;
};

}  // namespace ombrel::platform
