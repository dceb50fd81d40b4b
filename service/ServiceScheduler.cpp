#include "service/ServiceScheduler.h"

namespace ombrel {

ServiceScheduler::ServiceScheduler(platform::MessageLoop& mainLoop, platform::EventLog& log)
    : mainLoop_(mainLoop), log_(log) {}

ServiceScheduler::~ServiceScheduler() = default;

void ServiceScheduler::Attach(const ServiceFolders& folders, ConsoleSlot& console) {
  folders_ = folders;
  console_ = &console;
}

void ServiceScheduler::LoadSchedule() {}
void ServiceScheduler::ClearSchedule() {}
void ServiceScheduler::StartUpPass() {}
void ServiceScheduler::Tick() {}
std::string ServiceScheduler::RecordsJson() const { return "[]"; }

}  // namespace ombrel
