// The parts of ServiceApplication that are no operating system's: its title, its messages, and the
// control requests answered alike everywhere (status, and the module's own requests). Each
// backend's host adds running, installing and the state changes.
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/ServiceHost.h"
#include "platform/Status.h"

namespace ombrel::platform {

using nlohmann::json;

ServiceApplication::ServiceApplication(ServiceApplicationOptions options, EventLog& log)
    : options_(std::move(options)), log_(log), mainLoop_(NewMessageLoop()), serviceLoop_(NewMessageLoop()) {}

ServiceApplication::~ServiceApplication() = default;

void ServiceApplication::SetTitle(std::string title) {
  std::lock_guard lock(titleMutex_);
  options_.title = std::move(title);
}

std::string ServiceApplication::Title() const {
  std::lock_guard lock(titleMutex_);
  return options_.title;
}

// Silent mode drops errors as well as results; the caller then has only the exit code to go by.
void ServiceApplication::Message(const std::string& text, bool error) {
  if (options_.silent) return;
  (error ? std::cerr : std::cout) << text << std::endl;
}

std::string ControlErrorAnswer(const std::string& message) {
  // The replace handler turns invalid UTF-8, say from a file name in an error text, into U+FFFD;
  // the default handler would throw here instead.
  return json{{"ok", false}, {"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ServiceApplication::StatusAnswer(ServiceModule& module, long processId) {
  json answer{{"ok", true},
              {"service", module.Name()},
              {"displayName", module.DisplayName()},
              {"title", Title()},
              {"state", ServiceStateName(module.State())},
              {"pid", processId}};
  std::string detail = module.StatusDetail();
  if (!detail.empty()) {
    // Parsed without exceptions: a detail that is not valid JSON is left out and the rest of the
    // status is still answered.
    json parsed = json::parse(detail, nullptr, false);
    if (!parsed.is_discarded()) answer["detail"] = parsed;
  }
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `existed` only picks the wording: removing a service that was not there also gives 0, and only
// an exception from the module's clean-up gives 1.
int ServiceApplication::FinishUninstall(ServiceModule& module, bool existed) {
  try {
    module.ServiceAfterUninstall();
  } catch (const std::exception& e) {
    Message(std::string("Uninstall failed: ") + e.what(), true);
    return 1;
  }
  Message(existed ? "The service " + module.Name() + " was uninstalled"
                  : "The service " + module.Name() + " was not installed",
          false);
  return 0;
}

std::string ServiceApplication::ModuleRequest(ServiceModule& module, const std::string& request) {
  std::string answer;
  try {
    // Call returns once the work has run in the service thread, so capturing locals by reference
    // holds; when it gives false the work never runs and `answer` stays unused.
    if (!serviceLoop_->Call([&] { answer = module.ServiceRequest(request); })) {
      return ControlErrorAnswer("the service has stopped");
    }
  } catch (...) {
    // Call rethrows here what the module threw in the service thread, so an unknown request "foo"
    // is answered with "ok" false and the error "unknown request: foo".
    return ControlErrorAnswer(MessageOf(std::current_exception()));
  }
  return answer;
}

}  // namespace ombrel::platform
