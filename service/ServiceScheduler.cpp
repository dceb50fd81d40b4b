#include "service/ServiceScheduler.h"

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
  list_.SetRecords(std::move(load.records));
  loaded_ = true;
  std::lock_guard lock(problemMutex_);
  problem_ = problem.empty() ? "" : "Tasks left out of the schedule: " + problem;
}

void ServiceScheduler::ClearSchedule() {
  list_.ClearSchedule();
  loaded_ = false;
}

std::string ServiceScheduler::ScheduleProblem() const {
  std::lock_guard lock(problemMutex_);
  return problem_;
}

void ServiceScheduler::StartUpPass() {
  list_.StartUpPass(TaskFilePath(programFolder_), clock_, *jobs_);
}

void ServiceScheduler::Tick() { list_.timServTimer(clock_.Read(), clock_.Zone(), *jobs_); }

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
