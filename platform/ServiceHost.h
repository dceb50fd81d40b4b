// The service framework: a service module with its handlers, and the service application that
// runs one module the way a service manager expects.
//
// Threads: the application's Run makes the calling thread the main thread (it runs the main
// message loop until the service has stopped), starts the service thread (every handler but the
// install ones runs there, followed by the module's Execute loop) and the control thread (it takes
// the control requests and stop signals and hands them to the service thread).
// Ownership: the application does not own the module; both must outlive Run.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLog.h"
#include "platform/MessageLoop.h"

namespace ombrel::platform {

// The states a service manager reports.
enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kContinuePending,
                          kPausePending, kPaused };
std::string_view ServiceStateName(ServiceState state);  // "running", "start pending", ...

class ServiceModule {
 public:
  explicit ServiceModule(std::string name) : name_(std::move(name)), displayName_(name_) {}
  virtual ~ServiceModule() = default;

  // Handlers. The out flags start true except `started`, as the framework hands them over.
  virtual void ServiceStart(bool& started) = 0;
  // After a successful start: handles the service thread's messages until Terminated.
  virtual void ServiceExecute();
  virtual void ServicePause(bool& paused) { paused = true; }
  virtual void ServiceContinue(bool& continued) { continued = true; }
  virtual void ServiceStop(bool& stopped) { stopped = true; }
  virtual void ServiceShutdown() {}
  // Around registration, in the installing process's main thread.
  virtual void ServiceBeforeInstall() {}
  virtual void ServiceAfterUninstall() {}

  // A control request the framework does not know itself ("reload", ...): the answer, a JSON
  // object, from the service thread. Throws std::invalid_argument for an unknown request.
  virtual std::string ServiceRequest(const std::string& request);
  // Details for the status answer (a JSON object); called in the control thread, so it may only
  // read state that is safe to read from there. Empty: none.
  virtual std::string StatusDetail() { return {}; }

  const std::string& Name() const { return name_; }
  std::string DisplayName() const;
  void SetDisplayName(std::string name);

  // What the framework provides while the module runs. REQUIRES: Attach was called.
  void Attach(MessageLoop& mainThread, MessageLoop& serviceThread, EventLog& log);
  MessageLoop& MainThread() { return *mainThread_; }
  MessageLoop& ServiceThread() { return *serviceThread_; }
  EventLog& Log() { return *log_; }
  // One entry under the service's name as its source.
  void LogMessage(const std::string& text, EventType type, int category, int eventId);

  ServiceState State() const { return state_.load(); }
  void ReportStatus(ServiceState state) { state_.store(state); }
  bool Terminated() const { return terminated_.load(); }
  // Ends the Execute loop.
  void Terminate();

 private:
  std::string name_;
  mutable std::mutex nameMutex_;
  std::string displayName_;
  MessageLoop* mainThread_ = nullptr;
  MessageLoop* serviceThread_ = nullptr;
  EventLog* log_ = nullptr;
  std::atomic<ServiceState> state_{ServiceState::kStopped};
  std::atomic<bool> terminated_{false};
};

struct ServiceApplicationOptions {
  std::string programFolder;   // ending in "/"; holds the control socket
  std::string executablePath;  // the running program
  std::string title;           // the application title
  std::string unitFolder = "/etc/systemd/system";
  bool silent = false;         // no result message for install and uninstall
  // Options the installed service is started with besides the program folder (Windows: they go
  // on the service's command line).
  std::vector<std::string> arguments;
};

// The control socket's file name in the program folder.
inline constexpr std::string_view kControlSocketName = "MivoSvr.ctl";

// A control channel's answer that reports a failure: {"ok": false, "error": message}.
std::string ControlErrorAnswer(const std::string& message);

class ServiceApplication {
 public:
  ServiceApplication(ServiceApplicationOptions options, EventLog& log);
  ~ServiceApplication();

  void SetTitle(std::string title);
  std::string Title() const;
  MessageLoop& MainLoop() { return *mainLoop_; }

  // Runs `module` until it stops. 0 after a clean stop; 1 when the start failed or the control
  // channel could not be opened (the reason on standard error).
  int Run(ServiceModule& module);
  // Registers `module` as a systemd service (unit file in options.unitFolder, enabled when
  // systemctl is there and the folder is systemd's own), running the install handler first.
  int Install(ServiceModule& module);
  int Uninstall(ServiceModule& module);

  // The systemd unit that runs the service.
  static std::string UnitFileText(const ServiceModule& module,
                                  const ServiceApplicationOptions& options);
  static std::string UnitFileName(const ServiceModule& module) { return module.Name() + ".service"; }

 private:
  std::string Control(ServiceModule& module, const std::string& request);
  void Message(const std::string& text, bool error);
  // The answer to "status"; to a request the module answers itself, in the service thread.
  std::string StatusAnswer(ServiceModule& module, long processId);
  std::string ModuleRequest(ServiceModule& module, const std::string& request);
  // Uninstall's last step, once the system knows the service no more: the module's own clean-up,
  // and the message. Gives the exit code.
  int FinishUninstall(ServiceModule& module, bool existed);

  ServiceApplicationOptions options_;
  EventLog& log_;
  mutable std::mutex titleMutex_;
  std::unique_ptr<MessageLoop> mainLoop_;
  std::unique_ptr<MessageLoop> serviceLoop_;
};

}  // namespace ombrel::platform
