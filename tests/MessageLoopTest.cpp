// Runs under ThreadSanitizer
//
// Given the main message loop, its timer ticks once per wall-clock second just after the second
// begins, work handed over by other threads runs in the loop's thread (Call waits and passes
// errors back), an error escaping the timer reaches the error handler, and after Quit nothing
// runs and no caller is left waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"

namespace ombrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(MessageLoop, TimerTicksOnceAtTheStartOfEachSecond) {
  auto loop = NewMessageLoop();
  std::vector<Clock::time_point> ticks;
  std::vector<std::string> errors;
  loop->SetErrorHandler([&](const std::string& m) { errors.push_back(m); });
  loop->SetTimer([&] {
    ticks.push_back(Clock::now());
    if (ticks.size() == 2) throw std::runtime_error("tick failed");
    if (ticks.size() == 4) loop->Quit();
  });
  loop->EnableTimer(true);
  loop->Run();
  ASSERT_EQ(ticks.size(), 4u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    auto intoSecond = ticks[i] - std::chrono::floor<std::chrono::seconds>(ticks[i]);
    EXPECT_LT(intoSecond, 200ms) << "tick " << i << " late in its second";
    if (i > 0) {
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(ticks[i]) -
                    std::chrono::floor<std::chrono::seconds>(ticks[i - 1]),
                1s);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{"tick failed"});
}

TEST(MessageLoop, CallRunsInTheLoopThreadAndPassesErrorsBack) {
  auto loop = NewMessageLoop();
  std::thread::id loopThread;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop->Run();
  });
  std::thread::id ranIn;
  // The loop binds itself when Run starts; wait for that before comparing threads.
  while (!loop->Call([&] { ranIn = std::this_thread::get_id(); })) std::this_thread::sleep_for(1ms);
  EXPECT_THROW(loop->Call([] { throw std::runtime_error("no"); }), std::runtime_error);
  std::atomic<int> posted{0};
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(loop->Post([&] { ++posted; }));
  EXPECT_TRUE(loop->Call([] {}));
  EXPECT_EQ(posted.load(), 100);
  loop->Quit();
  runner.join();
  EXPECT_EQ(ranIn, loopThread);
  EXPECT_FALSE(loop->Post([] {}));
  EXPECT_FALSE(loop->Call([] { ADD_FAILURE() << "ran after quit"; }));
}

TEST(MessageLoop, QuitReleasesACallerWaitingOnQueuedWork) {
  auto loop = NewMessageLoop();
  std::atomic<bool> blocking{false};
  std::thread runner([&] {
    loop->BindToCurrentThread();
    loop->Post([&] {
      blocking = true;
      std::this_thread::sleep_for(300ms);
      loop->Quit();
    });
    loop->Run();
  });
  while (!blocking) std::this_thread::sleep_for(1ms);
  // Queued behind the blocking work, dropped by Quit: the caller must come back.
  bool ran = true;
  EXPECT_FALSE(loop->Call([&] { ran = true; }));
  runner.join();
}

}  // namespace
}  // namespace ombrel::platform
