// MivoSvr without a command: the service itself, in the foreground; with the switches INSTALL or
// UNINSTALL (after "/" or "-", any case, SILENT for no message) it registers or removes it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "lang/pLang.h"
#include "platform/EventLog.h"
#include "platform/Process.h"
#include "platform/ServiceHost.h"
#include "service/BackupJobs.h"
#include "service/ServiceScheduler.h"
#include "service/pMivoSvr.h"
#include "service/main/Commands.h"
#include "util/pFunc.h"

namespace ombrel::cli {
namespace {

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  std::vector<std::string> arguments;  // the other options in front of a command, without --home
};
Switches switches;

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

int RunService(const CommonOptions& options, const std::string& unitFolder) {
  std::string folder = ProgramFolderFrom(options);
  auto log = platform::NewFileEventLog(folder);
  platform::ServiceApplicationOptions appOptions;
  appOptions.programFolder = folder;
  appOptions.executablePath = platform::ExecutablePath();
  appOptions.title = kServiceDisplayName;
  appOptions.unitFolder = unitFolder;
  appOptions.silent = switches.silent;
  appOptions.arguments = switches.arguments;
  platform::ServiceApplication application(appOptions, *log);
  application.SetTitle(kServiceDisplayName);

  ServiceScheduler scheduler(platform::SystemClock(), *log, [&application](const std::string& title) {
    application.SetTitle(title);
  });
  TfMivoSvr::Options moduleOptions;
  moduleOptions.programFolder = folder;
  moduleOptions.executablePath = appOptions.executablePath;
  moduleOptions.setTitle = [&application](const std::string& title) { application.SetTitle(title); };
  moduleOptions.consoleSetting = options.console;
  moduleOptions.metricsSetting = options.metrics;
  moduleOptions.metricsTextfile = options.metricsTextfile;
  ServiceJobs jobs(application.MainLoop(), *log, folder, options.passwordKeys);
  NotifySettings notify;
  notify.target = NotifyTarget{options.notifyUrl, options.notifyCommand, options.notifyOn};
  notify.staleHours = options.staleHours;
  notify.timeout = std::chrono::seconds(options.notifyTimeout);
  jobs.SetNotifySettings(std::move(notify));
  jobs.Prepare(moduleOptions);
  TfMivoSvr module(moduleOptions, scheduler);
  jobs.Attach(scheduler, module);

  if (switches.install) return application.Install(module);
  if (switches.uninstall) return application.Uninstall(module);
  int code = application.Run(module);
  RemoveTempFolder();
  // Jobs still running end with the process, without their end handlers.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

}  // namespace

int TakeServiceSwitches(int argc, char** argv, CLI::App& app) {
  // Switches belong to the service itself: they are looked for only in front of a command, so
  // that a task called "-install" can still be run.
  auto isCommand = [&app](const std::string& arg) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (sub->check_name(arg)) return true;
    }
    return false;
  };
  int kept = 1;
  bool inCommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    inCommand = inCommand || isCommand(arg);
    std::string name = !inCommand && arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') ? Upper(arg.substr(1)) : "";
    if (name == "INSTALL") {
      switches.install = true;
    } else if (name == "UNINSTALL") {
      switches.uninstall = true;
    } else if (name == "SILENT") {
      switches.silent = true;
    } else {
      argv[kept++] = argv[i];
      // The service's own options, for an installed service's command line; the program folder
      // is given there anyway.
      if (!inCommand) {
        if (arg == "--home" && i + 1 < argc) {
          argv[kept++] = argv[++i];
        } else if (arg.rfind("--home=", 0) != 0) {
          switches.arguments.push_back(arg);
        }
      }
    }
  }
  argv[kept] = nullptr;
  return kept;
}

void AddServiceCommand(CLI::App& app, CommonOptions& options) {
  auto unitFolder = std::make_shared<std::string>("/etc/systemd/system");
  app.add_option("--unit-dir", *unitFolder,
                 "Where INSTALL and UNINSTALL write and remove the systemd unit")
      ->envname("OMBREL_UNIT_DIR");
  app.callback([&app, &options, unitFolder] {
    if (!app.get_subcommands().empty()) return;
    options.exitCode = RunService(options, *unitFolder);
  });
}

}  // namespace ombrel::cli
