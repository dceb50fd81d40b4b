// What the service does around its jobs for the people who look after it: it keeps the facts of
// every run in its state (RunState), tells of starts, ends and stale backups (Notifier), and
// watches for tasks without a complete run for too long.
//
// Threads: JobStarted in the thread that creates a job, JobEnded in the main thread, Watch in the
// main thread (the tick); the state and the notifier are thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "job/pBack.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "service/Notify.h"
#include "service/RunState.h"
#include "service/Schedule.h"

namespace ombrel {

// What a job that has just ended tells the service's state: its task, outcome, times and archive.
RunReport ReportOfEndedJob(const TBackupThd& job);

class ServiceOperations {
 public:
  // Everything handed in must outlive the object.
  ServiceOperations(platform::EventLog& log, RunState& state, std::string programFolder, NotifySettings settings);

  void JobStarted(const TBackupThd& job);
  void JobEnded(const TBackupThd& job);
  // A run that could not start (its job cannot be created): a failed run, told of as one.
  void StartFailed(const std::string& taskName, const std::string& error);
  // The service stops: the runs it cancels from now on are cut short, and made up (CatchUp) or
  // counted as missed at the next start.
  void SetStopping(bool stopping) { stopping_ = stopping; }
  // The stale-backup watchdog at `now`: each task of `records` whose StaleHours (or the
  // service's setting, for tasks the schedule starts) have passed since its last complete run
  // (or since the service first knew it) is told of once, and again after as many hours.
  void Watch(platform::UnixTime now, const std::vector<TTaskRec>& records);

  Notifier& Notices() { return notifier_; }
  // Called after the state changed (a run ended), e.g. to write the metrics file.
  std::function<void()> OnStateChanged;

 private:
  void Log(platform::EventType type, int offset, const std::string& text);

  platform::EventLog& log_;
  RunState& state_;
  std::string programFolder_;
  Notifier notifier_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ombrel
