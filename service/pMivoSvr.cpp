/*
 * Takes the backup service through its life: the start prepares folders, texts, schedule, console
 * and metrics, the execute loop handles the service thread's messages, and stop or shutdown takes
 * things down again. Two timers drive the work: the main thread's leads through timServTimer to
 * the scheduler's Tick, the service thread's to its Watch, so a pause halts the schedule but not
 * the watchdog. EnableTick is the one switch for the first timer and also resets the count of
 * skipped seconds' starting point. Control requests and the status report answer in JSON.
 */
#include "service/pMivoSvr.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "job/SelfRestore.h"
#include "lang/pLang.h"
#include "service/Metrics.h"
#include "util/pFunc.h"
#include "platform/PathText.h"

namespace ombrel {

using platform::EventType;
using nlohmann::json;

// The fixed display name holds until the language texts are loaded; ServiceStart and
// ServiceBeforeInstall then replace it.
TfMivoSvr::TfMivoSvr(Options options, Scheduler& scheduler)
    : platform::ServiceModule(kServiceName), options_(std::move(options)), scheduler_(scheduler) {
  SetDisplayName(kServiceDisplayName);
}

// Defined here because the header only declares MetricsServer, and destroying its unique_ptr needs
// the full type.
TfMivoSvr::~TfMivoSvr() = default;

// Switching off forgets the last tick's second, so that a pause of a minute is not counted as
// skipped seconds at the next tick. Switching on resets nothing and may be repeated, as
// ServiceStart and ServiceExecute do.
void TfMivoSvr::EnableTick(bool enabled) {
  if (!enabled) {
    lastTickSecond_ = -1;
    scheduler_.TickStopped();
  }
  MainThread().EnableTimer(enabled);
}

// The event number is the language's base plus the offset: a base of 100 would make a pause 103.
void TfMivoSvr::LogServiceEntry(const std::string& text, EventType type, int offset) {
  auto texts = CurrentTexts();
  LogMessage(texts->ServiceLog + "-" + text, type, kCategoryService, texts->LangSevrIdBase + offset);
}

// The file is written before the load, so a first run finds one. The program folder is set here
// too, because an installation gets here without ServiceStart.
void TfMivoSvr::SetFoldersAndLanguage() {
  folders_.ProgramFolder = options_.programFolder;
  folders_.LanguageFilePath = LanguageFilePathIn(folders_.ProgramFolder);
  WriteLanguageFileIfMissing(folders_.LanguageFilePath);
  LoadLanguage(folders_.ProgramFolder);
}

platform::Registry TfMivoSvr::OpenRegistry() const {
  return platform::Registry(options_.programFolder + std::string(platform::kRegistryFileName));
}

// An exception before started is set leaves it as the caller had it. The language has to be loaded
// before the first log entry, which takes its text and number from it.
void TfMivoSvr::ServiceStart(bool& started) {
  folders_.ProgramFolder = options_.programFolder;
  folders_.TempFolder = GetTempFolder();

  folders_.TemplateFolder = folders_.ProgramFolder + kTemplateFolderName + "/";
  std::error_code ec;
  const std::filesystem::path templateFolder = platform::PathFromUtf8(folders_.TemplateFolder);
  if (!std::filesystem::is_directory(templateFolder, ec)) {
    // One level only: a missing program folder is an error, not something to make.
    if (!std::filesystem::create_directory(templateFolder, ec) && ec) {
      // create_directory also returns false, without an error, when the folder already exists by
      // then; only a real error ends the start.
      throw std::runtime_error("Cannot create the template folder " + folders_.TemplateFolder +
                               ": " + ec.message());
    }
  }
  WriteRestoreTemplateIfMissing(folders_.TemplateFolder);

  SetFoldersAndLanguage();

  auto texts = CurrentTexts();
  if (options_.setTitle) options_.setTitle(texts->ServiceName);
  SetDisplayName(texts->ServiceName);

  LogServiceEntry(texts->ServiceStart, EventType::kInformation, kEventStart);
  started = true;

  // The tick stays off until StartUpPass is through, so that no tick meets a half-prepared
  // schedule or runs ahead of the start-up jobs.
  EnableTick(false);
  MainThread().SetTimer([this] { timServTimer(); });
  scheduler_.Attach(folders_, console_);
  scheduler_.LoadSchedule();

  console_.Create();
  AllowConsoleClose = false;

  console_.Apply([](TfMang& c) {
    c.RunDisplay(" - ");
    c.Hide();
    c.SetPauseControls(false, true);
  });
  StartConsoleView();
  StartMetrics();

  scheduler_.StartUpPass();
  EnableTick(true);
  // The watchdog and the metrics file go on while the schedule is paused.
  ServiceThread().SetTimer([this] { scheduler_.Watch(); });
  ServiceThread().EnableTimer(true);
}

// Pause, continue and control requests are handled in this thread, so a slow handler holds up the
// Watch timer as well.
void TfMivoSvr::ServiceExecute() {
  EnableTick(true);
  while (!Terminated()) ServiceThread().ProcessMessages(true);
  EnableTick(false);
}

// Only the tick goes off: running jobs are not cancelled, and the service thread's timer keeps
// calling Watch.
void TfMivoSvr::ServicePause(bool& paused) {
  paused = true;
  LogServiceEntry(CurrentTexts()->ServicePause, EventType::kWarning, kEventPause);
  EnableTick(false);
  console_.Apply([](TfMang& c) {
    c.PauseDisplay("-");
    c.SetPauseControls(true, false);
  });
}

void TfMivoSvr::ServiceContinue(bool& continued) {
  continued = true;
  LogServiceEntry(CurrentTexts()->ServiceContinue, EventType::kWarning, kEventContinue);
  EnableTick(true);
  console_.Apply([](TfMang& c) {
    c.RunDisplay("-");
    c.SetPauseControls(false, false);
  });
}

// Both timers go off before the jobs are cancelled, and the console outlasts the jobs. The
// schedule is cleared last, after the final metrics have been written.
void TfMivoSvr::ServiceStop(bool& stopped) {
  stopped = true;
  LogServiceEntry(CurrentTexts()->ServiceStop, EventType::kInformation, kEventStop);
  EnableTick(false);
  ServiceThread().EnableTimer(false);
  // A stopped service leaves no half-written archive: its jobs end as cancelled runs do.
  if (options_.stopJobs) options_.stopJobs();
  AllowConsoleClose = true;
  StopConsoleView();
  console_.Destroy();
  // The textfile outlives the service: it says that the service is down.
  WriteMetricsTextfile(false);
  scheduler_.ClearSchedule();
}

// Reports the stopped state itself, as the last step, once the jobs have ended and the textfile
// says that the service is down.
void TfMivoSvr::ServiceShutdown() {
  LogServiceEntry(CurrentTexts()->ServiceShutdown, EventType::kWarning, kEventShutdown);
  ServiceThread().EnableTimer(false);
  if (options_.stopJobs) options_.stopJobs();
  AllowConsoleClose = true;
  StopConsoleView();
  console_.Destroy();
  WriteMetricsTextfile(false);
  ReportStatus(platform::ServiceState::kStopped);
}

void TfMivoSvr::ServiceBeforeInstall() {
  SetFoldersAndLanguage();
  SetDisplayName(CurrentTexts()->ServiceName);

  // A key that cannot be opened or written skips the rest without a message.
  platform::Registry registry = OpenRegistry();
  const std::string application(platform::kEventLogApplicationKey);
  // The source is registered only under an application key that already exists. Installing again
  // keeps the source key and writes its values anew.
  if (!registry.KeyExists(application)) return;
  const std::string source = application + "\\" + kEventSourceKeyName;
  if (!registry.KeyExists(source) && !registry.CreateKey(source).ok()) return;
  if (!registry.KeyExists(source)) return;
  if (!registry.WriteString(source, "EventMessageFile", options_.executablePath).ok()) return;
  (void)registry.WriteInteger(source, "TypesSupported", 255);
}

void TfMivoSvr::ServiceAfterUninstall() {
  platform::Registry registry = OpenRegistry();
  const std::string application(platform::kEventLogApplicationKey);
  if (!registry.KeyExists(application)) return;
  const std::string source = application + "\\" + kEventSourceKeyName;
  if (registry.KeyExists(source)) (void)registry.DeleteKey(source);
}

// Seconds between two ticks count as skipped: after 100, a tick at 104 adds 3. The first tick
// after a switch-off finds -1 and adds nothing, nor does a second tick within one second or a
// clock set back.
void TfMivoSvr::timServTimer() {
  std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Read and replaced in one atomic step, because EnableTick writes -1 from another thread.
  std::int64_t last = lastTickSecond_.exchange(second);
  if (last >= 0 && second > last + 1) skipped_ += static_cast<std::uint64_t>(second - last - 1);
  ++ticks_;
  scheduler_.Tick();
}

// Puts the tick back as it was, also when the load throws, so a paused service stays paused after
// a reload.
void TfMivoSvr::Reload() {
  bool wasEnabled = MainThread().TimerEnabled();
  EnableTick(false);
  // A pass that began before the tick went off finishes first; the flag clears however it ends.
  while (scheduler_.ScheduleBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  try {
    scheduler_.LoadSchedule();
  } catch (...) {
    EnableTick(wasEnabled);
    throw;
  }
  EnableTick(wasEnabled);
}

// Job requests are offered first; one they do not answer goes on to the names below, and an
// unknown one to the base class.
std::string TfMivoSvr::ServiceRequest(const std::string& request) {
  if (options_.jobRequests) {
    if (auto answer = options_.jobRequests(request)) return *answer;
  }
  if (request == "console-url") {
    // Runs in the service thread, which also ends the console: it is there for the whole call.
    if (!consoleServer_) return json{{"ok", false}, {"error", "the console is off or could not start"}}.dump();
    return json{{"ok", true}, {"entry", consoleServer_->OneTimeAddress()}}.dump();
  }
  if (request != "reload") return ServiceModule::ServiceRequest(request);
  try {
    Reload();
  } catch (const std::exception& e) {
    // As an error escaping a handler of the program: an error entry under the program's name.
    platform::EventEntry entry;
    // The file name without its folder: "/opt/mivo/MivoSvr" gives "MivoSvr".
    entry.source = platform::Utf8FromPath(platform::PathFromUtf8(options_.executablePath).filename());
    entry.type = EventType::kError;
    entry.text = e.what();
    (void)Log().Write(std::move(entry));
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the
    // caller would get no answer.
    return json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false,
                                                         json::error_handler_t::replace);
  }
  return json{{"ok", true},
              {"state", platform::ServiceStateName(State())},
              {"message", "The schedules were read again from the task file."}}
      .dump();
}

std::string TfMivoSvr::StatusDetail() {
  json detail;
  detail["scheduler"] = {{"tickEnabled", MainThread().TimerEnabled()},
                         {"ticks", TickCount()},
                         {"skipped", SkippedSeconds()},
                         {"busy", scheduler_.ScheduleBusy()},
                         {"problem", scheduler_.ScheduleProblem()}};
  if (auto state = console_.Snapshot()) {
    detail["console"] = {{"trayIcon", state->trayIcon},
                         {"tip", state->tip},
                         {"statusPicture", state->imgStatus.pictureIndex},
                         {"statusText", state->statusText},
                         {"progress", state->progress},
                         {"btnPauseEnabled", state->btnPauseEnabled},
                         {"btnContinueEnabled", state->btnContinueEnabled},
                         {"mPauseEnabled", state->mPauseEnabled},
                         {"mContinueEnabled", state->mContinueEnabled},
                         {"mPauseChecked", state->mPauseChecked},
                         {"visible", state->visible}};
  } else {
    detail["console"] = nullptr;
  }
  // Parsed without exceptions: text that is not JSON gives an empty list here, and an empty object
  // for the runs, so the rest of the status still gets out.
  json records = json::parse(scheduler_.RecordsJson(), nullptr, false);
  detail["tasks"] = records.is_discarded() ? json::array() : records;
  json runs = json::parse(scheduler_.RunsJson(), nullptr, false);
  detail["runs"] = runs.is_object() ? runs : json::object();
  // The folders are set by the start; the state's store orders them before it.
  auto state = State();
  // During the start another thread may still be writing these plain strings, so the report then
  // goes out without them.
  if (state == platform::ServiceState::kStartPending || state == platform::ServiceState::kStopped) {
    return detail.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  detail["folders"] = {{"ProgramFolder", folders_.ProgramFolder},
                       {"TempFolder", folders_.TempFolder},
                       {"TemplateFolder", folders_.TemplateFolder},
                       {"LanguageFilePath", folders_.LanguageFilePath}};
  return detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ombrel
