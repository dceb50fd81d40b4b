// The backup jobs as the service runs them: the job factory the scheduler uses, the console as
// the jobs' display, the message boxes that wait for an answer from the console or `MivoSvr ctl
// answer`, and the service's requests about jobs ("run TASK", "prompts", "answer ID BUTTON").
//
// Threads: CreateJob runs in the thread of a pass (main thread for ticks, service thread for the
// start-up pass); prompts are asked from job workers and answered from any thread.
// Ownership: everything handed in must outlive every job (the service keeps them until the
// process ends); once the console is gone the jobs' displays are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/ConsoleServer.h"
#include "console/pMang.h"
#include "job/pBack.h"
#include "platform/MessageBox.h"
#include "service/Operations.h"
#include "service/Schedule.h"
#include "service/ServiceScheduler.h"
#include "service/pMivoSvr.h"

namespace ombrel {

// Shows a job's display states on the console.
class ConsoleJobDisplay final : public JobConsole {
 public:
  explicit ConsoleJobDisplay(ConsoleSlot& slot) : slot_(slot) {}
  void Show(const std::string& taskName, const JobDisplay& display) override;

 private:
  ConsoleSlot& slot_;
};

// Message boxes that wait until someone answers them through the console or the control
// channel. Show blocks the asking thread.
class PromptBoard final : public platform::MessageBoxHost {
 public:
  platform::MessageBoxResult Show(const std::string& text, const std::string& caption,
                                  platform::MessageBoxIcon icon,
                                  platform::MessageBoxButtons buttons) override;
  std::vector<ConsolePrompt> OpenPrompts() const;
  // Answers every open prompt, and every later one at once, with Cancel or No (the service
  // stops).
  void CancelAll();
  // False when no prompt `id` is open or `answer` ("ok", "cancel", "yes", "no") is not one of
  // its buttons.
  bool Answer(const std::string& id, const std::string& answer);
  ConsolePromptSource Source();

 private:
  struct Open {
    ConsolePrompt prompt;
    std::optional<platform::MessageBoxResult> answer;
  };
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::uint64_t, Open> open_;
  std::uint64_t nextId_ = 1;
  bool cancelling_ = false;
};

// What the service's jobs share; the environment is made at the first job, when the service's
// folders are known.
class BackupJobFactory final : public JobFactory {
 public:
  struct Parts {
    platform::MessageLoop* mainLoop = nullptr;
    platform::EventLog* eventLog = nullptr;
    ScheduleList* schedule = nullptr;
    ConsoleSlot* console = nullptr;
    platform::MessageBoxHost* prompts = nullptr;
    std::string programFolder;  // ends in "/"
    // The folders of the running service; read at the first job.
    std::function<std::string()> tempFolder;
    HeaderKeys passwordKeys = kBuiltInHeaderKeys;
    // The upload stage of FTP tasks and the self-restore preparation, when the build has them.
    std::function<void(TBackupThd&)> uploadStage;
    std::function<void(TBackupThd&, TBackupFile&, const std::string&)> prepareSelfRestore;
    // A job is about to start (creating thread) and has ended (main thread); may be empty.
    std::function<void(const TBackupThd&)> onStarted;
    std::function<void(const TBackupThd&)> onEnded;
    // A run asked for ("run TASK") could not start: its job cannot be created. May be empty.
    std::function<void(const std::string& taskName, const std::string& error)> onStartFailed;
  };
  explicit BackupJobFactory(Parts parts);
  // A due run: a task whose job runs already is skipped with a warning entry.
  void CreateJob(const std::string& taskName, const platform::DateTime& startTime) override;
  // Interrupted archive commits finished or turned back, dead runs' temporary volumes removed, in
  // every task's destination folder; each thing done is logged (base + 18).
  void RecoverDestinations() override;
  // The request "run TASK": a job of the task now, unless one runs already. JSON.
  std::string RunNow(const std::string& taskName);

 private:
  std::shared_ptr<const JobEnvironment> Environment();

  Parts parts_;
  std::mutex mutex_;
  std::shared_ptr<const JobEnvironment> environment_;
  std::unique_ptr<platform::FileSystem> fileSystem_;
};

// The service's requests about jobs: "run TASK", "prompts", "answer ID BUTTON". Nothing when
// `request` is none of them; otherwise the JSON answer.
std::optional<std::string> HandleJobRequest(const std::string& request, BackupJobFactory& jobs,
                                            PromptBoard& prompts);

// The backup jobs of the running service, wired into its module and scheduler:
//   ServiceJobs jobs(...); jobs.Prepare(moduleOptions); TfMivoSvr module(moduleOptions, scheduler);
//   jobs.Attach(scheduler, module);
class ServiceJobs {
 public:
  ServiceJobs(platform::MessageLoop& mainLoop, platform::EventLog& log, std::string programFolder,
              HeaderKeys passwordKeys);
  // The console's prompts and the job requests of the module.
  void Prepare(TfMivoSvr::Options& options);
  // The settings of notices and the watchdog. REQUIRES: before Attach.
  void SetNotifySettings(NotifySettings settings) { notifySettings_ = std::move(settings); }
  // The scheduler creates backup jobs from now on. REQUIRES: before the service starts.
  void Attach(ServiceScheduler& scheduler, TfMivoSvr& module);
  // What is done around the jobs (made by Attach).
  ServiceOperations* Operations() { return operations_.get(); }
  // Cancels every running job (open prompts answered Cancel) and waits until they have ended,
  // at most `timeout`; whether they all ended.
  bool StopJobs(std::chrono::milliseconds timeout);

 private:
  platform::MessageLoop& mainLoop_;
  platform::EventLog& log_;
  std::string programFolder_;
  HeaderKeys passwordKeys_;
  PromptBoard prompts_;
  BackupJobFactory* factory_ = nullptr;  // owned by the scheduler
  NotifySettings notifySettings_;
  std::unique_ptr<ServiceOperations> operations_;
};

}  // namespace ombrel
