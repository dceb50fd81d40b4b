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
      setTitle_(std::move(setTitle)),
      jobs_(std::make_unique<PlaceholderJobFactory>(log)) {
  list_.OnBeforeScheduledJob = [this] {
    auto texts = LoadLanguage(programFolder_);
    if (setTitle_) setTitle_(texts->ServiceName);
  };
}

ServiceScheduler::~ServiceScheduler() = default;

void ServiceScheduler::Attach(const ServiceFolders& folders, ConsoleSlot& /*console*/) {
  programFolder_ = folders.ProgramFolder;
}

void ServiceScheduler::LoadSchedule() { list_.LoadSchedule(TaskFilePath(programFolder_)); }

void ServiceScheduler::ClearSchedule() { list_.ClearSchedule(); }

void ServiceScheduler::StartUpPass() {
  list_.StartUpPass(TaskFilePath(programFolder_), clock_, *jobs_);
}

void ServiceScheduler::Tick() { list_.timServTimer(clock_.Now(), *jobs_); }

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
                       {"Interval", r.Interval}});
  }
  return records.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ombrel
