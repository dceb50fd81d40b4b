// A thread's message loop: work handed over by other threads, and one timer. The process's main
// thread runs one (the scheduler's tick, the end handlers of jobs and the calls jobs hand over),
// the service thread another (control requests and the console's commands).
//
// Thread-safety: Post, Call, EnableTimer, TimerEnabled and Quit may be called from any thread; Run
// and ProcessMessages only from the loop's own thread (the thread that called Run or that was
// given by BindToCurrentThread).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ombrel::platform {

class MessageLoop {
 public:
  virtual ~MessageLoop() = default;

  // Makes the calling thread the loop's thread.
  virtual void BindToCurrentThread() = 0;
  // Whether the caller runs in the loop's thread.
  virtual bool InLoopThread() const = 0;

  // Queues `work` for the loop's thread and returns at once. False, and `work` is dropped, once
  // the loop has quit.
  virtual bool Post(std::function<void()> work) = 0;
  // Runs `work` in the loop's thread while the caller waits; an exception thrown by `work` is
  // thrown again in the caller. Called in the loop's thread, runs `work` at once. False, and `work`
  // does not run, once the loop has quit.
  virtual bool Call(std::function<void()> work) = 0;

  // The timer's handler runs in the loop's thread once per wall-clock second, just after the
  // second begins, while the timer is enabled. A second during which the loop was busy is not
  // made up. Created disabled.
  virtual void SetTimer(std::function<void()> handler) = 0;
  virtual void EnableTimer(bool enabled) = 0;
  virtual bool TimerEnabled() const = 0;

  // What becomes of an exception that escapes posted work or the timer handler: its message is
  // handed here, and the loop goes on.
  virtual void SetErrorHandler(std::function<void(const std::string&)> handler) = 0;

  // Runs the loop until Quit.
  virtual void Run() = 0;
  // Handles the messages that are waiting (and, when `wait`, first waits for one or for Quit).
  virtual void ProcessMessages(bool wait) = 0;
  // Ends Run; later Post and Call are refused. Work still queued is dropped.
  virtual void Quit() = 0;
  virtual bool HasQuit() const = 0;
};

std::unique_ptr<MessageLoop> NewMessageLoop();

}  // namespace ombrel::platform
