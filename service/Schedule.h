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
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "ini/Profile.h"
#include "tasks/TaskIdentity.h"
#include "tasks/pStru.h"

namespace ombrel {

// The schedule record of one task.
struct TTaskRec {
  std::string TaskName;
  std::string TaskId;  // tasks/TaskIdentity.h; empty: the task has none
  bool AutoBack = false;
  std::uint8_t State = 0;     // 0 idle, 1 archive stage running, 6 upload running
  std::uint8_t BackDate = 0;  // 0 every day, 1 days of MDay, 2 weekdays of WDay, other: never
  std::string MDay;           // "0"/"1" for days 1 to 31 of the month
  std::string WDay;           // "0"/"1" for Sunday to Saturday
  TimeOfDay BackTime;
  bool Repeat = false;
  std::int32_t Interval = 1440;  // minutes; 0 means no repetition
};

// Whether two task names are the same: section names compare without regard to case.
bool SameTaskName(std::string_view a, std::string_view b);

inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateArchive = 1;
inline constexpr std::uint8_t kStateUpload = 6;

// Creates the backup job of a task (the job loads the task and marks its record with State 1
// through UpdateScheduleRecord before it returns). Throws when the job cannot be created.
class JobFactory {
 public:
  virtual ~JobFactory() = default;
  virtual void CreateJob(const std::string& taskName, const platform::DateTime& startTime) = 0;
  // At service start, before the first job: settles what runs that died left behind.
  virtual void RecoverDestinations() {}
};

// The due test follows real time, as cron does across daylight-saving changes: the first run of
// a backup day is at BackTime on that local date, at the earlier instant when that time occurs
// twice (clocks going back) and at the first second after the gap when it is skipped (clocks going
// forward); with Repeat, the runs that follow are whole multiples of Interval minutes of real time
// after the first, as long as the local date stays the same. An Interval of 0 or of 1440 minutes
// or more (either sign counts by its size) means no repetition. Without changes of offset this
// is BackTime to the second and BackTime + k x Interval minutes with the same seconds.

// The first run of the backup day of `date` (its year, month and day) in `zone`.
platform::UnixTime FirstRunOfDay(const TTaskRec& record, const platform::DateTime& date, const platform::TimeZone& zone);
// Seconds of real time between repeated runs, or 0 when the task runs once a day.
std::int64_t RepeatSeconds(const TTaskRec& record);

// The time test at a clock reading in `zone`.
bool TimeTestPasses(const TTaskRec& record, const platform::ClockReading& now, const platform::TimeZone& zone);
// The same at a local time in UTC (a zone without changes).
bool TimeTestPasses(const TTaskRec& record, const platform::DateTime& now);
// The day test: the day rule of BackDate passes for the local date and the task is idle (State 0).
bool DayTestPasses(const TTaskRec& record, const platform::DateTime& now);
// Whether the tick at `now` starts a job for the record: AutoBack, the time and the day test.
bool IsDue(const TTaskRec& record, const platform::ClockReading& now, const platform::TimeZone& zone);
bool IsDue(const TTaskRec& record, const platform::DateTime& now);

// Why the schedule never starts a task, or empty when it may: AutoBack off, a day rule outside
// 0 to 2, or no day marked.
std::string WhyNeverScheduled(const TTaskRec& record);

// Reads the schedule keys of one section; throws TaskError naming the task when BackTime does
// not convert.
TTaskRec ReadScheduleRecord(const ini::ProfileFile& file, const std::string& taskName);

// The records of every section of a task file, in file order, and what kept others out.
struct ScheduleLoad {
  std::vector<TTaskRec> records;
  std::vector<std::string> errors;  // one per section left out, naming the task and the key
  std::string fileProblem;          // the file cannot be read as meant (UTF-16, CR-only), or empty
  std::string fileNote;             // how the file was read (in the ANSI code page), or empty
  bool ok() const { return errors.empty() && fileProblem.empty(); }
};
// Reads the schedule; a section whose keys do not convert is left out, its error kept.
ScheduleLoad ReadSchedule(const std::string& taskFilePath);

// The first instant at or after `from` at which the tick would start the record, were it idle,
// with its local time in `zone`; nothing when none falls within about a year.
std::optional<platform::ClockReading> NextDue(const TTaskRec& record, platform::UnixTime from,
                                              const platform::TimeZone& zone);
// The same from a local time, in UTC.
std::optional<platform::DateTime> NextDue(const TTaskRec& record, const platform::DateTime& from);

// The due times of `record` at or after `from` and before `until` (were it idle): the first, the
// last, and how many.
struct DueSpan {
  platform::UnixTime first = -1;
  platform::UnixTime last = -1;
  std::uint64_t count = 0;
  bool late = false;  // not the tick's own second: seconds no tick saw
};
DueSpan DueTimesIn(const TTaskRec& record, platform::UnixTime from, platform::UnixTime until,
                   const platform::TimeZone& zone);

struct ScheduledRun {
  platform::DateTime time;  // local
  std::string taskName;
  int utcOffset = 0;  // seconds east of UTC at that instant
};
// The first `count` runs at or after the local time `from` (read in `zone` as Instant reads it)
// that the tick would start with no job running, in time order and, within one second, in list
// order.
std::vector<ScheduledRun> NextRuns(const std::vector<TTaskRec>& records, const platform::DateTime& from,
                                   std::size_t count, const platform::TimeZone& zone = platform::UtcZone());

class ScheduleList {
 public:
  // Called in the tick before each job it creates (the service reloads the language texts).
  std::function<void()> OnBeforeScheduledJob;

  // Called in a pass for each task whose job cannot be created, with the task's name and the
  // error's message; the pass goes on with the other records. Without it, the first error is
  // rethrown once the pass is over.
  std::function<void(const std::string& taskName, const std::string& message)> OnJobError;

  // Rebuilds the list from the task file: every section that reads, in file order; the load
  // says which were left out.
  // REQUIRES: no tick or start-up pass in progress (the tick disabled, ScheduleBusy() false).
  ScheduleLoad LoadSchedule(const std::string& taskFilePath);
  // Replaces the records (each made idle). REQUIRES: as LoadSchedule.
  void SetRecords(std::vector<TTaskRec> records);
  // Frees every record and empties the list.
  void ClearSchedule();

  // Sets State of the first record named exactly `taskName` (case-sensitive); does nothing
  // when there is none. Holds the lock only for the search and the field access.
  void UpdateScheduleRecord(const std::string& taskName, std::uint8_t state);
  // The same for the record of the task `who`: the one with its id (whatever its name now), or
  // for a task without id the one named exactly `who.name`.
  void UpdateScheduleRecord(const TaskIdentity& who, std::uint8_t state);

  // One tick at clock reading `now` in `zone`: creates a job for every due record, in list order,
  // with the reading's local time as start time. A job that cannot be created goes to
  // OnJobError and the pass goes on; the lock is released and ScheduleBusy cleared however the
  // pass ends.
  void timServTimer(const platform::ClockReading& now, const platform::TimeZone& zone, JobFactory& jobs);
  // The same at a local time in UTC.
  void timServTimer(const platform::DateTime& now, JobFactory& jobs);

  // The start-up pass: a job, with a fresh clock reading, for every record whose task has
  // StartBack set in the task file, whatever its AutoBack, day rule and State. Errors as in the
  // tick.
  void StartUpPass(const std::string& taskFilePath, platform::Clock& clock, JobFactory& jobs);

  // Asked before the tick creates a job for the due times `due` of a record (the tick's own
  // second, and those of the seconds no tick saw): false keeps the job from being made (the due
  // time was acted on already, before the clock was set back; a due time long ago that is not
  // made up). Empty: every due time runs.
  std::function<bool(const TTaskRec& record, const DueSpan& due)> OnDue;
  // Called instead of OnDue for a task whose job still runs at its due times (`due`): no job is
  // started. May be empty.
  std::function<void(const TTaskRec& record, const DueSpan& due)> OnBusyDue;

  // How long a stretch of seconds a service's make-up covers at most for a task without
  // CatchUp: due times before it are missed.
  static constexpr platform::UnixTime kMaxLookBack = 24 * 60 * 60;
  // The longest stretch of seconds the tick looks back over when the clock moved forward by
  // more than a second since the previous tick.
  static constexpr platform::UnixTime kMaxTickSpan = 400 * 24 * 60 * 60;

  // One tick at `now` that misses nothing: besides `now`, it tests every second since the
  // previous Tick that no tick saw (a busy or suspended machine, a clock stepped forward), at
  // most kMaxTickSpan of them; a task due in those seconds runs once, with `now` as start time.
  // A clock set back tests only `now`. Otherwise as timServTimer; OnDue decides each task's due
  // times, OnBusyDue hears of those of running tasks.
  void Tick(const platform::ClockReading& now, const platform::TimeZone& zone, JobFactory& jobs);
  // Forgets the previous tick (the tick was off: seconds while paused are not made up).
  void ForgetLastTick() { lastTick_.store(-1); }

  // A pass (as the start-up pass) that creates a job, with start time `start`, for every record
  // `pick` chooses, in list order.
  void PickPass(const platform::DateTime& start, JobFactory& jobs,
                const std::function<bool(const TTaskRec&)>& pick);

  bool ScheduleBusy() const { return busy_.load(); }
  // A copy of the records, in list order.
  std::vector<TTaskRec> Records() const;

 private:
  // Creates the job, or hands its error to OnJobError (or keeps the first in `failure`).
  void CreateOrReport(JobFactory& jobs, const std::string& taskName, const platform::DateTime& start,
                      std::exception_ptr& failure);

  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TTaskRec>> records_;
  std::atomic<bool> busy_{false};
  std::atomic<platform::UnixTime> lastTick_{-1};
};

}  // namespace ombrel
