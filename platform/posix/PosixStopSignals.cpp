/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls of a callback on an ordinary thread, free of the
 * limits of a signal handler. WatchStopSignals blocks the signals and hands a signalfd and a pipe
 * to the watch, whose thread polls both. The destructor writes to the pipe to end that thread
 * before it closes the descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/StopSignals.h"

namespace ombrel::platform {
namespace {

class PosixStopSignalWatch final : public StopSignalWatch {
 public:
  PosixStopSignalWatch(int signalFd, int stopRead, int stopWrite, std::function<void(int)> onSignal)
      : signalFd_(signalFd), stopRead_(stopRead), stopWrite_(stopWrite),
        onSignal_(std::move(onSignal)), thread_([this] { Watch(); }) {}

  ~PosixStopSignalWatch() override {
    const char byte = 0;
    (void)!::write(stopWrite_, &byte, 1);
    // The callback must not destroy the watch, as a thread cannot join itself.
    thread_.join();
    ::close(signalFd_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }

 private:
  void Watch() {
    while (true) {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        onSignal_(static_cast<int>(info.ssi_signo));
      }
    }
  }

  int signalFd_;
  int stopRead_;
  int stopWrite_;
  std::function<void(int)> onSignal_;
  // Declared last so that it starts after the fields Watch reads are initialised.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> WatchStopSignals(std::function<void(int signal)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or ssh session hangs up: the run stops as cleanly as on SIGTERM.
  sigaddset(&set, SIGHUP);
  const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int pipeFds[2];
  if (signalFd < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (signalFd >= 0) ::close(signalFd);
    return nullptr;
  }
  // Blocked signals stay pending for the signalfd instead of ending the process. The mask is per
  // thread and inherited, so call this before starting other threads.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::make_unique<PosixStopSignalWatch>(signalFd, pipeFds[0], pipeFds[1],
                                                std::move(onSignal));
}

}  // namespace ombrel::platform
