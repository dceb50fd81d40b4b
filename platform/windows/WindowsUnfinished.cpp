// The parts of the Windows backend that are not built yet: each says so with a clear error (or,
// where a call cannot fail, does nothing that could be mistaken for success). They are the
// service control manager host, the named-pipe control channel and the registry.
#include <iostream>

#include "platform/ControlChannel.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "platform/StopSignals.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

Status NotYet(std::string_view what) {
  return Status::Error(std::string(what) + " is not part of the Windows build yet");
}

}  // namespace

// Control channel: a named pipe open to the service's account and administrators, later.
void BlockStopSignals() {}

StatusOr<std::unique_ptr<ControlServer>> StartControlServer(const std::string&, ControlServer::RequestHandler,
                                                            ControlServer::SignalHandler) {
  return NotYet("the control channel (a named pipe)");
}

StatusOr<std::string> SendControlRequest(const std::string&, const std::string&, int, bool* refused) {
  if (refused != nullptr) *refused = false;
  return NotYet("the control channel (a named pipe)");
}

std::unique_ptr<StopSignalWatch> WatchStopSignals(std::function<void(int)>) { return nullptr; }

// Registry: the real one, later; until then nothing is found and nothing can be written.
bool Registry::KeyExists(std::string_view) const { return false; }
Status Registry::CreateKey(std::string_view) { return NotYet("the registry"); }
Status Registry::WriteString(std::string_view, std::string_view, std::string_view) { return NotYet("the registry"); }
Status Registry::WriteInteger(std::string_view, std::string_view, std::uint32_t) { return NotYet("the registry"); }
Status Registry::DeleteKey(std::string_view) { return NotYet("the registry"); }
std::optional<std::string> Registry::ReadString(std::string_view, std::string_view) const { return std::nullopt; }
std::optional<std::uint32_t> Registry::ReadInteger(std::string_view, std::string_view) const { return std::nullopt; }

// Service host: the service control manager's dispatcher, later.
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

void ServiceApplication::Message(const std::string& text, bool error) {
  if (options_.silent) return;
  (error ? std::cerr : std::cout) << text << std::endl;
}

std::string ServiceApplication::Control(ServiceModule&, const std::string&) {
  return R"({"ok":false,"error":"the service control manager host is not part of the Windows build yet"})";
}

int ServiceApplication::Run(ServiceModule&) {
  Message("Running as a Windows service (through the service control manager) is not part of this build yet", true);
  return 1;
}

std::string ServiceApplication::UnitFileText(const ServiceModule&, const ServiceApplicationOptions&) { return {}; }

int ServiceApplication::Install(ServiceModule&) {
  Message("Installing the Windows service is not part of this build yet", true);
  return 1;
}

int ServiceApplication::Uninstall(ServiceModule&) {
  Message("Uninstalling the Windows service is not part of this build yet", true);
  return 1;
}

}  // namespace ombrel::platform
