// The service module TfMivoSvr: the handlers that the service framework calls, the scheduler's
// tick timServ, and the folders the service works in.
//
// Threads: ServiceStart, ServicePause, ServiceContinue, ServiceStop, ServiceShutdown and the
// control requests run in the service thread, which owns the console; timServTimer runs in the
// main thread; StatusDetail runs in the host's control thread and reads only state that is safe
// there (atomics, the console through its slot, the schedule under its lock).
// Ownership: the module owns the console slot; the scheduler is handed in and must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "console/ConsoleCommands.h"
#include "console/ConsoleServer.h"
#include "console/pMang.h"
#include "frontend/FrontEndPages.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"

namespace ombrel {

class MetricsServer;

inline constexpr const char* kServiceName = "fMivoSvr";
inline constexpr const char* kServiceDisplayName = "Ombrel Service";
inline constexpr const char* kEventSourceKeyName = "fServ";
inline constexpr const char* kTemplateFolderName = "Templet";

// Event numbers of the service's entries, after LangSevrIdBase.
inline constexpr int kEventStart = 1;
inline constexpr int kEventStop = 2;
inline constexpr int kEventPause = 3;
inline constexpr int kEventContinue = 4;
inline constexpr int kEventShutdown = 8;
// Category of the service handlers' entries.
inline constexpr int kCategoryService = 1;

// The folders the service works in; each ends in "/".
struct ServiceFolders {
  std::string ProgramFolder;
  std::string TempFolder;
  std::string TemplateFolder;    // ProgramFolder + "Templet/"
  std::string LanguageFilePath;  // ProgramFolder + "MivoSvr.lng"
};

// The schedule list and its passes, as the service module drives them. Every operation may
// throw an exception with a message a user can act on.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Called once by the service start, before LoadSchedule, with the folders and the console.
  virtual void Attach(const ServiceFolders& folders, ConsoleSlot& console) = 0;
  virtual void LoadSchedule() = 0;
  virtual void ClearSchedule() = 0;
  // A job for every task marked to start with the service.
  virtual void StartUpPass() = 0;
  // One tick: a job for every task due now.
  virtual void Tick() = 0;
  virtual bool ScheduleBusy() const = 0;
  // The schedule records, a JSON array (TaskName, State, AutoBack, BackDate, MDay, WDay,
  // BackTime, Repeat, Interval), read under the list's lock.
  virtual std::string RecordsJson() const = 0;
  // Why the schedule is not what the task file says (a reload that kept the previous schedule,
  // tasks left out), or empty.
  virtual std::string ScheduleProblem() const { return {}; }
  // The tick went off (pause, stop, reload): the seconds until it is on again are not made up.
  virtual void TickStopped() {}
  // What the service remembers of each task's runs (missed, caught up, last runs), a JSON
  // object by task name.
  virtual std::string RunsJson() const { return "{}"; }
  // About once a second from the service thread, whether the tick is on or not (paused): the
  // work that goes on while the schedule is paused (the watchdog, the metrics file).
  virtual void Watch() {}
};

class TfMivoSvr final : public platform::ServiceModule {
 public:
  struct Options {
    std::string programFolder;   // ending in "/"
    std::string executablePath;  // the running program, for EventMessageFile
    // Sets the application's title; may be empty.
    std::function<void(const std::string&)> setTitle;
    // Where the web console listens (see ParseConsoleSetting); empty: kDefaultConsoleSetting.
    std::string consoleSetting;
    // The open message boxes the console shows; may be empty.
    ConsolePromptSource consolePrompts;
    // Requests about backup jobs ("run TASK", "prompts", "answer ID BUTTON"): the JSON answer, or
    // nothing for any other request. May be empty.
    std::function<std::optional<std::string>(const std::string&)> jobRequests;
    // Cancels the running backup jobs and waits for their ends (the service stops); may be empty.
    std::function<void()> stopJobs;
    // A loopback address for a scrape port of its own (see ParseConsoleSetting; empty: none), and a
    // file for node-exporter's textfile collector (empty: none).
    std::string metricsSetting;
    std::string metricsTextfile;
    // The keys of stored passwords, for the task pages of the console.
    HeaderKeys passwordKeys = kBuiltInHeaderKeys;
  };

  TfMivoSvr(Options options, Scheduler& scheduler);
  ~TfMivoSvr() override;

  void ServiceStart(bool& started) override;
  void ServiceExecute() override;
  void ServicePause(bool& paused) override;
  void ServiceContinue(bool& continued) override;
  void ServiceStop(bool& stopped) override;
  void ServiceShutdown() override;
  void ServiceBeforeInstall() override;
  void ServiceAfterUninstall() override;

  // "reload": the console's Reload command.
  std::string ServiceRequest(const std::string& request) override;
  std::string StatusDetail() override;

  // The tick handler; runs in the main thread.
  void timServTimer();
  // The console's Reload: tick off, wait until no pass runs, LoadSchedule, tick on (also when the
  // load fails; the error then goes to the caller).
  void Reload();

  // The service's state in the Prometheus text format (any thread).
  std::string MetricsText();
  // Writes the node-exporter textfile, when one is set; a failure is logged once (any thread).
  // `up` false: the service stops, and the file says so (ombrel_up 0, state stopped).
  void WriteMetricsTextfile(bool up = true);

  const ServiceFolders& Folders() const { return folders_; }
  ConsoleSlot& Console() { return console_; }
  std::uint64_t TickCount() const { return ticks_.load(); }
  std::uint64_t SkippedSeconds() const { return skipped_.load(); }

 private:
  void EnableTick(bool enabled);
  // "<ServiceLog>-<text>", of `type`, category 1, LangSevrIdBase + `offset`.
  void LogServiceEntry(const std::string& text, platform::EventType type, int offset);
  void SetFoldersAndLanguage();
  platform::Registry OpenRegistry() const;
  // The web console's commands and server (ServiceConsole.cpp); a console that cannot listen is
  // logged, and the service runs without it.
  void StartConsoleView();
  void StopConsoleView();
  // The scrape port of --metrics, when set; one that cannot listen is logged, and the service
  // runs without it.
  void StartMetrics();
  FrontEndHost FrontEndHostOf();

  Options options_;
  Scheduler& scheduler_;
  ServiceFolders folders_;
  ConsoleSlot console_;
  // Tick statistics: a second without a tick while the tick stays enabled counts as skipped.
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::int64_t> lastTickSecond_{-1};
  std::unique_ptr<ConsoleCommands> consoleCommands_;
  std::unique_ptr<FrontEndPages> frontEndPages_;
  std::unique_ptr<ConsoleServer> consoleServer_;
  std::unique_ptr<MetricsServer> metricsServer_;
  std::mutex metricsFileMutex_;
  bool metricsFileFailed_ = false;
};

}  // namespace ombrel
