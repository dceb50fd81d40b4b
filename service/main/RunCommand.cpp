// MivoSvr run TASK: one backup job of the task now, in the foreground, without the service: the
// same creation, worker, end handler and main loop as in the service, the same event-log entry
// and task-file record. A progress bar on a terminal; the next-disk prompt asks on the terminal,
// or answers Cancel when there is none. The exit code tells the outcome, as tar's does: 0 complete,
// 1 complete with warnings (something was left out or changed while it was read: links, unreadable
// or missing sources), 2 failed (also when the task cannot be loaded or a backup of it runs
// already), 3 cancelled.
// SIGTERM, SIGINT
// (Ctrl+C) and SIGHUP (a closed terminal) cancel the run: it ends as a cancelled run does, without
// its files.
//
// MivoSvr ctl run TASK / ctl prompts / ctl answer ID ok|cancel: the same through the running
// service.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "job/SelfRestore.h"
#include "job/UploadStage.h"
#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/EventLog.h"
#include "platform/FileSystem.h"
#include "platform/MessageLoop.h"
#include "ini/Profile.h"
#include "platform/PathText.h"
#include "platform/StopSignals.h"
#include "platform/Terminal.h"
#include "service/Operations.h"
#include "service/RunState.h"
#include "service/main/Commands.h"
#include "util/pFunc.h"

namespace ombrel::cli {
namespace {

// Exit codes of MivoSvr run.
constexpr int kRunComplete = 0;
constexpr int kRunWarnings = 1;
constexpr int kRunFailed = 2;
constexpr int kRunCancelled = 3;

// A progress bar on standard error when it is a terminal; the end state closes the line.
class TerminalProgress final : public JobConsole {
 public:
  TerminalProgress() : enabled_(platform::IsTerminal(platform::StandardStream::kError)) {}
  void Show(const std::string& taskName, const JobDisplay& display) override {
    if (!enabled_) return;
    if (display.kind == JobDisplay::Kind::kRun || display.kind == JobDisplay::Kind::kPause) {
      if (drawn_) std::fputs("\n", stderr);
      drawn_ = false;
      return;
    }
    constexpr int kWidth = 40;
    const int filled = display.progress * kWidth / 100;
    std::string bar = "\r" + taskName + " [" + std::string(filled, '#') +
                      std::string(kWidth - filled, ' ') + "] " + std::to_string(display.progress) +
                      "%";
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
};

// The next-disk prompt on the controlling terminal; Cancel without one, or once a stop signal
// came.
class TerminalPrompt final : public platform::MessageBoxHost {
 public:
  explicit TerminalPrompt(const std::atomic<bool>& stopped) : stopped_(stopped) {}
  platform::MessageBoxResult Show(const std::string& text, const std::string& caption,
                                  platform::MessageBoxIcon, platform::MessageBoxButtons buttons) override {
    const bool withCancel = buttons != platform::MessageBoxButtons::kOk;
    std::string answer;
    const std::string question = "\n" + caption + ": " + text + (withCancel ? " [OK/cancel] " : " ");
    if (stopped_) return platform::MessageBoxResult::kCancel;
    if (!platform::AskTerminal(question, answer, [this] { return stopped_.load(); })) {
      if (stopped_) return platform::MessageBoxResult::kCancel;
      std::cerr << caption << ": " << text << "\nNo terminal to answer on: Cancel.\n";
      return withCancel ? platform::MessageBoxResult::kCancel : platform::MessageBoxResult::kOk;
    }
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (withCancel && (answer == "c" || answer == "cancel" || answer == "n" || answer == "no")) {
      return platform::MessageBoxResult::kCancel;
    }
    return platform::MessageBoxResult::kOk;
  }

 private:
  const std::atomic<bool>& stopped_;
};

int RunTask(const CommonOptions& options, std::string taskName) {
  // Before any thread starts: a stop signal cancels the job instead of killing the process.
  std::atomic<bool> stopped{false};
  auto signals = platform::WatchStopSignals([&stopped](int) {
    stopped = true;
    TBackupThd::CancelAll();
  });
  const std::string folder = ProgramFolderFrom(options);
  try {
    WriteLanguageFileIfMissing(LanguageFilePathIn(folder));
  } catch (const std::exception& e) {
    std::cerr << "MivoSvr run: " << e.what() << " (the built-in texts are used)\n";
  }
  LoadLanguage(folder);
  try {
    const std::string templates = folder + std::string(kSelfRestoreTemplateFolder) + "/";
    std::filesystem::create_directory(platform::PathFromUtf8(templates));
    WriteRestoreTemplateIfMissing(templates);
  } catch (const std::exception& e) {
    std::cerr << "MivoSvr run: " << e.what() << "\n";
  }
  // A misspelt name would run a task of defaults only; the service runs only tasks of the file.
  // Names compare without regard to case, as for every command; the file's spelling is used.
  const ini::ProfileFile taskFile = ini::ProfileFile::Load(TaskFilePath(folder));
  if (!taskFile.Note().empty()) std::cerr << "MivoSvr run: " << platform::NativePath(TaskFilePath(folder)) << ": " << taskFile.Note() << "\n";
  if (!taskFile.Problem().empty()) std::cerr << "MivoSvr run: " << platform::NativePath(TaskFilePath(folder)) << ": " << taskFile.Problem() << "\n";
  if (std::optional<std::string> section = taskFile.SectionName(taskName)) {
    taskName = *section;
  } else {
    std::cerr << "MivoSvr run: there is no task " << taskName << " in " << platform::NativePath(TaskFilePath(folder))
              << "\n";
    return 2;
  }

  std::string tempFolder;
  try {
    tempFolder = GetTempFolder();
  } catch (const std::exception& e) {
    std::cerr << "MivoSvr run: " << e.what() << "\n";
    return 2;
  }
  if (tempFolder.empty() || tempFolder.back() != '/') tempFolder += '/';
  auto fileSystem = platform::NewFileSystem(
      {.programFolder = folder, .tempFolder = tempFolder.substr(0, tempFolder.size() - 1)});
  if (!fileSystem.ok()) {
    std::cerr << "MivoSvr run: " << fileSystem.status().message() << "\n";
    return 2;
  }
  auto log = platform::NewFileEventLog(folder);
  auto loop = platform::NewMessageLoop();
  loop->BindToCurrentThread();
  TerminalPrompt prompts(stopped);

  JobOutcome outcome = JobOutcome::kFailed;
  std::string archive;
  std::size_t skipped = 0;
  auto environment = std::make_shared<JobEnvironment>();
  environment->mainLoop = loop.get();
  environment->eventLog = log.get();
  environment->fileSystem = fileSystem.value().get();
  environment->messageBoxes = &prompts;
  environment->console = std::make_shared<TerminalProgress>();
  environment->schedulerEnabled = [] { return true; };
  environment->programFolder = folder;
  environment->tempFolder = tempFolder;
  environment->passwordKeys = options.passwordKeys;
  environment->prepareSelfRestore = PrepareSelfRestore;
  environment->uploadStage = [](TBackupThd& job) { RunUploadStage(job); };
  environment->remoteStore = [](TBackupThd& job) { return FtpArchiveStore(job); };
  environment->diagnostics = [](const std::string& task, const std::string& message) {
    std::cerr << "\nMivoSvr run: task " << task << ": " << message << "\n";
  };
  environment->onEnded = [&](const TBackupThd& job) {
    outcome = job.Outcome;
    // The service's state learns of the run (its status, metrics and watchdog), under the state's
    // lock: a running service takes it in at its next save.
    const RunReport report = ReportOfEndedJob(job);
    if (platform::Status saved = RunState::RecordRunInFile(folder + kRunStateFileName, report); !saved.ok()) {
      std::cerr << "MivoSvr run: the service's state cannot be saved: " << saved.message() << "\n";
    }
    // An FTP task's archive is on the server; the local one was temporary.
    archive = job.Task && job.Task->Position == 2
                  ? job.RemoteFolder + job.ArchiveFileName + " on the FTP server " + job.Task->FTPHost
                  : platform::NativePath(job.ArchiveFolder + job.ArchiveFileName);
    skipped = job.SkippedCount();
    loop->Quit();
  };

  try {
    TBackupThd::Create(environment, taskName, LocalTime(std::chrono::system_clock::now()));
    // A signal that came while the job was being made.
    if (stopped) TBackupThd::CancelAll();
  } catch (const TaskRunningError& e) {
    std::cerr << "MivoSvr run: " << e.what() << "; this run does not start.\n";
    RemoveTempFolder();
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "MivoSvr run: the task " << taskName << " cannot be run: " << e.what() << "\n";
    RemoveTempFolder();
    return 2;
  }
  loop->Run();
  TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30));
  RemoveTempFolder();

  switch (outcome) {
    case JobOutcome::kComplete:
      std::cout << "Backup of " << taskName << " complete: " << archive << "\n";
      if (skipped != 0) {
        std::cout << skipped << (skipped == 1 ? " file or folder was" : " files or folders were")
                  << " left out or changed while they were read (named above and in the event log).\n";
      }
      break;
    case JobOutcome::kCancelled:
      std::cout << "Backup of " << taskName << " cancelled.\n";
      break;
    case JobOutcome::kFailed:
      std::cout << "Backup of " << taskName << " failed.\n";
      break;
  }
  switch (outcome) {
    case JobOutcome::kComplete: return skipped != 0 ? kRunWarnings : kRunComplete;
    case JobOutcome::kCancelled: return kRunCancelled;
    case JobOutcome::kFailed: break;
  }
  return kRunFailed;
}

}  // namespace

void AddRunCommand(CLI::App& app, CommonOptions& options) {
  auto task = std::make_shared<std::string>();
  CLI::App* run = app.add_subcommand("run", "Run one backup of a task now, in the foreground");
  run->add_option("TASK", *task, "The task (section of Mivo.tsk)")->required();
  run->callback([&options, task] { options.exitCode = RunTask(options, *task); });

  CLI::App* ctl = app.get_subcommand("ctl");
  auto asJson = std::make_shared<bool>(false);
  CLI::App* ctlRun = ctl->add_subcommand("run", "Ask the running service to back up a task now");
  ctlRun->add_option("TASK", *task, "The task")->required();
  ctlRun->add_flag("--json", *asJson, "Print the service's answer as JSON");
  ctlRun->callback([&options, task, asJson] {
    options.exitCode = RunControlRequest(options, "run " + *task, *asJson);
  });

  CLI::App* prompts = ctl->add_subcommand("prompts", "List the questions a backup waits for");
  prompts->callback([&options] { options.exitCode = RunControlRequest(options, "prompts", true); });

  auto id = std::make_shared<std::string>();
  auto button = std::make_shared<std::string>();
  CLI::App* answer = ctl->add_subcommand("answer", "Answer a question a backup waits for");
  answer->add_option("ID", *id, "The prompt's id (see ctl prompts)")->required();
  answer->add_option("BUTTON", *button, "ok, cancel, yes or no")->required();
  answer->callback([&options, id, button] {
    options.exitCode = RunControlRequest(options, "answer " + *id + " " + *button, true);
  });
}

}  // namespace ombrel::cli
