// The scheduler as the service module drives it: the schedule list of the task file, its tick and
// start-up passes, and the creation of backup jobs through a JobFactory.
//
// Threads: Tick runs in the main thread, the rest in the service thread; RecordsJson and
// ScheduleBusy in any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "service/RunState.h"
#include "service/Schedule.h"
#include "service/pMivoSvr.h"

namespace ombrel {

// Stands in for the backup job until it exists: logs each job the scheduler would start (an
// information entry of category 3 naming the task and its start time).
class PlaceholderJobFactory final : public JobFactory {
 public:
  explicit PlaceholderJobFactory(platform::EventLog& log) : log_(log) {}
  void CreateJob(const std::string& taskName, const platform::DateTime& startTime) override;

 private:
  platform::EventLog& log_;
};

class ServiceScheduler final : public Scheduler {
 public:
  // `setTitle` sets the application's title (may be empty).
  ServiceScheduler(platform::Clock& clock, platform::EventLog& log,
                   std::function<void(const std::string&)> setTitle);
  ~ServiceScheduler() override;

  // Replaces the job factory; REQUIRES: before the service starts.
  void SetJobFactory(std::unique_ptr<JobFactory> jobs) { jobs_ = std::move(jobs); }
  ScheduleList& List() { return list_; }

  void Attach(const ServiceFolders& folders, ConsoleSlot& console) override;
  // The first load (at start) schedules every task that reads and reports the others; a later
  // one (reload) that finds a bad task or an unreadable file keeps the previous schedule,
  // reports why and throws TaskError.
  void LoadSchedule() override;
  void ClearSchedule() override;
  void StartUpPass() override;
  void Tick() override;
  bool ScheduleBusy() const override { return list_.ScheduleBusy(); }
  std::string RecordsJson() const override;
  std::string ScheduleProblem() const override;
  void TickStopped() override { list_.ForgetLastTick(); }
  // The facts of the tasks of the task file (those of tasks removed from it stay in the state,
  // but are shown no more).
  std::string RunsJson() const override;
  // About once a second, paused or not: every kAliveInterval seconds the state is saved (taking
  // in the runs of `MivoSvr run`) and OnWatch runs.
  void Watch() override;

  // Called from Watch about once every kAliveInterval seconds (and after the start-up passes)
  // with the clock's instant and the records: the stale-backup watchdog. May be empty.
  std::function<void(platform::UnixTime now, const std::vector<TTaskRec>& records)> OnWatch;
  // A run the schedule could not start (its job cannot be created: a task that does not load):
  // a failed run for the counters, notices and the watchdog. May be empty.
  std::function<void(const std::string& taskName, const std::string& error)> OnStartFailed;

  // What the service remembers of its tasks (loaded by Attach).
  RunState& State() { return state_; }
  // How often the tick writes down that the service is running.
  static constexpr platform::UnixTime kAliveInterval = 60;

 private:
  nlohmann::json NextRunText(const TTaskRec& record) const;
  // An entry of category 1 under the service's name.
  void Report(platform::EventType type, const std::string& text);
  // An entry of category 3 (as a job's) with LangSevrIdBase + `offset`.
  void ReportRun(platform::EventType type, int offset, const std::string& text);
  // Due times that passed while the service was not running: each task with CatchUp runs once,
  // the others are counted as missed.
  void CatchUpPass();
  void SaveState();
  // The tick's due times of `record`: whether its job is to be made.
  bool TakeDue(const TTaskRec& record, const DueSpan& span);
  // The warning of a due time skipped because the task's job still runs.
  void SkipBusyDue(const TTaskRec& record, const DueSpan& span);

  platform::Clock& clock_;
  platform::EventLog& log_;
  mutable std::mutex problemMutex_;
  std::string problem_;
  bool loaded_ = false;
  std::function<void(const std::string&)> setTitle_;
  std::unique_ptr<JobFactory> jobs_;
  ScheduleList list_;
  std::string programFolder_;
  RunState state_;
  platform::UnixTime lastSaved_ = 0;
  std::atomic<platform::UnixTime> lastWatched_{0};
  platform::UnixTime tickNow_ = 0;  // the reading of the tick in progress
  mutable std::mutex namesMutex_;
  std::vector<std::string> fileTasks_;  // the sections of the task file at the last load
};

}  // namespace ombrel
