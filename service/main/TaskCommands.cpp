// MivoSvr next, task and encode-password: the schedule preview, a task as a job loads it, and the
// stored form of a password for the task file. Also the settings for the password header keys.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/Clock.h"
#include "ini/Profile.h"
#include "platform/Terminal.h"
#include "service/RunState.h"
#include "service/Schedule.h"
#include "service/ServiceScheduler.h"
#include "service/main/Commands.h"
#include "tasks/Crypt.h"
#include "tasks/pStru.h"

namespace ombrel::cli {
namespace {

// Date and offset are both taken from the same instant, so a time in the hour that clocks repeat
// can still be told apart.
std::string LocalText(platform::UnixTime instant) {
  const platform::TimeZone& zone = platform::LocalZone();
  return platform::FormatDateTime(zone.Local(instant)) + " " + platform::FormatUtcOffset(zone.UtcOffset(instant));
}

// What the service's state says of missed runs: the last one missed and the last one made up of
// each task, and a due time that passed since the service last ran (when it has not run for a
// while), which the next start makes up or counts as missed.
std::string MissedRunsText(const std::string& programFolder, const ScheduleLoad& load, const platform::DateTime& from) {
  // The folder and the file name are joined as they stand, so programFolder has to end in "/". A
  // load problem is only reported: the listing goes on with whatever the state then holds.
  RunState state(programFolder + kRunStateFileName);
  const std::string problem = state.Load();
  if (!problem.empty()) std::cerr << "MivoSvr next: " << problem << "\n";
  const platform::TimeZone& zone = platform::LocalZone();
  // The start of the preview is also the end of the look back: due times at or after it are left
  // out below.
  const platform::UnixTime begin = zone.Instant(from);
  const platform::UnixTime alive = state.LastAlive();
  const std::string taskFile = TaskFilePath(programFolder);
  std::string out;
  for (const TTaskRec& record : load.records) {
    // Empty for a task the state does not know; each use of t below has to allow for that.
    const std::optional<TaskRunState> t = state.Task(record.TaskName);
    if (t && t->missed > 0) {
      out += "missed " + LocalText(t->lastMissed) + "\t" + record.TaskName + "\tnot made up (" +
             std::to_string(t->missed) + " in all)\n";
    }
    if (t && t->caughtUp > 0) {
      out += "caught up " + LocalText(t->lastCaughtUpDue) + "\t" + record.TaskName + "\tran at " +
             LocalText(t->lastCaughtUpAt) + " (" + std::to_string(t->caughtUp) + " in all)\n";
    }
    // A service that wrote down being alive lately is running and makes up its own seconds.
    if (alive <= 0 || begin <= alive + 2 * ServiceScheduler::kAliveInterval) continue;
    // Reached only when a last alive time is known and the preview starts more than two alive
    // intervals after it. With an interval of 60 seconds, a start 120 seconds after the last sign
    // of life would still be passed over, one 121 seconds after it would not.
    const std::string whatNext = ReadTaskOperations(taskFile, record.TaskName).CatchUp
                                     ? "runs at the next start (CatchUp=1)"
                                     : "not made up at the next start (CatchUp=0)";
    // Stands apart from the loop below, which begins after lastDue: a run that was under way gets
    // its own line, with the same outlook as the due times that passed.
    if (t && t->runningDue > 0) {
      out += "cut short " + LocalText(t->runningDue) + "\t" + record.TaskName + "\t" + whatNext + "\n";
    }
    // Each due time since, as the next start counts them, never from before the task was known.
    platform::UnixTime since = std::max({alive, t ? t->lastDue : 0, t ? t->firstSeen : 0}) + 1;
    // The limit holds for each task by itself, so that one with a short interval cannot flood the
    // list after a long standstill.
    constexpr int kShown = 10;
    int shown = 0;
    // The search begins one second after the latest of the three times: alive 1000, lastDue 1030
    // and firstSeen 900 give 1031, so the due time 1030, already dealt with, is not listed again.
    for (auto due = NextDue(record, since, zone); due && due->instant < begin; due = NextDue(record, since, zone)) {
      if (shown == kShown) {
        // Counting starts at the due time in hand, which has no line yet: 25 due times give ten
        // lines and then "and 15 more due times".
        const DueSpan rest = DueTimesIn(record, due->instant, begin, zone);
        out += "due while stopped ...\t" + record.TaskName + "\tand " + std::to_string(rest.count) +
               " more due times, up to " + LocalText(rest.last) + "\n";
        break;
      }
      out += "due while stopped " + LocalText(due->instant) + "\t" + record.TaskName + "\t" + whatNext + "\n";
      ++shown;
      // Without the added second the search would find the same due time again and repeat it until
      // the limit.
      since = due->instant + 1;
    }
  }
  return out;
}

// The list goes to standard output and every complaint to standard error, so a script can read the
// tab-separated lines alone. Returns 2 for an unreadable --from, 1 when tasks were left out
// because of errors, otherwise 0; a problem with the file as a whole is printed but does not
// change the code by itself.
int RunNext(const CommonOptions& options, const std::string& from, std::size_t count) {
  platform::DateTime start;
  if (from.empty()) {
    start = platform::SystemClock().Now();
    // A run due in the current second still counts: 10:00:00.400 becomes 10:00:00, which is not
    // later than a run due at 10:00:00.
    start.millisecond = 0;
  } else if (std::optional<platform::DateTime> parsed = platform::ParseDateTime(from)) {
    start = *parsed;
  } else {
    std::cerr << "MivoSvr next: --from \"" << from << "\" is not a date and time (YYYY-MM-DD hh:mm:ss)\n";
    return 2;
  }
  const std::string taskFile = TaskFilePath(ProgramFolderFrom(options));
  // The tasks that read are listed as the service would schedule them; the others are named.
  const ScheduleLoad load = ReadSchedule(taskFile);
  if (!load.fileProblem.empty()) std::cerr << "MivoSvr next: " << taskFile << ": " << load.fileProblem << "\n";
  for (const std::string& error : load.errors) {
    std::cerr << "MivoSvr next: " << taskFile << ": " << error << " (the task is not scheduled)\n";
  }
  for (const TTaskRec& record : load.records) {
    // An empty answer means that the schedule can come due. Any other is a warning only and leaves
    // the exit code alone, since the task itself was read.
    std::string why = WhyNeverScheduled(record);
    if (!why.empty()) std::cerr << "Task \"" << record.TaskName << "\" never runs on its schedule: " << why << "\n";
  }
  // Local times with their offset from UTC, so that the two 02:30 of the night clocks go back
  // can be told apart.
  std::string out;
  for (const ScheduledRun& run : NextRuns(load.records, start, count, platform::LocalZone())) {
    out += platform::FormatDateTime(run.time) + " " + platform::FormatUtcOffset(run.utcOffset) + "\t" + run.taskName + "\n";
  }
  // The look back ends at the chosen start, not at the present: with a service last alive on
  // Monday noon, --from Wednesday noon also lists Tuesday's due times as passed while stopped.
  out += MissedRunsText(ProgramFolderFrom(options), load, start);
  std::cout << out << std::flush;
  return load.errors.empty() ? 0 : 1;
}

std::string Flag(bool value) { return value ? "1" : "0"; }
// Keeps passwords out of the output while still showing whether the task has one.
std::string SetOrEmpty(const std::string& secret) { return secret.empty() ? "empty" : "set"; }

// Shows the fields after LoadTask has filled them, not the raw text of the section. Returns 1 when
// the load throws, and then prints no field.
int RunTask(const CommonOptions& options, const std::string& name) {
  const std::string taskFile = TaskFilePath(ProgramFolderFrom(options));
  TBackupTask task;
  // Loaded here just for its problem text, which is a warning; LoadTask gets the path and decides
  // by itself whether the task can be used.
  const std::string problem = ini::ProfileFile::Load(taskFile).Problem();
  if (!problem.empty()) std::cerr << "MivoSvr task: " << taskFile << ": " << problem << "\n";
  try {
    task.LoadTask(taskFile, name, options.passwordKeys);
  } catch (const std::exception& e) {
    std::cerr << "MivoSvr task: " << e.what() << "\n";
    return 1;
  }

  std::string out;
  // Collects into out, so that standard output gets the whole listing in one write at the end.
  auto line = [&](const char* field, const std::string& value) { out += std::string(field) + ": " + value + "\n"; };
  line("Sequence", std::to_string(task.Sequence));
  line("Paths", std::to_string(task.Paths.size()));
  // The count comes first, then the entries numbered from zero: two paths give "Paths: 2",
  // "Paths[0]: ..." and "Paths[1]: ...".
  for (std::size_t i = 0; i < task.Paths.size(); ++i) out += "Paths[" + std::to_string(i) + "]: " + task.Paths[i] + "\n";
  line("FileH", task.FileH);
  line("FileD", std::to_string(task.FileD));
  line("FileT", std::to_string(task.FileT));
  line("FileE", task.FileE);
  line("Position", std::to_string(task.Position));
  line("LocalPath", task.LocalPath);
  line("NetPath", task.NetPath);
  line("FTPPath", task.FTPPath);
  line("CompressRate", std::to_string(task.CompressRate));
  line("BackMode", std::to_string(task.BackMode));
  line("ResArchive", Flag(task.ResArchive));
  line("SelfExec", Flag(task.SelfExec));
  line("Templet", task.Templet);
  line("UsePassword", Flag(task.UsePassword));
  line("ArchiveFormat", std::to_string(task.ArchiveFormat));
  line("Password", SetOrEmpty(task.Password));
  line("Shift", SetOrEmpty(task.Shift));
  line("Volume", Flag(task.Volume));
  line("VolSize", std::to_string(task.VolSize));
  line("VolPause", Flag(task.VolPause));
  line("Comment", Flag(task.Comment));
  line("CommentText", task.CommentText);
  line("FTPHost", task.FTPHost);
  line("FTPPort", std::to_string(task.FTPPort));
  line("FTPPasv", Flag(task.FTPPasv));
  line("FTPAuth", Flag(task.FTPAuth));
  line("FTPMail", task.FTPMail);
  line("FTPUser", task.FTPUser);
  line("FTPPwrd", SetOrEmpty(task.FTPPwrd));
  line("InProxy", Flag(task.InProxy));
  line("ProHost", task.ProHost);
  line("ProPort", std::to_string(task.ProPort));
  line("ProType", std::to_string(task.ProType));
  line("ProAuth", Flag(task.ProAuth));
  line("ProUser", task.ProUser);
  line("ProPwrd", SetOrEmpty(task.ProPwrd));
  line("TaskName", task.TaskName);
  std::cout << out << std::flush;
  return 0;
}

// The prompt goes to standard error, so standard output carries nothing but the stored form and
// can be redirected. Returns 2, with nothing on standard output, when the password is too long.
int RunEncodePassword(const CommonOptions& options) {
  std::string password;
  if (platform::IsTerminal(platform::StandardStream::kInput)) {
    std::cerr << "Password: " << std::flush;
    platform::ReadSecretLine(password);
    std::cerr << "\n";
  } else {
    // The whole input; one line end at its end is not part of the password.
    password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // The order matters: "abc\r\n" loses first the "\n" and then the "\r". At most one of each
    // goes, so "abc\n\n" keeps one "\n" as part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // Checked before encoding and counted in bytes: a letter that takes two bytes in UTF-8 uses up
  // two of the limit. A password of exactly the limit passes.
  if (password.size() > kMaxStoredPasswordLength) {
    std::cerr << "MivoSvr encode-password: the password has " << password.size() << " characters; a task file holds "
              << kMaxStoredPasswordLength << " at most\n";
    return 2;
  }
  std::cout << EncodePassword(password, options.passwordKeys) << "\n" << std::flush;
  return 0;
}

}  // namespace

// The options write straight into the caller's CommonOptions and the callbacks keep a reference to
// it, so it has to live until parsing is over. A command hands back its result through
// options.exitCode.
void AddTaskCommands(CLI::App& app, CommonOptions& options) {
  // The three key options belong to the app and not to one command, because task, encode-password
  // and the service itself all read options.passwordKeys.
  app.add_option("--password-start", options.passwordKeys.start,
                 "Header key of stored passwords: start value (must match the front-end's)")
      ->envname("OMBREL_PASSWORD_START")
      ->capture_default_str();
  app.add_option("--password-multiplier", options.passwordKeys.multiplier,
                 "Header key of stored passwords: multiplier")
      ->envname("OMBREL_PASSWORD_MULTIPLIER")
      ->capture_default_str();
  app.add_option("--password-addend", options.passwordKeys.addend, "Header key of stored passwords: addend")
      ->envname("OMBREL_PASSWORD_ADDEND")
      ->capture_default_str();

  auto* next = app.add_subcommand("next", "List the next runs the schedule would start");
  // Shared pointers, since the option and its callback use the value during parsing, after this
  // function has returned; the callback's copy keeps it alive.
  auto from = std::make_shared<std::string>();
  auto count = std::make_shared<std::size_t>(10);
  next->add_option("--from", *from, "Start of the preview, \"YYYY-MM-DD hh:mm:ss\" (default: now)");
  next->add_option("--count", *count, "Number of runs to list")->capture_default_str();
  next->callback([&options, from, count] { options.exitCode = RunNext(options, *from, *count); });

  auto* task = app.add_subcommand("task", "Show a task as a backup job loads it (passwords as set or empty)");
  auto name = std::make_shared<std::string>();
  task->add_option("name", *name, "The task's section name in Mivo.tsk")->required();
  task->callback([&options, name] { options.exitCode = RunTask(options, *name); });

  auto* encode = app.add_subcommand(
      "encode-password", "Read a password from standard input and print its stored form for FTPPwrd or ProPwrd");
  encode->callback([&options] { options.exitCode = RunEncodePassword(options); });
}

}  // namespace ombrel::cli
