// The event log on Windows: each entry goes to the system's event log under its source (a
// registered event source), and as a JSON line to the program folder's file, which `MivoSvr
// events` reads on every system.
#include <map>
#include <mutex>

#include "platform/EventLog.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

WORD ReportType(EventType type) {
  switch (type) {
    case EventType::kInformation: return EVENTLOG_INFORMATION_TYPE;
    case EventType::kWarning: return EVENTLOG_WARNING_TYPE;
    case EventType::kError: return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class WindowsEventLog final : public EventLog {
 public:
  WindowsEventLog(std::string folder, bool useSystemLog)
      : path_(std::move(folder) + std::string(kEventLogFileName)), useSystemLog_(useSystemLog) {}
  ~WindowsEventLog() override {
    for (auto& [name, source] : sources_) ::DeregisterEventSource(source);
  }

  Status Write(EventEntry entry) override {
    if (entry.time == std::chrono::system_clock::time_point{}) entry.time = std::chrono::system_clock::now();
    const std::string line = EncodeEventEntry(entry) + "\n";
    std::lock_guard lock(mutex_);
    if (useSystemLog_) Report(entry);
    // The log names tasks, archives and failures: the system's and the administrators' only (a
    // log kept from before gets that access list at the first entry of this run).
    windows::PrivateSecurity security;
    windows::Handle file(::CreateFileW(windows::WidePath(path_).c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.get(),
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return windows::Win32Status("open " + path_);
    if (!protected_ && ::GetLastError() == ERROR_ALREADY_EXISTS) (void)windows::ProtectFile(path_);
    protected_ = true;
    // FILE_APPEND_DATA puts the whole line at the end in one write.
    DWORD written = 0;
    if (!::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
      return windows::Win32Status("write " + path_);
    }
    return Status::Ok();
  }

 private:
  // The entry in the system's log; a source that cannot be had leaves the file as the record.
  void Report(const EventEntry& entry) {
    auto found = sources_.find(entry.source);
    if (found == sources_.end()) {
      HANDLE source = ::RegisterEventSourceW(nullptr, windows::Widen(entry.source).c_str());
      if (source == nullptr) return;
      found = sources_.emplace(entry.source, source).first;
    }
    const std::wstring text = windows::Widen(entry.text);
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(found->second, ReportType(entry.type), static_cast<WORD>(entry.category),
                   static_cast<DWORD>(entry.eventId), nullptr, 1, 0, strings, nullptr);
  }

  std::string path_;
  bool protected_ = false;  // the file's access list was set in this run
  bool useSystemLog_;
  std::mutex mutex_;
  std::map<std::string, HANDLE> sources_;
};

}  // namespace

std::unique_ptr<EventLog> NewFileEventLog(std::string folder, bool useSystemLog) {
  return std::make_unique<WindowsEventLog>(std::move(folder), useSystemLog);
}

}  // namespace ombrel::platform
