// Stop requests by signal for programs that are not the service (the service's control server
// takes them there): SIGTERM, SIGINT (Ctrl+C) and SIGHUP (a closed terminal or ssh session) call
// a handler in a thread of their own.
//
// REQUIRES: WatchStopSignals is called before the process starts any other thread, so that the
// signals reach only the watcher.
#pragma once

#include <functional>
#include <memory>

namespace ombrel::platform {

class StopSignalWatch {
 public:
  virtual ~StopSignalWatch() = default;  // stops watching; the signals stay blocked
};

// Calls `onSignal` with the signal's number for each stop signal, until the watch is destroyed.
// Null when the watch cannot be set up (the signals then keep their default action).
std::unique_ptr<StopSignalWatch> WatchStopSignals(std::function<void(int signal)> onSignal);

}  // namespace ombrel::platform
