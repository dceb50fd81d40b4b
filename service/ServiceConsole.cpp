// The service module's console view: the web console's commands and server, made by the service
// start and ended by the stop and shutdown handlers (unit pMivoSvr).
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "lang/pLang.h"
#include "service/Metrics.h"
#include "service/pMivoSvr.h"
#include "platform/PathText.h"

namespace ombrel {

// Packs what the web pages need from the service into callbacks. Most of them capture this and ask
// the service again at each call, so a page sees the current temp folder and schedule rather than
// those at start; it also means the host must not be called after the service object is gone.
FrontEndHost TfMivoSvr::FrontEndHostOf() {
  FrontEndHost host;
  host.programFolder = folders_.ProgramFolder;
  host.tempFolder = [this] { return folders_.TempFolder; };
  host.passwordKeys = options_.passwordKeys;
  host.scheduleJson = [this] { return scheduler_.RecordsJson(); };
  // Without an OpenPrompts callback the list is empty; otherwise only the text of each prompt is
  // passed on.
  host.openPrompts = [this] {
    std::vector<std::string> texts;
    if (options_.consolePrompts.OpenPrompts) {
      for (const ConsolePrompt& p : options_.consolePrompts.OpenPrompts()) texts.push_back(p.text);
    }
    return texts;
  };
  // The task name goes straight after "run ", so a task Docs becomes the request "run Docs". A
  // missing jobRequests and one that gives no answer return the same JSON error, so the caller
  // gets JSON text in both cases.
  host.runTask = [this](const std::string& task) {
    if (!options_.jobRequests) return std::string(R"({"ok":false,"error":"no backup jobs in this service"})");
    auto answer = options_.jobRequests("run " + task);
    return answer ? *answer : std::string(R"({"ok":false,"error":"no backup jobs in this service"})");
  };
  host.reload = [this] { return ServiceRequest("reload"); };
  return host;
}

// Builds in order of dependence: the commands, then the pages, then the server that uses both. The
// commands are made outside the try block, so they exist even when the setting is "off" or the
// server does not start.
void TfMivoSvr::StartConsoleView() {
  ConsoleHost host;
  host.SchedulerEnabled = [this] { return MainThread().TimerEnabled(); };
  host.EnableScheduler = [this](bool enabled) { EnableTick(enabled); };
  host.Reload = [this] {
    // The same reload as `MivoSvr ctl reload`, which also logs a failure.
    auto answer = nlohmann::json::parse(ServiceRequest("reload"), nullptr, false);
    // The parse is told not to throw, so text that is not JSON arrives here as a discarded value,
    // fails is_object and is reported as a plain "reload failed".
    if (!answer.is_object() || !answer.value("ok", false)) {
      throw std::runtime_error(answer.is_object() ? answer.value("error", "reload failed")
                                                  : "reload failed");
    }
  };
  host.LogMessage = [this](const std::string& text, platform::EventType type, int category,
                           int eventId) { LogMessage(text, type, category, eventId); };
  consoleCommands_ = std::make_unique<ConsoleCommands>(console_, std::move(host),
                                                       folders_.ProgramFolder,
                                                       options_.executablePath);
  try {
    // An empty setting means the default endpoint here, unlike the metrics setting, where empty
    // means no port.
    auto endpoint = ParseConsoleSetting(options_.consoleSetting.empty()
                                            ? std::string(kDefaultConsoleSetting)
                                            : options_.consoleSetting);
    if (!endpoint) return;  // "off"
    ConsoleServerOptions serverOptions;
    serverOptions.programFolder = folders_.ProgramFolder;
    serverOptions.endpoint = *endpoint;
    serverOptions.postToServiceThread = [this](std::function<void()> work) {
      return ServiceThread().Post(std::move(work));
    };
    serverOptions.prompts = options_.consolePrompts;
    serverOptions.runsJson = [this] { return scheduler_.RunsJson(); };
    serverOptions.metricsText = [this] { return MetricsText(); };
    frontEndPages_ = std::make_unique<FrontEndPages>(FrontEndHostOf());
    serverOptions.pages = FrontEndPages::Pages();
    // The callback holds a bare pointer into frontEndPages_, so the pages must be in place before
    // this line and must outlive the server.
    serverOptions.api = [pages = frontEndPages_.get()](const ConsoleApiRequest& request,
                                                       const ConsoleServiceCall& call) {
      return pages->Handle(request, call);
    };
    consoleServer_ = ConsoleServer::Start(std::move(serverOptions), console_, *consoleCommands_);
  } catch (const std::exception& e) {
    // The service does its work without a console (a bad setting, or a port in use, also by
    // another console); the reason goes to the log as an error, and to the terminal.
    platform::EventEntry entry;
    entry.source = platform::Utf8FromPath(platform::PathFromUtf8(options_.executablePath).filename());
    entry.type = platform::EventType::kError;
    entry.text = std::string("No web console: ") + e.what();
    // Printed before the log write, because the entry is moved away there.
    std::cerr << entry.text << "\n";
    (void)Log().Write(std::move(entry));
  }
}

// Also ends the metrics server that StartMetrics made. The commands go last, as the console server
// was given a reference to them. Parts that were never started are null, and resetting them does
// nothing.
void TfMivoSvr::StopConsoleView() {
  metricsServer_.reset();
  // The server first: no request reaches the pages once they are gone.
  consoleServer_.reset();
  frontEndPages_.reset();
  consoleCommands_.reset();
}

// Rendered afresh at each call from the scheduler's two JSON texts. Neither parse throws; bad text
// reaches PrometheusText as a discarded value.
std::string TfMivoSvr::MetricsText() {
  const auto records = nlohmann::json::parse(scheduler_.RecordsJson(), nullptr, false);
  const auto runs = nlohmann::json::parse(scheduler_.RunsJson(), nullptr, false);
  return PrometheusText(records, runs, std::string(platform::ServiceStateName(State())), MainThread().TimerEnabled());
}

void TfMivoSvr::WriteMetricsTextfile(bool up) {
  if (options_.metricsTextfile.empty()) return;
  // Held over rendering and writing, so that of two callers the later one cannot be overwritten
  // with the earlier one's older text. It also guards metricsFileFailed_.
  std::lock_guard lock(metricsFileMutex_);
  std::string text;
  if (up) {
    text = MetricsText();
  } else {
    // The last text of a stopping service: the state is given as "stopped" and the timer as off,
    // without asking State() or the main thread.
    const auto records = nlohmann::json::parse(scheduler_.RecordsJson(), nullptr, false);
    const auto runs = nlohmann::json::parse(scheduler_.RunsJson(), nullptr, false);
    text = PrometheusText(records, runs, "stopped", false, false);
  }
  platform::Status written = WriteMetricsFile(options_.metricsTextfile, text);
  if (written.ok()) {
    // Rearms the warning: of the results fail, fail, success, fail, the first and the fourth are
    // logged.
    metricsFileFailed_ = false;
    return;
  }
  if (metricsFileFailed_) return;  // once until it works again
  metricsFileFailed_ = true;
  platform::EventEntry entry;
  entry.source = kServiceName;
  entry.type = platform::EventType::kWarning;
  entry.category = kCategoryService;
  entry.eventId = CurrentTexts()->LangSevrIdBase;
  entry.text = "The metrics file cannot be written: " + written.message();
  (void)Log().Write(std::move(entry));
}

void TfMivoSvr::StartMetrics() {
  if (options_.metricsSetting.empty()) return;
  try {
    auto endpoint = ParseConsoleSetting(options_.metricsSetting, "metrics");
    if (!endpoint) return;  // "off"
    // The server is assigned only once its constructor has succeeded; if that throws,
    // metricsServer_ keeps what it had and the handler below logs the reason.
    metricsServer_ = std::make_unique<MetricsServer>(*endpoint, [this] { return MetricsText(); });
  } catch (const std::exception& e) {
    // As a console that cannot listen: the service does its work without it.
    platform::EventEntry entry;
    entry.source = platform::Utf8FromPath(platform::PathFromUtf8(options_.executablePath).filename());
    entry.type = platform::EventType::kError;
    entry.text = std::string("No metrics port: ") + e.what();
    std::cerr << entry.text << "\n";
    (void)Log().Write(std::move(entry));
  }
}

}  // namespace ombrel
