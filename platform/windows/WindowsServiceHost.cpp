// The service framework on Windows: the service control manager (SCM) starts the program, a
// thread of the host connects to it (StartServiceCtrlDispatcher) and the SCM's ServiceMain thread
// becomes the service thread. Control requests from the SCM and from the control pipe (`ctl`)
// take the same road: the handler runs in the service thread and the SCM is told each state.
// Started from a command prompt instead, the program runs the service in the foreground
// (Ctrl+C stops it), as on Linux.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/ControlChannel.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "platform/PathText.h"
#include "platform/windows/WindowsText.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace ombrel::platform {
namespace {

using nlohmann::json;

// Waited for each pending state; the SCM gives up on a service that does not move on in time.
constexpr DWORD kWaitHintMs = 30000;
constexpr int kUninstallStopWaitMs = 20000;

DWORD ScmState(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return SERVICE_STOPPED;
    case ServiceState::kStartPending: return SERVICE_START_PENDING;
    case ServiceState::kStopPending: return SERVICE_STOP_PENDING;
    case ServiceState::kRunning: return SERVICE_RUNNING;
    case ServiceState::kContinuePending: return SERVICE_CONTINUE_PENDING;
    case ServiceState::kPausePending: return SERVICE_PAUSE_PENDING;
    case ServiceState::kPaused: return SERVICE_PAUSED;
  }
  return SERVICE_STOPPED;
}

// What the SCM's callbacks need: the one service this process runs.
struct Host {
  ServiceModule* module = nullptr;
  MessageLoop* mainLoop = nullptr;
  MessageLoop* serviceLoop = nullptr;
  std::wstring name;
  SERVICE_STATUS_HANDLE status = nullptr;  // null in the foreground
  std::mutex statusMutex;
  DWORD checkPoint = 0;
  int exitCode = 0;
};
Host* host = nullptr;

// Tells the SCM the module's state.
void Publish(Host& h) {
  std::lock_guard lock(h.statusMutex);
  if (h.status == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  status.dwCurrentState = ScmState(h.module->State());
  const bool pending =
      status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING ||
      status.dwCurrentState == SERVICE_PAUSE_PENDING || status.dwCurrentState == SERVICE_CONTINUE_PENDING;
  if (status.dwCurrentState != SERVICE_START_PENDING && status.dwCurrentState != SERVICE_STOPPED) {
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  }
  if (status.dwCurrentState == SERVICE_STOPPED && h.exitCode != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(h.exitCode);
  }
  status.dwCheckPoint = pending ? ++h.checkPoint : 0;
  status.dwWaitHint = pending ? kWaitHintMs : 0;
  ::SetServiceStatus(h.status, &status);
}

// Runs one control request ("pause", "continue", "stop", "shutdown") in the service thread.
// `wait`: for the handler to end (the control pipe, which answers with the outcome) or not (the
// SCM's handler, which must return at once). The answer, a JSON object.
std::string Apply(Host& h, const std::string& request, bool wait) {
  ServiceModule& module = *h.module;
  const ServiceState state = module.State();
  if (state == ServiceState::kStartPending) return ControlErrorAnswer("the service is starting");
  if (state == ServiceState::kStopped || state == ServiceState::kStopPending) {
    return ControlErrorAnswer("the service is stopping");
  }
  ServiceState pending;
  std::function<void()> handler;
  if (request == "pause") {
    if (state != ServiceState::kRunning) return ControlErrorAnswer("the service is not running");
    pending = ServiceState::kPausePending;
    handler = [&module] {
      bool paused = true;
      module.ServicePause(paused);
      module.ReportStatus(paused ? ServiceState::kPaused : ServiceState::kRunning);
    };
  } else if (request == "continue") {
    if (state != ServiceState::kPaused) return ControlErrorAnswer("the service is not paused");
    pending = ServiceState::kContinuePending;
    handler = [&module] {
      bool continued = true;
      module.ServiceContinue(continued);
      module.ReportStatus(continued ? ServiceState::kRunning : ServiceState::kPaused);
    };
  } else if (request == "stop") {
    pending = ServiceState::kStopPending;
    handler = [&module, state] {
      bool stopped = true;
      module.ServiceStop(stopped);
      if (stopped) {
        module.Terminate();
      } else {
        module.ReportStatus(state);
      }
    };
  } else if (request == "shutdown") {
    pending = ServiceState::kStopPending;
    handler = [&module] {
      module.ServiceShutdown();
      module.ReportStatus(ServiceState::kStopped);
      module.Terminate();
    };
  } else {
    return ControlErrorAnswer("unknown control: " + request);
  }
  module.ReportStatus(pending);
  Publish(h);
  auto error = std::make_shared<std::string>();
  auto run = [&h, &module, state, handler, error] {
    try {
      handler();
    } catch (...) {
      *error = MessageOf(std::current_exception());
      module.ReportStatus(state);
      module.LogMessage(*error, EventType::kError, 0, 0);
    }
    Publish(h);
  };
  const bool posted = wait ? h.serviceLoop->Call(run) : h.serviceLoop->Post(run);
  if (!posted) return ControlErrorAnswer("the service has stopped");
  if (!error->empty()) return ControlErrorAnswer(*error);
  return json{{"ok", true}, {"state", ServiceStateName(module.State())}}.dump();
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  if (host == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  switch (control) {
    case SERVICE_CONTROL_PAUSE: (void)Apply(*host, "pause", false); return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE: (void)Apply(*host, "continue", false); return NO_ERROR;
    case SERVICE_CONTROL_STOP: (void)Apply(*host, "stop", false); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: (void)Apply(*host, "shutdown", false); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: Publish(*host); return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service thread's whole life: start, execute, stopped.
void ServiceBody(Host& h) {
  ServiceModule& module = *h.module;
  h.serviceLoop->BindToCurrentThread();
  module.ReportStatus(ServiceState::kStartPending);
  Publish(h);
  bool started = false;
  try {
    module.ServiceStart(started);
  } catch (...) {
    started = false;
    module.LogMessage("Service failed on start: " + MessageOf(std::current_exception()), EventType::kError, 0, 0);
  }
  if (started) {
    module.ReportStatus(ServiceState::kRunning);
    Publish(h);
    try {
      module.ServiceExecute();
    } catch (...) {
      module.LogMessage("Service failed on execute: " + MessageOf(std::current_exception()), EventType::kError, 0, 0);
      h.exitCode = 1;
    }
  } else {
    h.exitCode = 1;
  }
  module.ReportStatus(ServiceState::kStopped);
  h.serviceLoop->Quit();
  h.mainLoop->Quit();
  // Last: once the SCM hears "stopped", the dispatcher returns and the process may end.
  Publish(h);
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  Host& h = *host;
  {
    std::lock_guard lock(h.statusMutex);
    h.status = ::RegisterServiceCtrlHandlerExW(h.name.c_str(), OnControl, nullptr);
  }
  if (h.status == nullptr) {
    h.module->LogMessage(windows::Win32Status("connect to the service control manager").message(), EventType::kError,
                         0, 0);
    h.exitCode = 1;
    h.mainLoop->Quit();
    return;
  }
  ServiceBody(h);
}

// Whether the service control manager started this process: its parent is services.exe. (Asking
// the dispatcher instead costs a command-prompt start ten seconds under Wine, and a process can
// ask only once.)
bool StartedByServiceManager() {
  windows::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return true;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) return ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
  }
  return false;
}

// A handle of the service control manager or of a service, closed when it goes.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

std::string EventSourceKey(const ServiceModule& module) {
  return std::string(kEventLogApplicationKey) + "\\" + module.Name();
}

// The program folder as the service's command line gives it: native separators, no final one.
std::string HomeArgument(std::string folder) {
  while (folder.size() > 3 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  for (char& c : folder) {
    if (c == '/') c = '\\';
  }
  return folder;
}

}  // namespace

std::string ServiceApplication::Control(ServiceModule& module, const std::string& request) {
  if (request == "status") return StatusAnswer(module, static_cast<long>(::GetCurrentProcessId()));
  if (request == "pause" || request == "continue" || request == "stop" || request == "shutdown") {
    if (host == nullptr) return ControlErrorAnswer("the service has stopped");
    return Apply(*host, request, true);
  }
  const ServiceState state = module.State();
  if (state == ServiceState::kStartPending) return ControlErrorAnswer("the service is starting");
  if (state == ServiceState::kStopped || state == ServiceState::kStopPending) {
    return ControlErrorAnswer("the service is stopping");
  }
  return ModuleRequest(module, request);
}

int ServiceApplication::Run(ServiceModule& module) {
  mainLoop_->BindToCurrentThread();
  module.Attach(*mainLoop_, *serviceLoop_, log_);
  const std::string executableName = Utf8FromPath(PathFromUtf8(options_.executablePath).filename());
  // An error that escapes work of the main thread (the scheduler's tick) is logged, and the loop
  // goes on.
  mainLoop_->SetErrorHandler([this, executableName](const std::string& message) {
    EventEntry entry;
    entry.source = executableName;
    entry.type = EventType::kError;
    entry.text = message;
    (void)log_.Write(std::move(entry));
  });

  Host h;
  h.module = &module;
  h.mainLoop = mainLoop_.get();
  h.serviceLoop = serviceLoop_.get();
  h.name = windows::Widen(module.Name());
  host = &h;
  module.ReportStatus(ServiceState::kStartPending);
  auto server = StartControlServer(
      options_.programFolder + std::string(kControlSocketName),
      [this, &module](const std::string& request) { return Control(module, request); },
      [&h](int) {
        // Ctrl+C in the foreground: a stop request, which waits until the start has ended.
        h.serviceLoop->Post([&h] {
          const ServiceState state = h.module->State();
          if (state == ServiceState::kRunning || state == ServiceState::kPaused) (void)Apply(h, "stop", false);
        });
      });
  if (!server.ok()) {
    module.ReportStatus(ServiceState::kStopped);
    host = nullptr;
    std::cerr << server.status().message() << std::endl;
    return 1;
  }

  // The framework's thread: connects to the SCM, which starts ServiceMain in a thread of its own;
  // without an SCM (a command prompt) this thread becomes the service thread.
  std::thread dispatcher([this, &h] {
    std::wstring name = h.name;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    const bool scm = StartedByServiceManager();
    if (scm && ::StartServiceCtrlDispatcherW(table)) return;
    const DWORD error = scm ? ::GetLastError() : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      Message("Not started by the service control manager: the service runs in this console (Ctrl+C stops it)",
              false);
      ServiceBody(h);
      return;
    }
    std::cerr << windows::Win32Status("connect to the service control manager", error).message() << std::endl;
    h.exitCode = 1;
    h.mainLoop->Quit();
  });
  mainLoop_->Run();
  dispatcher.join();
  mainLoop_->EnableTimer(false);
  server->reset();
  host = nullptr;
  return h.exitCode;
}

std::string ServiceApplication::UnitFileText(const ServiceModule&, const ServiceApplicationOptions&) { return {}; }

int ServiceApplication::Install(ServiceModule& module) {
  try {
    module.ServiceBeforeInstall();
  } catch (const std::exception& e) {
    Message(std::string("Install failed: ") + e.what(), true);
    return 1;
  }
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr) {
    Message("Install failed: " + windows::Win32Status("open the service control manager").message(), true);
    return 1;
  }
  std::vector<std::string> args = {HomeArgument(options_.executablePath), "--home",
                                   HomeArgument(options_.programFolder)};
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  const std::string commandLine = JoinCommandLine(args);
  ScHandle service(::CreateServiceW(
      manager.get(), windows::Widen(module.Name()).c_str(), windows::Widen(module.DisplayName()).c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, windows::Widen(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    const DWORD error = ::GetLastError();
    Message(error == ERROR_SERVICE_EXISTS
                ? "Install failed: the service " + module.Name() + " is installed already"
                : "Install failed: " + windows::Win32Status("register the service " + module.Name(), error).message(),
            true);
    return 1;
  }
  // The event source the service writes under, with the texts of its entries' numbers and
  // categories in the program's message table.
  Registry registry("");
  const std::string source = EventSourceKey(module);
  const std::string executable = HomeArgument(options_.executablePath);
  if (!registry.CreateKey(source).ok() || !registry.WriteString(source, "EventMessageFile", executable).ok() ||
      !registry.WriteString(source, "CategoryMessageFile", executable).ok() ||
      !registry.WriteInteger(source, "CategoryCount", 3).ok() ||
      !registry
           .WriteInteger(source, "TypesSupported",
                         EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE)
           .ok()) {
    Message("The service " + module.Name() + " was installed, but its event source could not be registered", true);
    return 0;
  }
  Message("The service " + module.Name() + " (" + module.DisplayName() + ") was installed", false);
  return 0;
}

int ServiceApplication::Uninstall(ServiceModule& module) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    Message("Uninstall failed: " + windows::Win32Status("open the service control manager").message(), true);
    return 1;
  }
  bool existed = false;
  ScHandle service(::OpenServiceW(manager.get(), windows::Widen(module.Name()).c_str(),
                                  DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr && ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    Message("Uninstall failed: " + windows::Win32Status("open the service " + module.Name()).message(), true);
    return 1;
  }
  if (service.get() != nullptr) {
    existed = true;
    // A running service is stopped first, so that its program file is free when the command ends.
    SERVICE_STATUS status{};
    if (::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
      ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
      for (int waited = 0; waited < kUninstallStopWaitMs && ::QueryServiceStatus(service.get(), &status) &&
                           status.dwCurrentState != SERVICE_STOPPED;
           waited += 100) {
        ::Sleep(100);
      }
    }
    if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      Message("Uninstall failed: " + windows::Win32Status("remove the service " + module.Name()).message(), true);
      return 1;
    }
  }
  Registry registry("");
  (void)registry.DeleteKey(EventSourceKey(module));
  return FinishUninstall(module, existed);
}

}  // namespace ombrel::platform
