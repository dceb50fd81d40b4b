// MivoSvr ctl: control requests to the running service of the program folder.
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/ControlChannel.h"
#include "platform/ServiceHost.h"
#include "service/main/Commands.h"

namespace ombrel::cli {
namespace {

using nlohmann::json;

// A reload waits for a running scheduler pass, which may be creating jobs.
constexpr int kAnswerTimeoutMs = 120000;

// Turns a flag of the status answer into the word shown for the buttons and menu items in
// PrintStatus.
std::string OnOff(bool on) { return on ? "enabled" : "disabled"; }

// "YYYY-MM-DD hh:mm:ss" in local time for an instant, or "never" for 0.
std::string When(std::int64_t instant) {
  // PrintRuns passes 0 for a time the answer does not hold, so a task that has never completed
  // reads "last complete never" instead of a date in 1970.
  if (instant <= 0) return "never";
  const std::tm local = platform::LocalTm(instant);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// The lines of a task's remembered runs: missed and caught-up due times, the last run.
void PrintRuns(const json& detail, const std::string& taskName) {
  // Indexing a const json with an absent key is undefined behaviour, so contains() is asked before
  // each []. A task with no remembered runs gets no lines here.
  if (!detail.contains("runs") || !detail["runs"].is_object() || !detail["runs"].contains(taskName)) return;
  const json& r = detail["runs"][taskName];
  static const char* kOutcomes[] = {"complete", "cancelled", "failed"};
  // The number is an index into kOutcomes, so the order of the words there must match the numbers
  // the service sends: lastOutcome 1 prints "cancelled at ...". An absent outcome becomes -1,
  // fails the range test below and prints "none".
  const int outcome = r.value("lastOutcome", -1);
  std::cout << "    last run: "
            << (outcome >= 0 && outcome <= 2 ? std::string(kOutcomes[outcome]) + " at " + When(r.value("lastEnd", 0))
                                             : std::string("none"))
            << ", last complete " << When(r.value("lastComplete", 0)) << ", runs complete "
            << r.value("runsComplete", 0) << ", cancelled " << r.value("runsCancelled", 0) << ", failed "
            << r.value("runsFailed", 0) << "\n";
  // The missed and caught-up lines appear only for counts above 0, which keeps the status of an
  // undisturbed task to one line.
  if (r.value("missed", 0) > 0) {
    std::cout << "    missed: " << r.value("missed", 0) << ", last due at " << When(r.value("lastMissed", 0))
              << " (not made up)\n";
  }
  if (r.value("caughtUp", 0) > 0) {
    std::cout << "    caught up: " << r.value("caughtUp", 0) << ", last due at "
              << When(r.value("lastCaughtUpDue", 0)) << ", run at " << When(r.value("lastCaughtUpAt", 0)) << "\n";
  }
}

// Expects the object that RunControlRequest has already parsed and found to be ok. The defaults
// given to value() stand in for absent keys only; a key whose value has another type makes it
// throw, so a field's type here has to agree with what the service sends.
void PrintStatus(const json& answer) {
  std::cout << "Service " << answer.value("service", "") << " (" << answer.value("displayName", "")
            << "): " << answer.value("state", "") << "\n";
  // Without a detail the state line above is the whole status.
  if (!answer.contains("detail")) return;
  const json& d = answer["detail"];
  if (d.contains("scheduler")) {
    const json& s = d["scheduler"];
    std::cout << "Scheduler tick: " << (s.value("tickEnabled", false) ? "on" : "off")
              << ", ticks " << s.value("ticks", 0) << ", seconds skipped " << s.value("skipped", 0)
              << (s.value("busy", false) ? ", pass in progress" : "") << "\n";
    // The problem text is held in a variable because it is both tested and printed; an empty or
    // absent one prints no line.
    const std::string problem = s.value("problem", "");
    if (!problem.empty()) std::cout << "Schedule: " << problem << "\n";
  }
  // A console that is absent, or present but not an object (null, say), goes to the else branch
  // and prints "Console: none".
  if (d.contains("console") && d["console"].is_object()) {
    const json& c = d["console"];
    std::cout << "Tray icon: " << c.value("trayIcon", "") << ", tip \"" << c.value("tip", "")
              << "\"\n";
    std::cout << "Status: picture " << c.value("statusPicture", -1) << ", text \""
              << c.value("statusText", "") << "\", progress " << c.value("progress", 0) << "%\n";
    std::cout << "Controls: btnPause " << OnOff(c.value("btnPauseEnabled", false))
              << ", btnContinue " << OnOff(c.value("btnContinueEnabled", false)) << ", mPause "
              << OnOff(c.value("mPauseEnabled", false))
              << (c.value("mPauseChecked", false) ? " (checked)" : "") << ", mContinue "
              << OnOff(c.value("mContinueEnabled", false)) << "\n";
  } else {
    std::cout << "Console: none\n";
  }
  if (d.contains("tasks") && d["tasks"].is_array()) {
    std::cout << "Tasks: " << d["tasks"].size() << "\n";
    for (const json& t : d["tasks"]) {
      std::cout << "  " << t.value("TaskName", "") << ": State " << t.value("State", 0)
                << ", AutoBack " << t.value("AutoBack", false) << ", BackDate "
                << t.value("BackDate", 0) << ", BackTime " << t.value("BackTime", "")
                << ", Repeat " << t.value("Repeat", false) << ", Interval "
                << t.value("Interval", 0) << "\n";
      // The runs are kept apart from the task list, under detail.runs by task name, so the whole
      // detail is passed along with the name to look up.
      PrintRuns(d, t.value("TaskName", ""));
    }
  }
}

void AddRequest(CLI::App& ctl, CommonOptions& options, const std::string& request,
                const std::string& description) {
  auto* sub = ctl.add_subcommand(request, description);
  // CLI11 writes the flag during parsing, long after this function has returned. The callback's
  // copy of the shared pointer keeps the bool alive until then; request is copied for the same
  // reason, while options is held by reference and has to outlive the parse.
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "Print the service's answer as JSON");
  sub->callback([&options, request, json] {
    options.exitCode = RunControlRequest(options, request, *json);
  });
}

}  // namespace

// Returns 3 when no answer came or access was refused, 1 when the answer is unreadable or its "ok"
// is not true, and 0 otherwise. The ctl subcommands run, prompts and answer come through here too,
// with their arguments joined into the request text.
int RunControlRequest(const CommonOptions& options, const std::string& request, bool asJson) {
  std::string folder = ProgramFolderFrom(options);
  std::string socket = folder + std::string(platform::kControlSocketName);
  bool refused = false;
  auto answer = platform::SendControlRequest(socket, request, kAnswerTimeoutMs, &refused);
  // Tested before the general failure below, so that a service which is running but refuses this
  // user is not reported as not running.
  if (!answer.ok() && refused) {
    std::cerr << "The service in " << folder
              << " refused access: only its own account and the administrators (root) may control it ("
              << answer.status().message() << ")\n";
    return 3;
  }
  if (!answer.ok()) {
    std::cerr << "No service is running in " << folder << " (" << answer.status().message()
              << ")\n";
    return 3;
  }
  // The false turns exceptions off: bad JSON gives a discarded value. The object test matters as
  // well, since value() throws on an array or a plain string.
  json parsed = json::parse(*answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::cerr << "The service gave an answer that is not understood: " << *answer << "\n";
    return 1;
  }
  bool ok = parsed.value("ok", false);
  // With --json a refusal is printed on standard output too, "error" included; the exit code is
  // still 1, so a script can use either.
  if (asJson) {
    std::cout << parsed.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else if (!ok) {
    std::cerr << "The service refused " << request << ": " << parsed.value("error", "") << "\n";
  } else if (request == "status") {
    PrintStatus(parsed);
  } else if (parsed.contains("message")) {
    std::cout << parsed.value("message", "") << "\n";
  } else {
    // Reached by a successful request whose answer has no message: the state the service reports
    // is shown instead.
    std::cout << "Service " << parsed.value("state", "") << "\n";
  }
  return ok ? 0 : 1;
}

void AddCtlCommand(CLI::App& app, CommonOptions& options) {
  auto* ctl = app.add_subcommand("ctl", "Control the service running in the program folder");
  // Exactly one subcommand must follow, so a bare "ctl" is a usage error. The ones that
  // AddConsoleCommands and AddRunCommand attach later to this same ctl count as well.
  ctl->require_subcommand(1);
  // The name is both the word typed by the user and the request text sent to the service, so
  // renaming one here changes what is sent.
  AddRequest(*ctl, options, "status", "Show the service's state, its console and its schedule");
  AddRequest(*ctl, options, "pause", "Pause the service (its scheduler stops; jobs go on)");
  AddRequest(*ctl, options, "continue", "Continue a paused service");
  AddRequest(*ctl, options, "reload", "Read the schedules again from the task file");
  AddRequest(*ctl, options, "stop", "Stop the service");
  AddRequest(*ctl, options, "shutdown", "Stop the service as the system does when it shuts down");
}

}  // namespace ombrel::cli
