/*
 * Runs a service module as a Linux daemon and installs or removes its systemd unit. In Run the
 * main thread drives mainLoop_, while a second thread starts and executes the module and is bound
 * to serviceLoop_. Signals and the requests that change the service's state arrive through the
 * control server and are passed to serviceLoop_, to act on the module there. When the service
 * thread ends it quits both loops; Run then joins it and drops the server.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/ControlChannel.h"
#include "platform/Process.h"
#include "platform/ServiceHost.h"
#include "platform/Status.h"

namespace ombrel::platform {
namespace {

using nlohmann::json;

constexpr std::string_view kSystemdUnitFolder = "/etc/systemd/system";
// The descriptors the service asks for: the unit's LimitNOFILE=, and the soft limit it raises
// itself to (within the hard limit) when started otherwise. Connections of the console are
// capped far below it, so that a burst of them never leaves a backup without descriptors.
constexpr rlim_t kDescriptorLimit = 65536;

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The soft limit is raised and never lowered: 1024 becomes 4096 under a hard limit of 4096, and
  // 65536 under one of 524288.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kDescriptorLimit : std::min(limit.rlim_max, kDescriptorLimit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A value for a systemd ExecStart line: quoted, with "\", "\"", "%" and "$" escaped.
std::string SystemdQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Backslash and quote get a backslash, percent and dollar are doubled: a"b%c$d becomes
    // "a\"b%%c$$d".
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A line break in the text would end the unit file's line and start another setting.
std::string NoLineBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// systemctl is left alone when the unit goes to another folder; trailing slashes do not count in
// the comparison.
bool UseSystemctl(const ServiceApplicationOptions& options) {
  std::string folder = options.unitFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder == kSystemdUnitFolder && ProgramExists("systemctl");
}

}  // namespace

std::string ServiceApplication::Control(ServiceModule& module, const std::string& request) {
  // The state on entry decides which requests are allowed and is what a failed or refused request
  // goes back to.
  ServiceState state = module.State();
  auto stateAnswer = [&] {
    return json{{"ok", true}, {"state", ServiceStateName(module.State())}}.dump();
  };
  // Reports the pending state first, so that a status request can show it meanwhile, then runs the
  // handler on the service loop. The answer is built afterwards and so names the state the handler
  // left.
  auto runHandler = [&](ServiceState pending, auto handler) -> std::string {
    module.ReportStatus(pending);
    try {
      bool posted = serviceLoop_->Call([&] { handler(); });
      if (!posted) return ControlErrorAnswer("the service has stopped");
    } catch (...) {
      module.ReportStatus(state);
      std::string message = MessageOf(std::current_exception());
      module.LogMessage(message, EventType::kError, 0, 0);
      return ControlErrorAnswer(message);
    }
    return stateAnswer();
  };

  // Answered before the checks below, so that it works in every state.
  if (request == "status") return StatusAnswer(module, static_cast<long>(getpid()));
  if (state == ServiceState::kStartPending) return ControlErrorAnswer("the service is starting");
  if (state == ServiceState::kStopped || state == ServiceState::kStopPending) {
    return ControlErrorAnswer("the service is stopping");
  }
  if (request == "pause") {
    if (state != ServiceState::kRunning) return ControlErrorAnswer("the service is not running");
    return runHandler(ServiceState::kPausePending, [&] {
      // The flag starts as true; the module refuses by setting it to false, and running is
      // reported again.
      bool paused = true;
      module.ServicePause(paused);
      module.ReportStatus(paused ? ServiceState::kPaused : ServiceState::kRunning);
    });
  }
  if (request == "continue") {
    if (state != ServiceState::kPaused) return ControlErrorAnswer("the service is not paused");
    return runHandler(ServiceState::kContinuePending, [&] {
      bool continued = true;
      module.ServiceContinue(continued);
      module.ReportStatus(continued ? ServiceState::kRunning : ServiceState::kPaused);
    });
  }
  if (request == "stop") {
    return runHandler(ServiceState::kStopPending, [&] {
      bool stopped = true;
      module.ServiceStop(stopped);
      if (stopped) {
        module.Terminate();
      } else {
        module.ReportStatus(state);
      }
    });
  }
  if (request == "shutdown") {
    return runHandler(ServiceState::kStopPending, [&] {
      module.ServiceShutdown();
      module.ReportStatus(ServiceState::kStopped);
      module.Terminate();
    });
  }
  // Other requests belong to the module and skip runHandler, so no pending state is reported here.
  return ModuleRequest(module, request);
}

int ServiceApplication::Run(ServiceModule& module) {
  // Comes before the service thread is made, because a new thread inherits the signal mask of its
  // creator.
  BlockStopSignals();
  RaiseDescriptorLimit();
  mainLoop_->BindToCurrentThread();
  module.Attach(*mainLoop_, *serviceLoop_, log_);
  std::string executableName = std::filesystem::path(options_.executablePath).filename().string();
  // An error that escapes work of the main thread (the scheduler's tick) is logged, and the loop
  // goes on.
  mainLoop_->SetErrorHandler([this, executableName](const std::string& message) {
    EventEntry entry;
    entry.source = executableName;
    entry.type = EventType::kError;
    entry.text = message;
    (void)log_.Write(std::move(entry));
  });

  module.ReportStatus(ServiceState::kStartPending);
  auto server = StartControlServer(
      options_.programFolder + std::string(kControlSocketName),
      [this, &module](const std::string& request) { return Control(module, request); },
      [this, &module](int signal) {
        // SIGHUP reads the task file again, as a daemon's hang-up does and as "reload" does (a
        // failure is logged by the module); once the start has ended, never while stopping.
        if (signal == SIGHUP) {
          serviceLoop_->Post([&module] {
            ServiceState state = module.State();
            if (state != ServiceState::kRunning && state != ServiceState::kPaused) return;
            try {
              (void)module.ServiceRequest("reload");
            } catch (...) {
              module.LogMessage(MessageOf(std::current_exception()), EventType::kError, 0, 0);
            }
          });
          return;
        }
        // A stop signal is a stop request; during the start it waits until the start has ended.
        serviceLoop_->Post([&module] {
          // The state is read when the task runs, not when the signal comes, so a second stop
          // signal finds the service stopping or stopped and is ignored.
          ServiceState state = module.State();
          if (state != ServiceState::kRunning && state != ServiceState::kPaused) return;
          module.ReportStatus(ServiceState::kStopPending);
          bool stopped = true;
          try {
            module.ServiceStop(stopped);
          } catch (...) {
            module.LogMessage(MessageOf(std::current_exception()), EventType::kError, 0, 0);
          }
          // An exception leaves stopped as it was, true unless ServiceStop had changed it, so a
          // stop by signal that fails this way still ends the service. In Control, a stop request
          // that throws restores the earlier state instead.
          if (stopped) {
            module.Terminate();
          } else {
            module.ReportStatus(state);
          }
        });
      });
  if (!server.ok()) {
    module.ReportStatus(ServiceState::kStopped);
    std::cerr << server.status().message() << std::endl;
    return 1;
  }

  // Written by the service thread and read after the join, so it needs no lock.
  int exitCode = 0;
  std::thread serviceThread([&] {
    serviceLoop_->BindToCurrentThread();
    bool started = false;
    try {
      module.ServiceStart(started);
    } catch (...) {
      started = false;
      module.LogMessage("Service failed on start: " + MessageOf(std::current_exception()),
                        EventType::kError, 0, 0);
    }
    if (started) {
      module.ReportStatus(ServiceState::kRunning);
      try {
        module.ServiceExecute();
      } catch (...) {
        module.LogMessage("Service failed on execute: " + MessageOf(std::current_exception()),
                          EventType::kError, 0, 0);
        exitCode = 1;
      }
    } else {
      exitCode = 1;
    }
    // Reached after a failed start too. Without the Quit calls the main loop would go on and Run
    // would not get to the join.
    module.ReportStatus(ServiceState::kStopped);
    serviceLoop_->Quit();
    mainLoop_->Quit();
  });
  mainLoop_->Run();
  serviceThread.join();
  mainLoop_->EnableTimer(false);
  // Dropped after the join, because its callbacks use the module and the service loop.
  server->reset();
  return exitCode;
}

std::string ServiceApplication::UnitFileText(const ServiceModule& module,
                                             const ServiceApplicationOptions& options) {
  std::string folder = options.programFolder;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + NoLineBreaks(module.DisplayName()) + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  // A service that cannot start at all is given up after five tries in five minutes, instead of
  // being restarted every RestartSec forever.
  text += "StartLimitIntervalSec=300\n";
  // With RestartSec=5, five quick failures use up the limit in well under a minute.
  text += "StartLimitBurst=5\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + SystemdQuote(options.executablePath) + " --home " + SystemdQuote(folder) +
          "\n";
  // `systemctl reload` reads the task file again and fails when the service keeps the previous
  // schedule (a SIGHUP does the same, without an answer).
  text += "ExecReload=" + SystemdQuote(options.executablePath) + " --home " + SystemdQuote(folder) +
          " ctl reload\n";
  // Run returns 1 after a failed start or execute, which leads to a restart, and 0 after an
  // ordinary stop, which does not.
  text += "Restart=on-failure\n";
  text += "LimitNOFILE=" + std::to_string(kDescriptorLimit) + "\n";
  text += "RestartSec=5\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

int ServiceApplication::Install(ServiceModule& module) {
  try {
    module.ServiceBeforeInstall();
  } catch (const std::exception& e) {
    Message(std::string("Install failed: ") + e.what(), true);
    return 1;
  }
  std::string path = options_.unitFolder;
  if (path.empty() || path.back() != '/') path += '/';
  path += UnitFileName(module);
  // Written beside the target and renamed, so that systemd does not see a half-written unit.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << UnitFileText(module, options_);
    // Flushed here so that an error of the buffered write shows in the check below.
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      Message("Install failed: cannot write " + path, true);
      return 1;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    Message("Install failed: cannot write " + path, true);
    return 1;
  }
  if (UseSystemctl(options_)) {
    (void)SpawnAndWait({"systemctl", "daemon-reload"});
    // Enabled after the reload, which makes systemd read the new unit. If enabling fails, the unit
    // file stays in place.
    auto enabled = SpawnAndWait({"systemctl", "enable", UnitFileName(module)});
    if (!enabled.ok() || *enabled != 0) {
      Message("The service was installed as " + path + " but could not be enabled", true);
      return 1;
    }
  }
  Message("The service " + module.Name() + " was installed: " + path, false);
  return 0;
}

int ServiceApplication::Uninstall(ServiceModule& module) {
  std::string path = options_.unitFolder;
  if (path.empty() || path.back() != '/') path += '/';
  path += UnitFileName(module);
  bool existed = std::filesystem::exists(path);
  // Disabled before the unit file is removed, so that systemctl still finds the unit; the reload
  // afterwards makes systemd forget it.
  if (existed && UseSystemctl(options_)) {
    (void)SpawnAndWait({"systemctl", "disable", UnitFileName(module)});
  }
  if (existed && std::remove(path.c_str()) != 0) {
    Message("Uninstall failed: cannot remove " + path, true);
    return 1;
  }
  if (existed && UseSystemctl(options_)) (void)SpawnAndWait({"systemctl", "daemon-reload"});
  return FinishUninstall(module, existed);
}

}  // namespace ombrel::platform
