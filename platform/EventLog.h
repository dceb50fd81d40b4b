// The event log: one entry per event the service reports (start, pause, the end of a backup, ...).
// The Linux backend appends each entry as one line of JSON to EventLog.jsonl in the program folder
// and sends it to syslog under the entry's source name.
//
// Thread-safety: Write may be called from any thread; entries are appended whole.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

enum class EventType { kInformation, kWarning, kError };

// "information", "warning", "error".
std::string_view EventTypeName(EventType type);
std::optional<EventType> EventTypeFromName(std::string_view name);

struct EventEntry {
  std::chrono::system_clock::time_point time;
  std::string source;  // the event source, e.g. "fMivoSvr"
  EventType type = EventType::kInformation;
  int category = 0;
  int eventId = 0;
  std::string text;
  // Facts for programs that read the log (the end of a backup names its task, start, archive,
  // size and failure), as name and value; stored as the object "details" when there are any.
  std::vector<std::pair<std::string, std::string>> details;
  // The value of detail `name`, or empty.
  std::string Detail(std::string_view name) const {
    for (const auto& [key, value] : details) {
      if (key == name) return value;
    }
    return {};
  }
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Appends one entry. The time is set by the log when it is the epoch.
  virtual Status Write(EventEntry entry) = 0;
};

// The file name of the log in the program folder.
inline constexpr std::string_view kEventLogFileName = "EventLog.jsonl";

// The log of the program folder `folder` (ending in "/"): EventLog.jsonl and syslog.
std::unique_ptr<EventLog> NewFileEventLog(std::string folder, bool useSyslog = true);

// One line of the log as written by the file log; the entry encoded as a JSON object.
std::string EncodeEventEntry(const EventEntry& entry);
// The entry of one line, or nothing when the line is not an entry.
std::optional<EventEntry> DecodeEventEntry(std::string_view line);

}  // namespace ombrel::platform
