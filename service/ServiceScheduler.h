// The scheduler as the service module drives it: the schedule list of the task file, its tick and
// start-up passes, and the creation of backup jobs.
//
// Threads: Tick runs in the main thread, the rest in the service thread; RecordsJson and
// ScheduleBusy in any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/EventLog.h"
#include "platform/MessageLoop.h"
#include "service/pMivoSvr.h"

namespace ombrel {

class ServiceScheduler final : public Scheduler {
 public:
  ServiceScheduler(platform::MessageLoop& mainLoop, platform::EventLog& log);
  ~ServiceScheduler() override;

  void Attach(const ServiceFolders& folders, ConsoleSlot& console) override;
  void LoadSchedule() override;
  void ClearSchedule() override;
  void StartUpPass() override;
  void Tick() override;
  bool ScheduleBusy() const override { return busy_.load(); }
  std::string RecordsJson() const override;

 private:
  platform::MessageLoop& mainLoop_;
  platform::EventLog& log_;
  ServiceFolders folders_;
  ConsoleSlot* console_ = nullptr;
  std::atomic<bool> busy_{false};
};

}  // namespace ombrel
