// The commands of MivoSvr. Each Add*Command registers one subcommand (or a group) on the app;
// its callback runs the command and leaves the process's exit code in `options.exitCode`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tasks/Crypt.h"

namespace ombrel::cli {

struct CommonOptions {
  std::string home;  // the program folder; empty: the folder of the executable
  std::string console;  // where the web console listens; empty: the default
  HeaderKeys passwordKeys;  // header keys of stored passwords (--password-start, ...)
  // Notices, the watchdog and metrics for the whole service (--notify-url, ...).
  std::string notifyUrl;
  std::string notifyCommand;
  std::string notifyOn;
  int notifyTimeout = 30;  // seconds
  int staleHours = 0;
  std::string metrics;          // a loopback scrape address for /metrics, or empty
  std::string metricsTextfile;  // a node-exporter textfile to keep up to date, or empty
  int exitCode = 0;
};

// The program folder from --home / OMBREL_HOME, or the executable's folder; ends in "/".
std::string ProgramFolderFrom(const CommonOptions& options);

// MivoSvr without a command runs the service; the switches /INSTALL, /UNINSTALL and /SILENT
// (or with "-", any case) in front of the first command of `app` are taken out of argv first
// (the new argc is returned); after a command name every argument is the command's.
int TakeServiceSwitches(int argc, char** argv, CLI::App& app);
void AddServiceCommand(CLI::App& app, CommonOptions& options);
// MivoSvr ctl ...: requests to the running service; MivoSvr events: its event log.
void AddCtlCommand(CLI::App& app, CommonOptions& options);
void AddEventsCommand(CLI::App& app, CommonOptions& options);
// --console (OMBREL_CONSOLE) and MivoSvr ctl console-url. REQUIRES: AddCtlCommand was called.
void AddConsoleCommands(CLI::App& app, CommonOptions& options);
// --password-start/-multiplier/-addend, and MivoSvr next, task and encode-password.
void AddTaskCommands(CLI::App& app, CommonOptions& options);
// MivoSvr run TASK, and ctl run / prompts / answer. REQUIRES: AddCtlCommand was called.
void AddRunCommand(CLI::App& app, CommonOptions& options);
// --notify-url, --notify-command, --notify-on, --notify-timeout, --stale-hours, --metrics and
// --metrics-textfile, each with its environment variable.
void AddOperationsOptions(CLI::App& app, CommonOptions& options);
// Sends `request` to the service of the program folder and prints its answer; the exit code.
int RunControlRequest(const CommonOptions& options, const std::string& request, bool asJson);

}  // namespace ombrel::cli
