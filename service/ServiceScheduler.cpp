#include "service/ServiceScheduler.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lang/pLang.h"
#include "ini/Profile.h"
#include "job/pBack.h"
#include "tasks/pStru.h"
#include "util/pFunc.h"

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
    if (OnStartFailed) OnStartFailed(taskName, message);
  };
  list_.OnDue = [this](const TTaskRec& record, const DueSpan& span) { return TakeDue(record, span); };
  list_.OnBusyDue = [this](const TTaskRec& record, const DueSpan& span) { SkipBusyDue(record, span); };
}

namespace {

// "at LAST", and for more than one due time "at LAST (N due times since FIRST)".
std::string DueText(const DueSpan& span, const platform::TimeZone& zone) {
  std::string text = platform::FormatDateTime(zone.Local(span.last));
  if (span.count > 1) {
    text += " (" + std::to_string(span.count) + " due times since " + platform::FormatDateTime(zone.Local(span.first)) + ")";
  }
  return text;
}

}  // namespace

bool ServiceScheduler::TakeDue(const TTaskRec& record, const DueSpan& span) {
  const platform::UnixTime now = tickNow_;
  const platform::TimeZone& zone = clock_.Zone();
  const std::string& name = record.TaskName;
  // A due time acted on already (the clock was set back since) runs nothing again; a mark more
  // than a day ahead is a clock that was wrong, and is forgotten.
  DueSpan covered = span;
  if (const auto known = state_.Task(name);
      known && known->lastDue >= span.first && known->lastDue - now <= ScheduleList::kMaxLookBack) {
    if (known->lastDue >= span.last) return false;
    covered = DueTimesIn(record, known->lastDue + 1, span.last + 1, zone);
    covered.late = span.late;
    if (covered.count == 0) return false;
  }
  // Due times more than a day back (a long sleep, a clock stepped far forward) are made up only
  // for a task with CatchUp; the others are missed.
  DueSpan missed;
  const platform::UnixTime dayBack = now - ScheduleList::kMaxLookBack;
  if (covered.late && covered.first < dayBack &&
      !ReadTaskOperations(TaskFilePath(programFolder_), name).CatchUp) {
    missed = DueTimesIn(record, covered.first, dayBack, zone);
    covered = DueTimesIn(record, dayBack, now, zone);
    covered.late = true;
  }
  state_.Update(name, now, [&](TaskRunState& t) {
    t.lastDue = span.last;
    if (missed.count > 0) {
      t.missed += missed.count;
      t.lastMissed = missed.last;
    }
    if (covered.count > 0) {
      t.runningDue = covered.last;
      if (covered.late) {
        t.caughtUp += covered.count;
        t.lastCaughtUpDue = covered.last;
        t.lastCaughtUpAt = now;
      }
    }
  });
  if (missed.count > 0) {
    ReportRun(platform::EventType::kWarning, kEventRunMissed,
              "Backup <" + name + "> was due at " + DueText(missed, zone) +
                  ", more than a day before the scheduler saw the time again: not made up (CatchUp is off)");
  }
  if (covered.count > 0 && covered.late) {
    ReportRun(platform::EventType::kInformation, kEventRunCaughtUp,
              "Backup <" + name + "> was due at " + DueText(covered, zone) +
                  ", a second the scheduler did not see: it runs now");
  }
  SaveState();
  return covered.count > 0;
}

void ServiceScheduler::SkipBusyDue(const TTaskRec& record, const DueSpan& span) {
  const platform::UnixTime now = tickNow_;
  bool again = false;
  state_.Update(record.TaskName, now, [&](TaskRunState& t) {
    again = span.last <= t.lastDue && t.lastDue - now <= ScheduleList::kMaxLookBack;
    if (!again) t.lastDue = span.last;
  });
  if (again) return;
  auto texts = CurrentTexts();
  ReportRun(platform::EventType::kWarning, kEventBackupRunning, FormatText(texts->BackupRunning, record.TaskName));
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
  // Every task gets its id before its runs are counted, so that what is kept of it follows it
  // when it is renamed; a task whose key was lost (a file written anew) gets back the id the
  // state knows under its name. Each id given is logged with the task's name: the history of runs
  // logged before the task had an id goes by it.
  auto ids = AssignTaskIds(path, std::nullopt, [this](const std::string& name) {
    const std::optional<TaskRunState> known = state_.Task(name);
    return known ? known->taskId : std::string();
  });
  if (!ids.ok()) {
    Report(platform::EventType::kWarning, "Task file " + path + ": the tasks' ids cannot be written (" +
                                              ids.status().message() + "); tasks without one are known by their names");
  } else {
    for (const TaskIdentity& who : ids->assigned) {
      platform::EventEntry entry;
      entry.source = kServiceName;
      entry.type = platform::EventType::kInformation;
      entry.category = kCategoryService;
      entry.eventId = CurrentTexts()->LangSevrIdBase;
      entry.text = "Task <" + who.name + "> has the id " + who.id +
                   " (key TaskId): its state, history and archive ledger stay with it when it is renamed";
      entry.details = {{"task", who.name}, {"taskId", who.id}};
      (void)log_.Write(std::move(entry));
    }
  }
  ScheduleLoad load = ReadSchedule(path);
  std::string problem;
  if (!load.fileNote.empty()) Report(platform::EventType::kWarning, "Task file " + path + ": " + load.fileNote);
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
  std::vector<TaskIdentity> names;
  for (const TTaskRec& record : load.records) names.push_back({record.TaskName, record.TaskId});
  state_.Know(names, clock_.Read().instant);
  {
    // Tasks left out for a bad key are still the file's, and still shown.
    std::lock_guard lock(namesMutex_);
    fileTasks_ = ini::ProfileFile::Load(path).SectionNames();
  }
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
  jobs_->RecoverDestinations();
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
      // From when the service last ran, after the last due time acted on, and never from before
      // the task was there (a task added while the service was stopped).
      const platform::UnixTime from =
          std::max({alive, known ? known->lastDue : 0, known ? known->firstSeen : 0}) + 1;
      const DueSpan span = from < now.instant ? DueTimesIn(record, from, now.instant, zone) : DueSpan{};
      // A run the schedule started that did not end as runs do: a stop cut it short.
      const platform::UnixTime cut = known ? known->runningDue : 0;
      if (span.count == 0 && cut == 0) return false;
      const bool catchUp = ReadTaskOperations(path, record.TaskName).CatchUp;
      // A task started with the service has had its run already.
      const bool startedAlready = ReadStartBack(path, record.TaskName);
      const std::uint64_t count = span.count + (cut != 0 ? 1 : 0);
      const platform::UnixTime latest = std::max(span.last, cut);
      state_.Update(record.TaskName, now.instant, [&](TaskRunState& t) {
        if (span.count > 0) t.lastDue = std::max(t.lastDue, span.last);
        t.runningDue = catchUp && !startedAlready ? latest : 0;
        if (catchUp) {
          t.caughtUp += count;
          t.lastCaughtUpDue = latest;
          t.lastCaughtUpAt = now.instant;
        } else {
          t.missed += count;
          t.lastMissed = latest;
        }
      });
      const std::string whatNow = !catchUp         ? "not made up (CatchUp is off)"
                                  : startedAlready ? "its run at start makes up for it"
                                                   : "it runs now";
      const platform::EventType type = catchUp ? platform::EventType::kInformation : platform::EventType::kWarning;
      const int offset = catchUp ? kEventRunCaughtUp : kEventRunMissed;
      if (cut != 0) {
        ReportRun(type, offset,
                  "Backup <" + record.TaskName + "> was due at " + platform::FormatDateTime(zone.Local(cut)) +
                      " and its run was cut short when the service stopped: " + whatNow);
      }
      if (span.count > 0) {
        ReportRun(type, offset,
                  "Backup <" + record.TaskName + "> was due at " + DueText(span, zone) +
                      " while the service was not running: " + whatNow);
      }
      return catchUp && !startedAlready;
    });
  }
  state_.SetLastAlive(now.instant);
  lastSaved_ = now.instant;
  lastWatched_ = now.instant;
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
  }
}

void ServiceScheduler::Watch() {
  const platform::UnixTime now = clock_.Read().instant;
  const platform::UnixTime last = lastWatched_.load();
  if (now < last + kAliveInterval && now >= last) return;
  lastWatched_ = now;
  SaveState();
  if (OnWatch) OnWatch(now, list_.Records());
}

std::string ServiceScheduler::RunsJson() const {
  std::vector<TaskRunState> shown;
  {
    std::lock_guard lock(namesMutex_);
    for (const TaskRunState& t : state_.Tasks()) {
      for (const std::string& name : fileTasks_) {
        if (SameTaskName(name, t.taskName)) {
          shown.push_back(t);
          break;
        }
      }
    }
  }
  return RunStateJson(shown);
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
    const bool scheduled = WhyNeverScheduled(r).empty();
    const auto next = scheduled ? NextDue(r, clock_.Read().instant, clock_.Zone()) : std::nullopt;
    records.push_back({{"TaskName", TaskNameText(r.TaskName)},
                       {"AutoBack", r.AutoBack},
                       {"State", r.State},
                       {"BackDate", r.BackDate},
                       {"MDay", r.MDay},
                       {"WDay", r.WDay},
                       {"BackTime", time},
                       {"Repeat", r.Repeat},
                       {"Interval", r.Interval},
                       {"Next", NextRunText(r)},
                       {"NextDue", next ? next->instant : 0},
                       {"Scheduled", scheduled}});
  }
  return records.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ombrel
