// The schedule list, its due test and its passes.
#include "service/Schedule.h"

#include <functional>
#include <queue>
#include <utility>

namespace ombrel {
namespace {

// Marks a pass in progress for as long as it lives, whatever way the pass ends.
class BusyPass {
 public:
  explicit BusyPass(std::atomic<bool>& busy) : busy_(busy) { busy_.store(true); }
  ~BusyPass() { busy_.store(false); }
  BusyPass(const BusyPass&) = delete;
  BusyPass& operator=(const BusyPass&) = delete;

 private:
  std::atomic<bool>& busy_;
};

bool Marked(const std::string& days, int position) {
  return position >= 1 && static_cast<std::size_t>(position) <= days.size() && days[position - 1] == '1';
}

}  // namespace

bool TimeTestPasses(const TTaskRec& record, const platform::DateTime& now) {
  const TimeOfDay& t = record.BackTime;
  if (now.hour == t.hour && now.minute == t.minute && now.second == t.second) return true;
  // An Interval of 0 would divide by zero: it means no repetition.
  if (record.Interval == 0) return false;
  const int difference = (now.hour * 60 + now.minute) - (t.hour * 60 + t.minute);
  if (difference % record.Interval != 0) return false;
  if (now.SecondOfDay() < t.hour * 3600 + t.minute * 60 + t.second) return false;
  if (now.second != t.second) return false;
  return record.Repeat;
}

bool DayTestPasses(const TTaskRec& record, const platform::DateTime& now) {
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

bool IsDue(const TTaskRec& record, const platform::DateTime& now) {
  return TimeTestPasses(record, now) && DayTestPasses(record, now) && record.AutoBack;
}

std::string WhyNeverScheduled(const TTaskRec& record) {
  if (!record.AutoBack) return "AutoBack is off";
  if (record.BackDate > 2) return "BackDate " + std::to_string(record.BackDate) + " is not a day rule (0 to 2)";
  if (record.BackDate == 1 && record.MDay.substr(0, 31).find('1') == std::string::npos) {
    return "BackDate 1 and no day of the month marked in MDay";
  }
  if (record.BackDate == 2 && record.WDay.substr(0, 7).find('1') == std::string::npos) {
    return "BackDate 2 and no weekday marked in WDay";
  }
  return "";
}

TTaskRec ReadScheduleRecord(const platform::ProfileFile& file, const std::string& taskName) {
  TTaskRec record;
  record.TaskName = taskName;
  record.State = kStateIdle;
  record.BackDate = static_cast<std::uint8_t>(file.ReadInteger(taskName, "BackDate", 0));
  record.MDay = file.ReadString(taskName, "MDay", std::string(31, '0'));
  record.WDay = file.ReadString(taskName, "WDay", std::string(7, '0'));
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
  return record;
}

std::optional<platform::DateTime> NextDue(const TTaskRec& record, const platform::DateTime& from) {
  if (!WhyNeverScheduled(record).empty()) return std::nullopt;
  TTaskRec idle = record;
  idle.State = kStateIdle;
  const int first = record.BackTime.hour * 3600 + record.BackTime.minute * 60 + record.BackTime.second;
  // Seconds between runs of one day; 0 when the task runs once a day.
  int step = 0;
  if (record.Repeat && record.Interval != 0) {
    const long long minutes = record.Interval < 0 ? -static_cast<long long>(record.Interval) : record.Interval;
    step = minutes >= 1440 ? 0 : static_cast<int>(minutes) * 60;
  }
  platform::DateTime day = from;
  day.millisecond = 0;
  int earliest = from.SecondOfDay();
  for (int days = 0; days < 400; ++days) {
    if (DayTestPasses(idle, day)) {
      int candidate = first;
      if (earliest > first) {
        if (step == 0) {
          candidate = -1;
        } else {
          candidate = first + (earliest - first + step - 1) / step * step;
        }
      }
      for (; candidate >= 0 && candidate < 86400; candidate = step ? candidate + step : -1) {
        platform::DateTime at = day;
        at.hour = candidate / 3600;
        at.minute = candidate / 60 % 60;
        at.second = candidate % 60;
        if (IsDue(idle, at)) return at;
      }
    }
    day = platform::NextDay(day);
    earliest = 0;
  }
  return std::nullopt;
}

std::vector<ScheduledRun> NextRuns(const std::vector<TTaskRec>& records, const platform::DateTime& from,
                                   std::size_t count) {
  using Entry = std::pair<platform::DateTime, std::size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (std::optional<platform::DateTime> due = NextDue(records[i], from)) queue.emplace(*due, i);
  }
  std::vector<ScheduledRun> runs;
  while (runs.size() < count && !queue.empty()) {
    auto [time, index] = queue.top();
    queue.pop();
    runs.push_back(ScheduledRun{time, records[index].TaskName});
    platform::DateTime after = time;
    if (after.SecondOfDay() == 86399) {
      after = platform::NextDay(after);
      after.hour = after.minute = after.second = 0;
    } else {
      const int next = after.SecondOfDay() + 1;
      after.hour = next / 3600;
      after.minute = next / 60 % 60;
      after.second = next % 60;
    }
    if (std::optional<platform::DateTime> due = NextDue(records[index], after)) queue.emplace(*due, index);
  }
  return runs;
}

void ScheduleList::LoadSchedule(const std::string& taskFilePath) {
  ClearSchedule();
  const platform::ProfileFile file = platform::ProfileFile::Load(taskFilePath);
  for (const std::string& name : file.SectionNames()) {
    auto record = std::make_unique<TTaskRec>(ReadScheduleRecord(file, name));
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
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

void ScheduleList::timServTimer(const platform::DateTime& now, JobFactory& jobs) {
  BusyPass busy(busy_);
  std::lock_guard lock(mutex_);
  // Indexes, not iterators: a job's creation may touch the records (never the list itself).
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const TTaskRec& record = *records_[i];
    if (!IsDue(record, now)) continue;
    if (OnBeforeScheduledJob) OnBeforeScheduledJob();
    jobs.CreateJob(record.TaskName, now);
  }
}

void ScheduleList::StartUpPass(const std::string& taskFilePath, platform::Clock& clock, JobFactory& jobs) {
  BusyPass busy(busy_);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const std::string name = records_[i]->TaskName;
    if (ReadStartBack(taskFilePath, name)) jobs.CreateJob(name, clock.Now());
  }
}

std::vector<TTaskRec> ScheduleList::Records() const {
  std::lock_guard lock(mutex_);
  std::vector<TTaskRec> copy;
  copy.reserve(records_.size());
  for (const auto& record : records_) copy.push_back(*record);
  return copy;
}

}  // namespace ombrel
