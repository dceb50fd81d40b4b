/*
 * Gives a service module its default handlers and the state it shares with the framework. Attach
 * has to come before ServiceExecute and LogMessage, which use the loop and log pointers it stores.
 * The execute loop then sleeps in ProcessMessages until Terminate ends it.
 */
#include <stdexcept>

#include "platform/ServiceHost.h"

namespace ombrel::platform {

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped: return "stopped";
    case ServiceState::kStartPending: return "start pending";
    case ServiceState::kStopPending: return "stop pending";
    case ServiceState::kRunning: return "running";
    case ServiceState::kContinuePending: return "continue pending";
    case ServiceState::kPausePending: return "pause pending";
    case ServiceState::kPaused: return "paused";
  }
  // Reached only by a value outside the enumerators.
  return "stopped";
}

void ServiceModule::ServiceExecute() {
  while (!Terminated()) ServiceThread().ProcessMessages(true);
}

std::string ServiceModule::ServiceRequest(const std::string& request) {
  throw std::invalid_argument("unknown request: " + request);
}

// Returns a copy made under the lock, since another thread may rename the service meanwhile.
std::string ServiceModule::DisplayName() const {
  std::lock_guard lock(nameMutex_);
  return displayName_;
}

void ServiceModule::SetDisplayName(std::string name) {
  std::lock_guard lock(nameMutex_);
  displayName_ = std::move(name);
}

void ServiceModule::Attach(MessageLoop& mainThread, MessageLoop& serviceThread, EventLog& log) {
  mainThread_ = &mainThread;
  serviceThread_ = &serviceThread;
  log_ = &log;
}

void ServiceModule::LogMessage(const std::string& text, EventType type, int category, int eventId) {
  EventEntry entry;
  entry.source = name_;
  entry.type = type;
  entry.category = category;
  entry.eventId = eventId;
  entry.text = text;
  // The log is the last resort for reporting: a failure to write it has nowhere to go.
  (void)log_->Write(std::move(entry));
}

void ServiceModule::Terminate() {
  terminated_.store(true);
  // The flag is set first, then empty work wakes a loop blocked in ProcessMessages(true), which
  // would otherwise not test Terminated again until other work arrived.
  if (serviceThread_ != nullptr) serviceThread_->Post([] {});
}

}  // namespace ombrel::platform
