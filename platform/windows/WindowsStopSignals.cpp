// Stop requests for programs that are not the service, on Windows: Ctrl+C, Ctrl+Break and the
// closing of the console window, delivered by the system in a thread of its own.
#include <mutex>

#include "platform/StopSignals.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

std::mutex watchMutex;
std::function<void(int)>* watchHandler = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(watchMutex);
  if (watchHandler == nullptr) return FALSE;
  (*watchHandler)(event == CTRL_C_EVENT ? 2 : 15);  // as SIGINT and SIGTERM
  return TRUE;
}

class ConsoleStopWatch final : public StopSignalWatch {
 public:
  explicit ConsoleStopWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    std::lock_guard lock(watchMutex);
    watchHandler = &onSignal_;
  }
  ~ConsoleStopWatch() override {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard lock(watchMutex);
    if (watchHandler == &onSignal_) watchHandler = nullptr;
  }

 private:
  std::function<void(int)> onSignal_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> WatchStopSignals(std::function<void(int signal)> onSignal) {
  auto watch = std::make_unique<ConsoleStopWatch>(std::move(onSignal));
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return nullptr;
  return watch;
}

}  // namespace ombrel::platform
