// The message loop of a thread, on the standard library's threads and timed waits: the same on
// every operating system.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/Status.h"

namespace ombrel::platform {
namespace {

using Clock = std::chrono::system_clock;

// The start of the wall-clock second after `t`.
Clock::time_point NextSecond(Clock::time_point t) {
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return s + std::chrono::seconds(1);
}

class ThreadMessageLoop final : public MessageLoop {
 public:
  void BindToCurrentThread() override {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  bool InLoopThread() const override {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
  }

  bool Post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return false;
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
    return true;
  }

  bool Call(std::function<void()> work) override {
    if (InLoopThread()) {
      work();
      return true;
    }
    struct Waiter {
      std::mutex m;
      std::condition_variable cv;
      bool started = false;
      bool abandoned = false;
      bool done = false;
      std::exception_ptr error;
    };
    auto waiter = std::make_shared<Waiter>();
    bool posted = Post([waiter, work = std::move(work)] {
      {
        std::lock_guard l(waiter->m);
        if (waiter->abandoned) return;
        waiter->started = true;
      }
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard l(waiter->m);
      waiter->error = error;
      waiter->done = true;
      waiter->cv.notify_all();
    });
    if (!posted) return false;
    std::unique_lock l(waiter->m);
    // Quit drops queued work: a call that has not started by then never runs.
    while (!waiter->done) {
      waiter->cv.wait_for(l, std::chrono::milliseconds(20));
      if (!waiter->done && !waiter->started && HasQuit()) {
        waiter->abandoned = true;
        return false;
      }
    }
    if (waiter->error) std::rethrow_exception(waiter->error);
    return true;
  }

  void SetTimer(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    timer_ = std::move(handler);
  }
  void EnableTimer(bool enabled) override {
    {
      std::lock_guard lock(mutex_);
      if (enabled && !timerEnabled_) nextTick_ = NextSecond(Clock::now());
      timerEnabled_ = enabled;
    }
    wake_.notify_all();
  }
  bool TimerEnabled() const override {
    std::lock_guard lock(mutex_);
    return timerEnabled_;
  }

  void SetErrorHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(mutex_);
    onError_ = std::move(handler);
  }

  void Run() override {
    BindToCurrentThread();
    while (!HasQuit()) ProcessMessages(true);
  }

  void ProcessMessages(bool wait) override {
    std::unique_lock lock(mutex_);
    if (wait) {
      while (!quit_ && queue_.empty() && !TimerDue()) {
        if (timerEnabled_ && timer_) {
          // Waits are measured on the steady clock, a second at most, so that a wall clock set
          // back (or forward) moves the next tick with it instead of stalling the timer.
          auto now = Clock::now();
          if (nextTick_ > now + std::chrono::seconds(1)) nextTick_ = NextSecond(now);
          wake_.wait_for(lock, std::min<Clock::duration>(nextTick_ - now, std::chrono::seconds(1)));
        } else {
          wake_.wait(lock);
        }
      }
    }
    // Work queued before the timer fell due runs first; the timer then runs once.
    std::deque<std::function<void()>> batch;
    batch.swap(queue_);
    while (!batch.empty() && !quit_) {
      auto work = std::move(batch.front());
      batch.pop_front();
      lock.unlock();
      RunGuarded(work);
      lock.lock();
    }
    if (!quit_ && TimerDue()) {
      auto handler = timer_;
      lock.unlock();
      RunGuarded(handler);
      lock.lock();
      // The next tick is the next second that begins after this one ran.
      nextTick_ = NextSecond(Clock::now());
    }
  }

  void Quit() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      queue_.clear();
    }
    wake_.notify_all();
  }
  bool HasQuit() const override {
    std::lock_guard lock(mutex_);
    return quit_;
  }

 private:
  // REQUIRES: mutex_ held.
  bool TimerDue() const { return timerEnabled_ && timer_ && Clock::now() >= nextTick_; }

  void RunGuarded(const std::function<void()>& work) {
    try {
      work();
    } catch (...) {
      std::function<void(const std::string&)> onError;
      {
        std::lock_guard lock(mutex_);
        onError = onError_;
      }
      if (onError) onError(MessageOf(std::current_exception()));
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> timer_;
  std::function<void(const std::string&)> onError_;
  bool timerEnabled_ = false;
  Clock::time_point nextTick_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace

std::unique_ptr<MessageLoop> NewMessageLoop() { return std::make_unique<ThreadMessageLoop>(); }

}  // namespace ombrel::platform
