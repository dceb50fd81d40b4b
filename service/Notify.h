// Notices about backups for the people who look after them: a run that starts, completes, fails
// or is cancelled, and a task with no complete run for too long (the stale-backup watchdog).
// Two ways, each set per task (task keys) and for the whole service (settings):
//   - a "ping" address: an HTTP(S) POST to the address for a success, to ADDRESS/start for a
//     start and to ADDRESS/fail for a failure, cancel or stale backup, with the facts as JSON;
//   - a command: a program started directly (never through a shell) with the facts in
//     environment variables OMBREL_EVENT, OMBREL_TASK, OMBREL_OUTCOME, OMBREL_ARCHIVE,
//     OMBREL_ERROR, OMBREL_TIME, OMBREL_STALE_HOURS.
// Each notice goes out from a small pool of the notifier's threads, with one deadline for the whole
// exchange; the notices of one task go out in order, those of different tasks never wait for each
// other. One that fails, or that has not gone out when the service stops, is logged (a warning,
// without the address's path, query or password) and never changes a run's outcome.
//
// Threads: Notify may be called from any thread; the notifier's own threads do the sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Status.h"

namespace ombrel {

enum class NoticeEvent { kStart, kSuccess, kFail, kCancel, kStale };

// "start", "success", "fail", "cancel", "stale".
std::string_view NoticeEventName(NoticeEvent event);

struct Notice {
  NoticeEvent event = NoticeEvent::kFail;
  std::string taskName;
  std::string archive;  // the archive's path (for an FTP task, on the server)
  std::string error;    // why the run failed, when it did
  std::string time;     // "YYYY-MM-DD hh:mm:ss", local
  int staleHours = 0;   // kStale: the hours without a complete run
};

// One way of telling, and the events it tells of.
struct NotifyTarget {
  std::string url;      // a ping address, or empty
  std::string command;  // a command line (Windows quoting), or empty
  std::string on;       // events, comma-separated; empty: each way's default
};

// The events a way tells of: `on` (names of NoticeEventName, commas or blanks between, any
// case), or when empty, every event but stale for an address and fail, cancel and stale for a
// command. An unknown name tells of nothing (the task file's and the options' readers refuse
// it, see NotifyOnProblem).
bool TellsOf(const NotifyTarget& target, NoticeEvent event, bool forCommand);

// The address for `event`: `url` itself for a success, with "/start" or "/fail" added to its
// path otherwise (before its query).
std::string PingAddress(const std::string& url, NoticeEvent event);
// The address as logs show it: scheme, host and port only.
std::string RedactedAddress(const std::string& url);

// Service-wide settings of the notices.
struct NotifySettings {
  NotifyTarget target;
  int staleHours = 0;  // 0: no watchdog for tasks without StaleHours of their own
  std::chrono::milliseconds timeout{30000};
};

// Sends a notice one way; an error says why it did not go out.
platform::Status PostPing(const std::string& url, const Notice& notice, std::chrono::milliseconds timeout);
platform::Status RunNoticeCommand(const std::string& commandLine, const Notice& notice,
                                  std::chrono::milliseconds timeout);

class Notifier {
 public:
  // `log` must outlive the notifier.
  Notifier(platform::EventLog& log, NotifySettings settings);
  // As Stop, with the time one notice may take; then ends the threads.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  const NotifySettings& Settings() const { return settings_; }

  // Queues `notice` for the task's own way (`task`) and the service's, each that tells of its
  // event; the same address or command is used once.
  void Notify(const Notice& notice, const NotifyTarget& task);
  // Waits until nothing is queued or being sent, at most `timeout`; whether so (tests, stop).
  bool Drain(std::chrono::milliseconds timeout);
  // The service stops: waits as Drain, then reports each notice that has not gone out (queued,
  // or still being sent) as not sent, and drops the queued ones. Notices after it go out as
  // before.
  void Stop(std::chrono::milliseconds timeout);

  // The most notices sent at the same time (each of another task).
  static constexpr std::size_t kMaxSenders = 4;

  // Where failures are reported; default: a warning entry in the event log.
  std::function<void(const std::string& text)> OnFailure;

 private:
  struct Job {
    bool command = false;
    std::string target;
    Notice notice;
  };
  // The notices of one task, in order; one at a time is sent.
  struct Lane {
    std::deque<Job> queue;
    std::optional<Job> sending;
    bool abandoned = false;  // reported as not sent at a stop already
  };
  void Run();
  // A lane with a notice to send and none being sent; null when none. REQUIRES: mutex_ held.
  Lane* ReadyLane();
  void ReportFailure(const Job& job, const std::string& why);
  void ReportFailure(const std::string& text);

  platform::EventLog& log_;
  NotifySettings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Lane> lanes_;  // by task name in lower case; gone when empty
  std::size_t idle_ = 0;               // senders waiting for work
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // made as notices come, at most kMaxSenders
};


}  // namespace ombrel
