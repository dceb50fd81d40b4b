// The scheduler as the service module drives it: the schedule list of the task file, its tick and
// start-up passes, and the creation of backup jobs through a JobFactory.
//
// Threads: Tick runs in the main thread, the rest in the service thread; RecordsJson and
// ScheduleBusy in any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/EventLog.h"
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

 private:
  nlohmann::json NextRunText(const TTaskRec& record) const;
  // An entry of category 1 under the service's name.
  void Report(platform::EventType type, const std::string& text);

  platform::Clock& clock_;
  platform::EventLog& log_;
  mutable std::mutex problemMutex_;
  std::string problem_;
  bool loaded_ = false;
  std::function<void(const std::string&)> setTitle_;
  std::unique_ptr<JobFactory> jobs_;
  ScheduleList list_;
  std::string programFolder_;
};

}  // namespace ombrel
