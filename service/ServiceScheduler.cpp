#include "service/ServiceScheduler.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lang/pLang.h"
#include "tasks/pStru.h"

namespace ombrel {

void PlaceholderJobFactory::CreateJob(const std::string& taskName,
                                      const platform::DateTime& startTime) {
  platform::EventEntry entry;
  entry.source = "fMivoSvr";
  entry.type = platform::EventType::kInformation;
  entry.category = 3;
  entry.text = "Backup <" + taskName + "> due at " + platform::FormatDateTime(startTime) +
               ": not run, backup jobs are not part of this build yet";
  (void)log_.Write(std::move(entry));
}

ServiceScheduler::ServiceScheduler(platform::Clock& clock, platform::EventLog& log,
                                   std::function<void(const std::string&)> setTitle)
    : clock_(clock),
      log_(log),
      setTitle_(std::move(setTitle)),
      jobs_(std::make_unique<PlaceholderJobFactory>(log)) {
  list_.OnBeforeScheduledJob = [this] {
    auto texts = LoadLanguage(programFolder_);
    if (setTitle_) setTitle_(texts->ServiceName);
  };
  list_.OnJobError = [this](const std::string& taskName, const std::string& message) {
    Report(platform::EventType::kError, "Backup <" + taskName + "> not started: " + message);
  };
  list_.OnDue = [this](const std::string& taskName, platform::UnixTime due, bool late) {
    const platform::UnixTime now = tickNow_;
    bool run = true;
    state_.Update(taskName, now, [&](TaskRunState& t) {
      // A due time acted on already (the clock was set back since) runs nothing again; a mark
      // more than a day ahead is a clock that was wrong, and is forgotten.
      if (due <= t.lastDue && t.lastDue - now <= ScheduleList::kMaxLookBack) {
        run = false;
        return;
      }
      t.lastDue = due;
      if (late) {
        ++t.caughtUp;
        t.lastCaughtUpDue = due;
        t.lastCaughtUpAt = now;
      }
    });
    if (!run) return false;
    if (late) {
      ReportRun(platform::EventType::kInformation, kEventRunCaughtUp,
                "Backup <" + taskName + "> was due at " +
                    platform::FormatDateTime(clock_.Zone().Local(due)) +
                    ", a second the scheduler did not see: it runs now");
    }
    SaveState();
    return true;
  };
}

void ServiceScheduler::ReportRun(platform::EventType type, int offset, const std::string& text) {
  platform::EventEntry entry;
  entry.source = kServiceName;
  entry.type = type;
  entry.category = 3;
  auto texts = CurrentTexts();
  entry.eventId = texts->LangSevrIdBase + offset;
  entry.text = texts->ServiceLog + " - " + text;
  (void)log_.Write(std::move(entry));
}

void ServiceScheduler::SaveState() {
  platform::Status saved = state_.Save();
  if (!saved.ok()) {
    Report(platform::EventType::kWarning, "The service's state cannot be saved: " + saved.message());
  }
}

void ServiceScheduler::Report(platform::EventType type, const std::string& text) {
  platform::EventEntry entry;
  entry.source = kServiceName;
  entry.type = type;
  entry.category = kCategoryService;
  entry.eventId = CurrentTexts()->LangSevrIdBase;
  entry.text = text;
  (void)log_.Write(std::move(entry));
}

ServiceScheduler::~ServiceScheduler() = default;

void ServiceScheduler::Attach(const ServiceFolders& folders, ConsoleSlot& /*console*/) {
  programFolder_ = folders.ProgramFolder;
  state_.SetPath(programFolder_ + kRunStateFileName);
  const std::string problem = state_.Load();
  if (!problem.empty()) Report(platform::EventType::kWarning, problem);
}

void ServiceScheduler::LoadSchedule() {
  const std::string path = TaskFilePath(programFolder_);
  ScheduleLoad load = ReadSchedule(path);
  std::string problem;
  if (!load.fileProblem.empty()) {
    Report(platform::EventType::kWarning, "Task file " + path + ": " + load.fileProblem);
    problem = path + ": " + load.fileProblem;
  }
  for (const std::string& error : load.errors) {
    Report(platform::EventType::kError, error + " (the task is not scheduled)");
    problem += (problem.empty() ? "" : "; ") + error;
  }
  if (loaded_ && !load.ok()) {
    // Nothing would run any more: the schedule read before stays in force until the file reads.
    problem = "The task file was not loaded, the previous schedule stays in force: " + problem;
    {
      std::lock_guard lock(problemMutex_);
      problem_ = problem;
    }
    throw TaskError(problem);
  }
  std::vector<std::string> names;
  for (const TTaskRec& record : load.records) names.push_back(record.TaskName);
  state_.Know(names, clock_.Read().instant);
  list_.SetRecords(std::move(load.records));
  loaded_ = true;
  std::lock_guard lock(problemMutex_);
  problem_ = problem.empty() ? "" : "Tasks left out of the schedule: " + problem;
}

void ServiceScheduler::ClearSchedule() {
  list_.ClearSchedule();
  loaded_ = false;
  if (!programFolder_.empty()) {
    state_.SetLastAlive(clock_.Read().instant);
    SaveState();
  }
}

std::string ServiceScheduler::ScheduleProblem() const {
  std::lock_guard lock(problemMutex_);
  return problem_;
}

void ServiceScheduler::StartUpPass() {
  list_.StartUpPass(TaskFilePath(programFolder_), clock_, *jobs_);
  CatchUpPass();
}

void ServiceScheduler::CatchUpPass() {
  const platform::ClockReading now = clock_.Read();
  const platform::TimeZone& zone = clock_.Zone();
  const platform::UnixTime alive = state_.LastAlive();
  const std::string path = TaskFilePath(programFolder_);
  // Without a state (the first start) nothing is known to have been missed.
  if (alive > 0) {
    list_.PickPass(now.local, *jobs_, [&](const TTaskRec& record) {
      const std::optional<TaskRunState> known = state_.Task(record.TaskName);
      const platform::UnixTime from = std::max(alive, known ? known->lastDue : 0) + 1;
      if (from >= now.instant) return false;
      const std::optional<platform::ClockReading> due = NextDue(record, from, zone);
      if (!due || due->instant >= now.instant) return false;
      const bool catchUp = ReadTaskOperations(path, record.TaskName).CatchUp;
      // A task started with the service has had its run already.
      const bool startedAlready = ReadStartBack(path, record.TaskName);
      state_.Update(record.TaskName, now.instant, [&](TaskRunState& t) {
        t.lastDue = due->instant;
        if (catchUp) {
          ++t.caughtUp;
          t.lastCaughtUpDue = due->instant;
          t.lastCaughtUpAt = now.instant;
        } else {
          ++t.missed;
          t.lastMissed = due->instant;
        }
      });
      const std::string when = platform::FormatDateTime(due->local);
      if (catchUp) {
        ReportRun(platform::EventType::kInformation, kEventRunCaughtUp,
                  "Backup <" + record.TaskName + "> was due at " + when +
                      " while the service was not running: " +
                      (startedAlready ? "its run at start makes up for it" : "it runs now"));
      } else {
        ReportRun(platform::EventType::kWarning, kEventRunMissed,
                  "Backup <" + record.TaskName + "> was due at " + when +
                      " while the service was not running: not made up (CatchUp is off)");
      }
      return catchUp && !startedAlready;
    });
  }
  state_.SetLastAlive(now.instant);
  lastSaved_ = now.instant;
  SaveState();
  if (OnWatch) OnWatch(now.instant, list_.Records());
}

void ServiceScheduler::Tick() {
  const platform::ClockReading now = clock_.Read();
  tickNow_ = now.instant;
  list_.Tick(now, clock_.Zone(), *jobs_);
  // Written down now and then, so that the next start knows from when runs were missed.
  if (now.instant >= lastSaved_ + kAliveInterval || now.instant < lastSaved_) {
    lastSaved_ = now.instant;
    state_.SetLastAlive(now.instant);
    SaveState();
    if (OnWatch) OnWatch(now.instant, list_.Records());
  }
}

// The next run the tick would start, as local time, or null when the schedule never starts it.
nlohmann::json ServiceScheduler::NextRunText(const TTaskRec& record) const {
  if (!WhyNeverScheduled(record).empty()) return nullptr;
  auto next = NextDue(record, clock_.Read().instant, clock_.Zone());
  if (!next) return nullptr;
  return platform::FormatDateTime(next->local);
}

std::string ServiceScheduler::RecordsJson() const {
  nlohmann::json records = nlohmann::json::array();
  for (const TTaskRec& r : list_.Records()) {
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", r.BackTime.hour, r.BackTime.minute,
                  r.BackTime.second);
    records.push_back({{"TaskName", r.TaskName},
                       {"AutoBack", r.AutoBack},
                       {"State", r.State},
                       {"BackDate", r.BackDate},
                       {"MDay", r.MDay},
                       {"WDay", r.WDay},
                       {"BackTime", time},
                       {"Repeat", r.Repeat},
                       {"Interval", r.Interval},
                       {"Next", NextRunText(r)}});
  }
  return records.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ombrel
