/*
 * Connects backup jobs to the service around them: it starts them from the schedule or a console
 * request, passes their questions to the console and winds them down at a stop.
 * ServiceJobs::Prepare hands the console its callbacks, and Attach later builds the job factory
 * and gives it to the scheduler. Jobs share one lazily built environment. A job that asks a
 * question blocks in PromptBoard until a console request answers it or a stop cancels it, so
 * prompts have to be cancelled before the jobs are waited for.
 */
#include "service/BackupJobs.h"

#include <iostream>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "job/SelfRestore.h"
#include "job/UploadStage.h"
#include "lang/pLang.h"
#include "util/pFunc.h"

namespace ombrel {
namespace {

using json = nlohmann::json;

std::string Dump(const json& value) {
  // Bytes that are not valid UTF-8, possible in names and error texts, are replaced; the default
  // handler would throw and the request would get no answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string IconName(platform::MessageBoxIcon icon) {
  switch (icon) {
    case platform::MessageBoxIcon::kInformation: return "information";
    case platform::MessageBoxIcon::kWarning: return "warning";
    case platform::MessageBoxIcon::kError: return "error";
    case platform::MessageBoxIcon::kQuestion: return "question";
    default: return "";
  }
}

// The names are what a prompt offers and what PromptBoard::Answer matches, so a name added here
// also needs an entry in the table there.
std::vector<std::pair<std::string, platform::MessageBoxResult>> ButtonsOf(
    platform::MessageBoxButtons buttons) {
  using R = platform::MessageBoxResult;
  switch (buttons) {
    case platform::MessageBoxButtons::kOk: return {{"ok", R::kOk}};
    case platform::MessageBoxButtons::kOkCancel: return {{"ok", R::kOk}, {"cancel", R::kCancel}};
    case platform::MessageBoxButtons::kYesNo: return {{"yes", R::kYes}, {"no", R::kNo}};
    case platform::MessageBoxButtons::kYesNoCancel:
      return {{"yes", R::kYes}, {"no", R::kNo}, {"cancel", R::kCancel}};
  }
  return {{"ok", R::kOk}};
}

// std::tm counts years from 1900 and months and weekdays from 0: 5 March 2024 gives tm_year 124,
// tm_mon 2 and tm_mday 5.
std::tm CalendarTime(const platform::DateTime& time) {
  std::tm t{};
  t.tm_year = time.year - 1900;
  t.tm_mon = time.month - 1;
  t.tm_mday = time.day;
  t.tm_hour = time.hour;
  t.tm_min = time.minute;
  t.tm_sec = time.second;
  t.tm_wday = time.Weekday() - 1;
  return t;
}

}  // namespace

void ConsoleJobDisplay::Show(const std::string&, const JobDisplay& display) {
  // The lambda refers to `display` without copying it, so it must have run before Show returns.
  slot_.Apply([&display](TfMang& console) {
    switch (display.kind) {
      case JobDisplay::Kind::kBackup:
        console.BackupDisplay(display.tip, display.statusText);
        break;
      case JobDisplay::Kind::kUpload:
        console.UploadDisplay(display.tip, display.statusText);
        break;
      case JobDisplay::Kind::kRun:
        console.RunDisplay(" - ");
        break;
      case JobDisplay::Kind::kPause:
        console.PauseDisplay(" - ");
        break;
    }
    console.SetProgress(display.progress);
  });
}

// Blocks the calling job thread until Answer or CancelAll fills in the result. A thread that is
// needed to deliver the answer must not call this, or the wait would not end.
platform::MessageBoxResult PromptBoard::Show(const std::string& text, const std::string& caption,
                                             platform::MessageBoxIcon icon,
                                             platform::MessageBoxButtons buttons) {
  std::unique_lock lock(mutex_);
  // Once a stop has begun no new prompt opens, as its job would hold up the stop. A Yes/No box has
  // no Cancel button, so it gets No.
  if (cancelling_) {
    return buttons == platform::MessageBoxButtons::kYesNo ? platform::MessageBoxResult::kNo
                                                          : platform::MessageBoxResult::kCancel;
  }
  const std::uint64_t id = nextId_++;
  Open& open = open_[id];
  open.prompt.id = std::to_string(id);
  open.prompt.caption = caption;
  open.prompt.text = text;
  open.prompt.icon = IconName(icon);
  for (const auto& [name, result] : ButtonsOf(buttons)) open.prompt.buttons.push_back(name);
  // Waiting releases the mutex, which lets the console list and answer prompts meanwhile. The
  // condition is shared by all waiting prompts, so a wake-up counts only if this id has its
  // answer; the entry is looked up anew each time.
  answered_.wait(lock, [&] { return open_.at(id).answer.has_value(); });
  platform::MessageBoxResult answer = *open_.at(id).answer;
  // The asking thread removes its own entry. Between the answer and this point the entry is still
  // in the map, which is why the other methods skip prompts that have an answer.
  open_.erase(id);
  return answer;
}

std::vector<ConsolePrompt> PromptBoard::OpenPrompts() const {
  std::lock_guard lock(mutex_);
  std::vector<ConsolePrompt> prompts;
  for (const auto& [id, open] : open_) {
    if (!open.answer) prompts.push_back(open.prompt);
  }
  return prompts;
}

void PromptBoard::CancelAll() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that Show takes, so a prompt is either already in the map and
  // cancelled below or sees the flag and never opens.
  cancelling_ = true;
  for (auto& [key, open] : open_) {
    // An answer the user gave just before the stop is kept.
    if (open.answer) continue;
    const auto& buttons = open.prompt.buttons;
    const bool hasCancel = std::find(buttons.begin(), buttons.end(), "cancel") != buttons.end();
    const bool hasNo = std::find(buttons.begin(), buttons.end(), "no") != buttons.end();
    // The most cautious button the box really has: Yes/No/Cancel gives Cancel, Yes/No gives No,
    // and a box with OK alone gives OK.
    open.answer = hasCancel ? platform::MessageBoxResult::kCancel
                  : hasNo   ? platform::MessageBoxResult::kNo
                            : platform::MessageBoxResult::kOk;
  }
  answered_.notify_all();
}

// The first answer wins. False means that the id is unknown, the prompt has been answered already,
// or the box has no such button; in the last case the prompt stays open.
bool PromptBoard::Answer(const std::string& id, const std::string& answer) {
  std::lock_guard lock(mutex_);
  for (auto& [key, open] : open_) {
    if (open.prompt.id != id || open.answer) continue;
    // The box's buttons, by their names; OK, Cancel, Yes and No are all the kinds there are.
    static const std::pair<const char*, platform::MessageBoxResult> kNames[] = {
        {"ok", platform::MessageBoxResult::kOk},
        {"cancel", platform::MessageBoxResult::kCancel},
        {"yes", platform::MessageBoxResult::kYes},
        {"no", platform::MessageBoxResult::kNo}};
    // The box's own buttons are checked before the table of names, so "yes" to an OK/Cancel box is
    // refused although it is a known name.
    for (const auto& button : open.prompt.buttons) {
      if (button != answer) continue;
      for (const auto& [name, result] : kNames) {
        if (button == name) open.answer = result;
      }
      // Several jobs may be waiting on this one condition; waking a single thread could pick one
      // whose prompt is still open and leave the right one asleep.
      answered_.notify_all();
      return true;
    }
    return false;
  }
  return false;
}

// The callbacks hold a plain pointer to this board, so the board must outlive whoever keeps the
// source.
ConsolePromptSource PromptBoard::Source() {
  ConsolePromptSource source;
  source.OpenPrompts = [this] { return OpenPrompts(); };
  source.Answer = [this](const std::string& id, const std::string& answer) {
    return Answer(id, answer);
  };
  return source;
}

BackupJobFactory::BackupJobFactory(Parts parts) : parts_(std::move(parts)) {}

// Built on first use and then shared, under the lock so that two threads cannot build it twice. If
// the file system cannot be made this throws with nothing cached, and the next call tries again.
std::shared_ptr<const JobEnvironment> BackupJobFactory::Environment() {
  std::lock_guard lock(mutex_);
  if (environment_) return environment_;
  std::string tempFolder = parts_.tempFolder ? parts_.tempFolder() : GetTempFolder();
  if (tempFolder.empty() || tempFolder.back() != '/') tempFolder += '/';
  // The file system gets the folder without the final "/", the jobs get it with one: "/tmp/ombrel"
  // is passed here as it is and stored in the environment as "/tmp/ombrel/".
  auto made = platform::NewFileSystem(
      {.programFolder = parts_.programFolder, .tempFolder = tempFolder.substr(0, tempFolder.size() - 1)});
  if (!made.ok()) throw std::runtime_error("cannot use the file system: " + made.status().message());
  fileSystem_ = std::move(made.value());

  auto environment = std::make_shared<JobEnvironment>();
  environment->mainLoop = parts_.mainLoop;
  environment->eventLog = parts_.eventLog;
  // A plain pointer to the object this factory owns: the factory must live as long as jobs use the
  // environment.
  environment->fileSystem = fileSystem_.get();
  environment->messageBoxes = parts_.prompts;
  if (parts_.console) environment->console = std::make_shared<ConsoleJobDisplay>(*parts_.console);
  if (ScheduleList* schedule = parts_.schedule) {
    environment->updateScheduleRecord = [schedule](const TaskIdentity& task, std::uint8_t state) {
      schedule->UpdateScheduleRecord(task, state);
    };
  }
  environment->programFolder = parts_.programFolder;
  environment->tempFolder = tempFolder;
  environment->passwordKeys = parts_.passwordKeys;
  environment->uploadStage = parts_.uploadStage;
  if (!environment->uploadStage) environment->uploadStage = [](TBackupThd& job) { RunUploadStage(job); };
  environment->remoteStore = [](TBackupThd& job) { return FtpArchiveStore(job); };
  environment->onStarted = parts_.onStarted;
  environment->onEnded = parts_.onEnded;
  environment->prepareSelfRestore = parts_.prepareSelfRestore;
  if (!environment->prepareSelfRestore) environment->prepareSelfRestore = PrepareSelfRestore;
  environment_ = environment;
  return environment_;
}

// Only a task that is already running is dealt with here, as a warning in the event log or
// silently without one. Other exceptions go on to the caller.
void BackupJobFactory::CreateJob(const std::string& taskName,
                                 const platform::DateTime& startTime) {
  try {
    TBackupThd::Create(Environment(), taskName, CalendarTime(startTime));
  } catch (const TaskRunningError& e) {
    // Not an error of the pass: the run that goes on is this task's backup.
    if (!parts_.eventLog) return;
    auto texts = CurrentTexts();
    platform::EventEntry entry;
    entry.source = Environment()->eventSource;
    entry.type = platform::EventType::kWarning;
    entry.category = kCategoryJob;
    entry.eventId = texts->LangSevrIdBase + kEventBackupRunning;
    entry.text = texts->ServiceLog + " - " + FormatText(texts->BackupRunning, taskName);
    (void)parts_.eventLog->Write(std::move(entry));
  }
}

// Settles interrupted archive commits and reports each line as a warning, or on stderr when there
// is no event log. Standard exceptions end here, so a failed recovery does not stop the caller.
void BackupJobFactory::RecoverDestinations() {
  try {
    std::shared_ptr<const JobEnvironment> env = Environment();
    for (const std::string& line : RecoverArchiveFolders(*env->fileSystem, env->programFolder, env->tempFolder)) {
      if (!parts_.eventLog) {
        std::cerr << line << std::endl;
        continue;
      }
      auto texts = CurrentTexts();
      platform::EventEntry entry;
      entry.source = env->eventSource;
      entry.type = platform::EventType::kWarning;
      entry.category = kCategoryJob;
      entry.eventId = texts->LangSevrIdBase + kEventRecovery;
      entry.text = texts->ServiceLog + " - " + line;
      (void)parts_.eventLog->Write(std::move(entry));
    }
  } catch (const std::exception& e) {
    // The jobs settle their own folders again when they run.
    std::cerr << "interrupted archive commits were not settled: " << e.what() << std::endl;
  }
}

// Turns each outcome into a JSON answer. The work runs through the main loop and writes `answer`
// and reads `taskName` by reference, so it must be finished when Call returns.
std::string BackupJobFactory::RunNow(const std::string& taskName) {
  // In the main thread, like the tick.
  json answer;
  auto run = [&] {
    if (!parts_.schedule) throw std::runtime_error("there is no schedule");
    bool found = false;
    std::string name = taskName;
    for (const TTaskRec& record : parts_.schedule->Records()) {
      // Names compare without regard to case, as in the task file; the record's spelling is used.
      if (!SameTaskName(record.TaskName, taskName)) continue;
      found = true;
      name = record.TaskName;
      break;
    }
    // `answer` is set and the lambda simply returns: an unknown task is a normal reply, not an
    // exception.
    if (!found) {
      answer = {{"ok", false},
                {"error", "There is no task " + taskName + " in the schedule (reload after adding it)."}};
      return;
    }
    LoadLanguage(parts_.programFolder);
    try {
      TBackupThd::Create(Environment(), name, CalendarTime(platform::SystemClock().Now()));
    } catch (const TaskRunningError& e) {
      answer = {{"ok", false}, {"error", "The task " + name + " is running already (" +
                                             std::string(e.what()) + ")."}};
      return;
    } catch (const std::exception& e) {
      // A run that cannot start is a failed run, as one of the schedule.
      if (parts_.onStartFailed) parts_.onStartFailed(name, e.what());
      // Rethrown after the failure is recorded, so that the outer handler also gives the error
      // text to the console.
      throw;
    }
    answer = {{"ok", true}, {"message", "A backup of " + name + " has started."}};
  };
  try {
    // A false result means that the loop did not take the work, so `answer` was not filled in and
    // the reply is made here.
    if (!parts_.mainLoop->Call(run)) {
      return Dump({{"ok", false}, {"error", "The service is stopping."}});
    }
  } catch (const std::exception& e) {
    return Dump({{"ok", false}, {"error", e.what()}});
  }
  return Dump(answer);
}

// An empty result means that the request is not one for jobs, which is different from a JSON reply
// with "ok" false.
std::optional<std::string> HandleJobRequest(const std::string& request, BackupJobFactory& jobs,
                                            PromptBoard& prompts) {
  // The rest of the line is the task name, spaces included: "run My Files" starts "My Files".
  if (request.rfind("run ", 0) == 0) return jobs.RunNow(request.substr(4));
  if (request == "prompts") {
    json list = json::array();
    for (const ConsolePrompt& p : prompts.OpenPrompts()) {
      list.push_back({{"id", p.id}, {"caption", p.caption}, {"text", p.text}, {"icon", p.icon},
                      {"buttons", p.buttons}});
    }
    return Dump({{"ok", true}, {"prompts", list}});
  }
  if (request.rfind("answer ", 0) == 0) {
    // "answer 7 yes" gives id "7" and button "yes". A missing word stays empty, matches nothing
    // and leads to the error reply.
    std::istringstream words(request.substr(7));
    std::string id, button;
    words >> id >> button;
    if (prompts.Answer(id, button)) return Dump({{"ok", true}});
    return Dump({{"ok", false},
                 {"error", "No open prompt " + id + " has a button \"" + button + "\"."}});
  }
  return std::nullopt;
}

ServiceJobs::ServiceJobs(platform::MessageLoop& mainLoop, platform::EventLog& log,
                         std::string programFolder, HeaderKeys passwordKeys)
    : mainLoop_(mainLoop),
      log_(log),
      programFolder_(std::move(programFolder)),
      passwordKeys_(passwordKeys) {}

void ServiceJobs::Prepare(TfMivoSvr::Options& options) {
  options.consolePrompts = prompts_.Source();
  options.passwordKeys = passwordKeys_;
  options.jobRequests = [this](const std::string& request) -> std::optional<std::string> {
    // Checked on each request, not when Prepare runs: the factory exists only after Attach, and
    // until then job requests are left unhandled.
    if (!factory_) return std::nullopt;
    return HandleJobRequest(request, *factory_, prompts_);
  };
  // Within the stop time a service manager allows (systemd: 90 s), with room to spare.
  options.stopJobs = [this] { (void)StopJobs(std::chrono::seconds(60)); };
}

// The order matters. Prompts are cancelled along with the jobs before the wait, since a job
// blocked on a question could not end. Notices stop last, so that runs ending during the wait can
// still send theirs. The result tells whether all jobs ended within `timeout`; the time for
// notices comes on top of it.
bool ServiceJobs::StopJobs(std::chrono::milliseconds timeout) {
  if (operations_) operations_->SetStopping(true);
  prompts_.CancelAll();
  TBackupThd::CancelAll();
  const bool ended = TBackupThd::WaitUntilNoJobs(timeout);
  // The notices of the runs that ended go out before the service does, within their own bound.
  // Those still not out by then are logged as not sent.
  if (operations_) operations_->Notices().Stop(notifySettings_.timeout + std::chrono::seconds(1));
  return ended;
}

// Ties the jobs to the scheduler and the module. The callbacks set here keep references to the
// module and to the operations object, so both must stay in place while the scheduler or a job can
// call them.
void ServiceJobs::Attach(ServiceScheduler& scheduler, TfMivoSvr& module) {
  BackupJobFactory::Parts parts;
  parts.mainLoop = &mainLoop_;
  parts.eventLog = &log_;
  parts.schedule = &scheduler.List();
  parts.console = &module.Console();
  parts.prompts = &prompts_;
  parts.programFolder = programFolder_;
  // Passed as a function so that the folder is read when the environment is first built, not at
  // this moment.
  parts.tempFolder = [&module] { return module.Folders().TempFolder; };
  parts.passwordKeys = passwordKeys_;
  operations_ = std::make_unique<ServiceOperations>(log_, scheduler.State(), programFolder_, notifySettings_);
  ServiceOperations* operations = operations_.get();
  parts.onStarted = [operations](const TBackupThd& job) { operations->JobStarted(job); };
  parts.onEnded = [operations](const TBackupThd& job) { operations->JobEnded(job); };
  parts.onStartFailed = [operations](const std::string& taskName, const std::string& error) {
    operations->StartFailed(taskName, error);
  };
  // The metrics file is written after Watch, so it shows the state that this pass has just
  // updated.
  scheduler.OnWatch = [operations, &module](platform::UnixTime now, const std::vector<TTaskRec>& records) {
    operations->Watch(now, records);
    module.WriteMetricsTextfile();
  };
  operations->OnStateChanged = [&module] { module.WriteMetricsTextfile(); };
  // Covers starts that fail in the scheduler; parts.onStartFailed above covers those requested
  // through RunNow.
  scheduler.OnStartFailed = [operations](const std::string& taskName, const std::string& error) {
    operations->StartFailed(taskName, error);
  };
  auto factory = std::make_unique<BackupJobFactory>(std::move(parts));
  // Taken before the move: the scheduler becomes the owner, and `factory_` is only a borrowed
  // pointer, valid as long as the scheduler keeps this factory.
  factory_ = factory.get();
  scheduler.SetJobFactory(std::move(factory));
}

}  // namespace ombrel
