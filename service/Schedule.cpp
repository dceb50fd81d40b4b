// The schedule list, its due test and its passes.
#include "service/Schedule.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace ombrel {
namespace {

// Marks a pass in progress for as long as it lives, whatever way the pass ends.
class BusyPass {
 public:
  // The flag is atomic because ScheduleBusy reads it without the list's lock. The passes construct
  // this before they take the lock, so the flag is already up while a pass still waits for it.
  explicit BusyPass(std::atomic<bool>& busy) : busy_(busy) { busy_.store(true); }
  ~BusyPass() { busy_.store(false); }
  BusyPass(const BusyPass&) = delete;
  BusyPass& operator=(const BusyPass&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// Positions count from 1. A mask shorter than the position counts as not marked, so "01" marks day
// 2 and nothing after it.
bool Marked(const std::string& days, int position) {
  return position >= 1 && static_cast<std::size_t>(position) <= days.size() && days[position - 1] == '1';
}

}  // namespace

bool SameTaskName(std::string_view a, std::string_view b) {
  // Folds only A to Z, whatever the locale; other bytes, such as those of accented letters, must
  // match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

platform::UnixTime FirstRunOfDay(const TTaskRec& record, const platform::DateTime& date,
                                 const platform::TimeZone& zone) {
  platform::DateTime at = date;
  at.hour = record.BackTime.hour;
  at.minute = record.BackTime.minute;
  at.second = record.BackTime.second;
  at.millisecond = 0;
  return zone.Instant(at);
}

std::int64_t RepeatSeconds(const TTaskRec& record) {
  // Zero stands for "no repetition" to the callers, which test for it before they divide by the
  // step or advance by it.
  if (!record.Repeat || record.Interval == 0) return 0;
  // Widened to 64 bits before the sign is turned, since the smallest 32-bit value has no positive
  // counterpart. An Interval of -90 gives 5400 seconds, as 90 does.
  const std::int64_t minutes = record.Interval < 0 ? -static_cast<std::int64_t>(record.Interval) : record.Interval;
  return minutes >= 1440 ? 0 : minutes * 60;
}

bool TimeTestPasses(const TTaskRec& record, const platform::ClockReading& now, const platform::TimeZone& zone) {
  // The base is worked out anew from the local date of `now`, so repeats never run past midnight:
  // with BackTime 23:00 and Interval 45, 23:45 passes, but 00:30 is measured against 23:00 of the
  // new day and fails.
  const platform::UnixTime first = FirstRunOfDay(record, now.local, zone);
  if (now.instant == first) return true;
  const std::int64_t step = RepeatSeconds(record);
  // With BackTime 22:00 and Interval 30 the step is 1800: 23:30:00 lies 5400 seconds after the
  // first run and passes, 23:31:00 lies 5460 after it and leaves 60. The test for zero must come
  // before the remainder.
  return step != 0 && now.instant > first && (now.instant - first) % step == 0;
}

bool TimeTestPasses(const TTaskRec& record, const platform::DateTime& now) {
  return TimeTestPasses(record, platform::ClockReading{platform::SecondsSinceEpoch(now), now}, platform::UtcZone());
}

bool DayTestPasses(const TTaskRec& record, const platform::DateTime& now) {
  // A record whose job runs fails here whatever its day rule. Callers that want the plain
  // schedule, such as NextDue and Tick, therefore pass a copy set to idle.
  if (record.State != kStateIdle) return false;
  switch (record.BackDate) {
    case 0:
      return true;
    case 1:
      return Marked(record.MDay, now.day);
    case 2:
      return Marked(record.WDay, now.Weekday());
    default:
      return false;
  }
}

bool IsDue(const TTaskRec& record, const platform::ClockReading& now, const platform::TimeZone& zone) {
  return record.AutoBack && DayTestPasses(record, now.local) && TimeTestPasses(record, now, zone);
}

bool IsDue(const TTaskRec& record, const platform::DateTime& now) {
  return IsDue(record, platform::ClockReading{platform::SecondsSinceEpoch(now), now}, platform::UtcZone());
}

std::string WhyNeverScheduled(const TTaskRec& record) {
  if (!record.AutoBack) return "AutoBack is off";
  if (record.BackDate > 2) return "BackDate " + std::to_string(record.BackDate) + " is not a day rule (0 to 2)";
  // Looks only at the 31 characters a day of the month can reach; a mark further on could never
  // match. NextDue relies on this function to skip its search for such records.
  if (record.BackDate == 1 && record.MDay.substr(0, 31).find('1') == std::string::npos) {
    return "BackDate 1 and no day of the month marked in MDay";
  }
  if (record.BackDate == 2 && record.WDay.substr(0, 7).find('1') == std::string::npos) {
    return "BackDate 2 and no weekday marked in WDay";
  }
  return "";
}

TTaskRec ReadScheduleRecord(const ini::ProfileFile& file, const std::string& taskName) {
  TTaskRec record;
  record.TaskName = taskName;
  record.State = kStateIdle;
  // Without an identity TaskId stays empty, and state changes then find the record by its exact
  // name.
  if (auto who = FindTaskIdentity(file, taskName)) record.TaskId = who->id;
  record.BackDate = static_cast<std::uint8_t>(file.ReadInteger(taskName, "BackDate", 0));
  record.MDay = file.ReadString(taskName, "MDay", std::string(31, '0'));
  record.WDay = file.ReadString(taskName, "WDay", std::string(7, '0'));
  // A missing key takes the default time; only text that is there and does not parse raises the
  // error below.
  const std::string backTime = file.ReadString(taskName, "BackTime", kDefaultBackTime);
  std::optional<TimeOfDay> time = ParseTimeOfDay(backTime);
  if (!time) {
    throw TaskError("Task \"" + taskName + "\": key BackTime: \"" + backTime +
                    "\" is not a time of day (hh:mm or hh:mm:ss)");
  }
  record.BackTime = *time;
  record.Repeat = file.ReadInteger(taskName, "Repeat", 0) != 0;
  record.Interval = file.ReadInteger(taskName, "Interval", 1440);
  record.AutoBack = file.ReadInteger(taskName, "AutoBack", 0) != 0;
  // A misspelt event would silently keep every notice of the task from going out.
  if (std::string why = NotifyOnProblem(file.ReadString(taskName, "NotifyOn", "")); !why.empty()) {
    // The value is only checked here and not kept in the record.
    throw TaskError("Task \"" + taskName + "\": key NotifyOn: " + why);
  }
  return record;
}

ScheduleLoad ReadSchedule(const std::string& taskFilePath) {
  ScheduleLoad load;
  const ini::ProfileFile file = ini::ProfileFile::Load(taskFilePath);
  load.fileProblem = file.Problem();
  load.fileNote = file.Note();
  for (const std::string& name : file.SectionNames()) {
    try {
      load.records.push_back(ReadScheduleRecord(file, name));
    } catch (const TaskError& e) {
      // Only a TaskError is confined to its section; any other exception ends the whole load.
      load.errors.push_back(e.what());
    }
  }
  return load;
}

namespace {

bool SameDate(const platform::DateTime& a, const platform::DateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

std::optional<platform::ClockReading> NextDue(const TTaskRec& record, platform::UnixTime from,
                                              const platform::TimeZone& zone) {
  if (!WhyNeverScheduled(record).empty()) return std::nullopt;
  // Works on an idle copy, so a task whose job is running still has a next due time.
  TTaskRec idle = record;
  idle.State = kStateIdle;
  const std::int64_t step = RepeatSeconds(record);
  platform::DateTime day = zone.Local(from);
  for (int days = 0; days < 400; ++days, day = platform::NextDay(day)) {
    if (!DayTestPasses(idle, day)) continue;
    platform::UnixTime candidate = FirstRunOfDay(record, day, zone);
    if (candidate < from) {
      if (step == 0) continue;
      // Rounds up to the first repeat not before `from`. With a first run at 08:00, a step of 3600
      // and `from` at 10:15, the gap is 8100 seconds, (8100 + 3599) / 3600 is 3, and the candidate
      // becomes 11:00. A `from` of exactly 10:00 gives 2 and stays at 10:00.
      candidate += (from - candidate + step - 1) / step * step;
    }
    for (; ; candidate += step) {
      const platform::ClockReading at{candidate, zone.Local(candidate)};
      // Repeats end with the local date; the outer loop then goes on from the next day's own first
      // run.
      if (!SameDate(at.local, day)) break;
      // The tick's own test decides, so that the preview never differs from what runs.
      if (IsDue(idle, at, zone)) return at;
      // With a step of zero the loop would test the same instant forever.
      if (step == 0) break;
    }
  }
  return std::nullopt;
}

std::optional<platform::DateTime> NextDue(const TTaskRec& record, const platform::DateTime& from) {
  platform::DateTime start = from;
  start.millisecond = 0;
  auto due = NextDue(record, platform::SecondsSinceEpoch(start), platform::UtcZone());
  if (!due) return std::nullopt;
  return due->local;
}

DueSpan DueTimesIn(const TTaskRec& record, platform::UnixTime from, platform::UnixTime until,
                   const platform::TimeZone& zone) {
  DueSpan span;
  // Bounded: a task due every minute over the longest stretch the tick covers.
  for (std::uint64_t n = 0; from < until && n < 1'000'000; ++n) {
    auto due = NextDue(record, from, zone);
    // `until` itself is excluded, so Tick can test its own second apart without counting it twice.
    // For hourly runs on the hour, from 08:00:01 until 11:00:00 gives first 09:00, last 10:00 and
    // count 2.
    if (!due || due->instant >= until) break;
    if (span.first < 0) span.first = due->instant;
    span.last = due->instant;
    ++span.count;
    from = due->instant + 1;
  }
  return span;
}

std::vector<ScheduledRun> NextRuns(const std::vector<TTaskRec>& records, const platform::DateTime& from,
                                   std::size_t count, const platform::TimeZone& zone) {
  // Ordered by instant (local times go back when clocks do), then by list position.
  using Entry = std::pair<platform::UnixTime, std::size_t>;
  // Holds at most one entry per record, its next run. std::greater puts the smallest pair on top,
  // so the earliest instant comes out first and equal instants come out by index.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  platform::DateTime start = from;
  start.millisecond = 0;
  const platform::UnixTime begin = zone.Instant(start);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto due = NextDue(records[i], begin, zone)) queue.emplace(due->instant, i);
  }
  std::vector<ScheduledRun> runs;
  while (runs.size() < count && !queue.empty()) {
    auto [instant, index] = queue.top();
    queue.pop();
    runs.push_back(ScheduledRun{zone.Local(instant), records[index].TaskName, zone.UtcOffset(instant)});
    // One second later, or the same run would be found again. A record with no further run drops
    // out, so the result can be shorter than `count`.
    if (auto due = NextDue(records[index], instant + 1, zone)) queue.emplace(due->instant, index);
  }
  return runs;
}

ScheduleLoad ScheduleList::LoadSchedule(const std::string& taskFilePath) {
  ScheduleLoad load = ReadSchedule(taskFilePath);
  // Hands over a copy, so the returned load keeps its records. The list is replaced even when the
  // load reports errors.
  SetRecords(load.records);
  return load;
}

void ScheduleList::SetRecords(std::vector<TTaskRec> records) {
  std::vector<std::unique_ptr<TTaskRec>> fresh;
  fresh.reserve(records.size());
  for (TTaskRec& record : records) {
    record.State = kStateIdle;
    fresh.push_back(std::make_unique<TTaskRec>(std::move(record)));
  }
  // The new list is built before the lock is taken, so other threads wait only for the exchange.
  std::lock_guard lock(mutex_);
  records_ = std::move(fresh);
}

void ScheduleList::ClearSchedule() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void ScheduleList::UpdateScheduleRecord(const std::string& taskName, std::uint8_t state) {
  std::lock_guard lock(mutex_);
  for (auto& record : records_) {
    if (record->TaskName == taskName) {
      record->State = state;
      return;
    }
  }
}

void ScheduleList::UpdateScheduleRecord(const TaskIdentity& who, std::uint8_t state) {
  if (who.id.empty()) return UpdateScheduleRecord(who.name, state);
  // Job creation inside a pass comes back here in the thread that already holds the lock, which is
  // why the mutex must be recursive.
  std::lock_guard lock(mutex_);
  for (auto& record : records_) {
    if (record->TaskId == who.id) {
      record->State = state;
      return;
    }
  }
}

void ScheduleList::CreateOrReport(JobFactory& jobs, const std::string& taskName, const platform::DateTime& start,
                                  std::exception_ptr& failure) {
  // One task that cannot start never keeps the others from starting.
  try {
    jobs.CreateJob(taskName, start);
  } catch (const std::exception& e) {
    if (OnJobError) {
      // Runs with the list's lock still held, since every pass calls this function under it.
      OnJobError(taskName, e.what());
    } else if (!failure) {
      failure = std::current_exception();
    }
  }
}

void ScheduleList::timServTimer(const platform::ClockReading& now, const platform::TimeZone& zone, JobFactory& jobs) {
  // Lives outside the block so that the rethrow comes after the lock is released and the busy flag
  // cleared.
  std::exception_ptr failure;
  {
    BusyPass busy(busy_);
    std::lock_guard lock(mutex_);
    // Indexes, not iterators: a job's creation may touch the records (never the list itself).
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const TTaskRec& record = *records_[i];
      if (!IsDue(record, now, zone)) continue;
      if (OnBeforeScheduledJob) OnBeforeScheduledJob();
      // Copied because creating the job may change the record.
      const std::string name = record.TaskName;
      CreateOrReport(jobs, name, now.local, failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ScheduleList::Tick(const platform::ClockReading& now, const platform::TimeZone& zone, JobFactory& jobs) {
  // Stored even when the clock went back, so the next tick measures from the new time.
  const platform::UnixTime last = lastTick_.exchange(now.instant);
  // The first second not tested yet; a clock set back (or the first tick) tests `now` alone.
  platform::UnixTime from = now.instant;
  // With the last tick at 100 and `now` at 105, `from` is 101: DueTimesIn covers 101 to 104 and
  // the IsDue test below covers 105. A negative `last` means there was no earlier tick.
  if (last >= 0 && now.instant > last + 1) from = std::max(last + 1, now.instant - kMaxTickSpan);
  std::exception_ptr failure;
  {
    BusyPass busy(busy_);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const TTaskRec record = *records_[i];
      TTaskRec idle = record;
      idle.State = kStateIdle;
      // The due times in the seconds no tick saw, and the tick's own; one run makes up for all.
      DueSpan due = from < now.instant ? DueTimesIn(record, from, now.instant, zone) : DueSpan{};
      // Tested on the idle copy so that a due time of a running task is noticed too and can go to
      // OnBusyDue.
      if (IsDue(idle, now, zone)) {
        if (due.first < 0) due.first = now.instant;
        due.last = now.instant;
        // Joins this second to the unseen ones: two due times before it make a count of 3 but
        // still one job. `late` stays false, as the tick's own second is among them.
        ++due.count;
      } else {
        due.late = true;
      }
      if (due.count == 0) continue;
      if (record.State != kStateIdle) {
        // Its job still runs: not started again, and not made up later.
        if (OnBusyDue) OnBusyDue(record, due);
        continue;
      }
      if (OnDue && !OnDue(record, due)) continue;
      if (OnBeforeScheduledJob) OnBeforeScheduledJob();
      CreateOrReport(jobs, record.TaskName, now.local, failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ScheduleList::PickPass(const platform::DateTime& start, JobFactory& jobs,
                            const std::function<bool(const TTaskRec&)>& pick) {
  std::exception_ptr failure;
  {
    BusyPass busy(busy_);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const TTaskRec record = *records_[i];
      // Neither the due test nor State is looked at; `pick` alone decides, on a copy of the record
      // and under the list's lock.
      if (pick(record)) CreateOrReport(jobs, record.TaskName, start, failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void ScheduleList::timServTimer(const platform::DateTime& now, JobFactory& jobs) {
  timServTimer(platform::ClockReading{platform::SecondsSinceEpoch(now), now}, platform::UtcZone(), jobs);
}

void ScheduleList::StartUpPass(const std::string& taskFilePath, platform::Clock& clock, JobFactory& jobs) {
  std::exception_ptr failure;
  {
    BusyPass busy(busy_);
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i) {
      const std::string name = records_[i]->TaskName;
      // StartBack is not part of the record, so it is read from the task file during the pass.
      // Each job gets its own clock reading, as creating the jobs before it may have taken time.
      if (ReadStartBack(taskFilePath, name)) CreateOrReport(jobs, name, clock.Now(), failure);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<TTaskRec> ScheduleList::Records() const {
  // Waits for a pass in another thread to finish, job creation included.
  std::lock_guard lock(mutex_);
  std::vector<TTaskRec> copy;
  copy.reserve(records_.size());
  for (const auto& record : records_) copy.push_back(*record);
  return copy;
}

}  // namespace ombrel
