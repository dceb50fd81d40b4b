// The schedule list: one TTaskRec per task of the task file, tested against the clock once a
// second (the tick), and the start-up pass that starts the tasks marked StartBack.
//
// Threads: the tick runs in the main thread, LoadSchedule / ClearSchedule and the start-up pass
// in the service thread, UpdateScheduleRecord in any job's thread. The list is guarded by one
// re-entrant lock; a pass holds it throughout, including the creation of jobs, whose creation
// takes it again in the same thread. ScheduleBusy() is true while a pass that may create jobs
// is in progress, so that a reload can wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Profile.h"
#include "tasks/pStru.h"

namespace ombrel {

// The schedule record of one task.
struct TTaskRec {
  std::string TaskName;
  bool AutoBack = false;
  std::uint8_t State = 0;     // 0 idle, 1 archive stage running, 6 upload running
  std::uint8_t BackDate = 0;  // 0 every day, 1 days of MDay, 2 weekdays of WDay, other: never
  std::string MDay;           // "0"/"1" for days 1 to 31 of the month
  std::string WDay;           // "0"/"1" for Sunday to Saturday
  TimeOfDay BackTime;
  bool Repeat = false;
  std::int32_t Interval = 1440;  // minutes; 0 means no repetition
};

inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateArchive = 1;
inline constexpr std::uint8_t kStateUpload = 6;

// Creates the backup job of a task (the job loads the task and marks its record with State 1
// through UpdateScheduleRecord before it returns). Throws when the job cannot be created.
class JobFactory {
 public:
  virtual ~JobFactory() = default;
  virtual void CreateJob(const std::string& taskName, const platform::DateTime& startTime) = 0;
};

// The time test of a record against a clock reading: BackTime to the second, or, with Repeat,
// BackTime plus a whole number of Interval minutes later the same day, with BackTime's seconds.
bool TimeTestPasses(const TTaskRec& record, const platform::DateTime& now);
// The day test: the day rule of BackDate passes for the date and the task is idle (State 0).
bool DayTestPasses(const TTaskRec& record, const platform::DateTime& now);
// Whether the tick at `now` starts a job for the record: AutoBack, the time and the day test.
bool IsDue(const TTaskRec& record, const platform::DateTime& now);

// Why the schedule never starts a task, or empty when it may: AutoBack off, a day rule outside
// 0 to 2, or no day marked.
std::string WhyNeverScheduled(const TTaskRec& record);

// Reads the schedule keys of one section; throws TaskError naming the task when BackTime does
// not convert.
TTaskRec ReadScheduleRecord(const platform::ProfileFile& file, const std::string& taskName);

// The first second at or after `from` at which the tick would start the record, were it idle;
// nothing when none falls within a year (a schedule that never runs).
std::optional<platform::DateTime> NextDue(const TTaskRec& record, const platform::DateTime& from);

struct ScheduledRun {
  platform::DateTime time;
  std::string taskName;
};
// The first `count` runs at or after `from` that the tick would start with no job running, in
// time order and, within one second, in list order. Skips from one possible second to the next.
std::vector<ScheduledRun> NextRuns(const std::vector<TTaskRec>& records, const platform::DateTime& from,
                                   std::size_t count);

class ScheduleList {
 public:
  // Called in the tick before each job it creates (the service reloads the language texts).
  std::function<void()> OnBeforeScheduledJob;

  // Rebuilds the list from the task file. Throws TaskError when a BackTime does not convert;
  // the records of the sections before it stay in the list.
  // REQUIRES: no tick or start-up pass in progress (the tick disabled, ScheduleBusy() false).
  void LoadSchedule(const std::string& taskFilePath);
  // Frees every record and empties the list.
  void ClearSchedule();

  // Sets State of the first record named exactly `taskName` (case-sensitive); does nothing
  // when there is none. Holds the lock only for the search and the field access.
  void UpdateScheduleRecord(const std::string& taskName, std::uint8_t state);

  // One tick at clock reading `now`: creates a job for every due record, in list order. A job
  // that cannot be created ends the pass and its error is rethrown; the lock is released and
  // ScheduleBusy cleared however the pass ends.
  void timServTimer(const platform::DateTime& now, JobFactory& jobs);

  // The start-up pass: a job, with a fresh clock reading, for every record whose task has
  // StartBack set in the task file, whatever its AutoBack, day rule and State.
  void StartUpPass(const std::string& taskFilePath, platform::Clock& clock, JobFactory& jobs);

  bool ScheduleBusy() const { return busy_.load(); }
  // A copy of the records, in list order.
  std::vector<TTaskRec> Records() const;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TTaskRec>> records_;
  std::atomic<bool> busy_{false};
};

}  // namespace ombrel
