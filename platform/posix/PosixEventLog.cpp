#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/EventLog.h"

namespace ombrel::platform {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kInformation: return "information";
    case EventType::kWarning: return "warning";
    case EventType::kError: return "error";
  }
  return "information";
}

std::optional<EventType> EventTypeFromName(std::string_view name) {
  for (EventType t : {EventType::kInformation, EventType::kWarning, EventType::kError}) {
    if (EventTypeName(t) == name) return t;
  }
  return std::nullopt;
}

namespace {

// Local time with its offset, to the millisecond: 2026-12-15T12:00:00.123+0100.
std::string FormatTime(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  if (ms % 1000 < 0) --seconds;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &local);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03d%s", static_cast<int>(((ms % 1000) + 1000) % 1000),
                zone);
  return buffer;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  std::tm local{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &local);
  if (rest == nullptr) return std::nullopt;
  int millis = 0;
  if (*rest == '.') {
    millis = std::atoi(rest + 1);
    rest += 4;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hhmm = std::atoi(rest + 1);
    offset = (hhmm / 100) * 3600L + (hhmm % 100) * 60L;
    if (*rest == '-') offset = -offset;
  }
  std::time_t utc = timegm(&local) - offset;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::milliseconds(millis);
}

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::kInformation: return LOG_INFO;
    case EventType::kWarning: return LOG_WARNING;
    case EventType::kError: return LOG_ERR;
  }
  return LOG_INFO;
}

class FileEventLog final : public EventLog {
 public:
  FileEventLog(std::string folder, bool useSyslog)
      : path_(std::move(folder) + std::string(kEventLogFileName)), useSyslog_(useSyslog) {}

  Status Write(EventEntry entry) override {
    if (entry.time == std::chrono::system_clock::time_point{}) {
      entry.time = std::chrono::system_clock::now();
    }
    std::string line = EncodeEventEntry(entry) + "\n";
    std::lock_guard lock(mutex_);
    if (useSyslog_) {
      // openlog keeps the pointer: the ident lives in ident_ until the next openlog.
      ident_ = entry.source;
      openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
      syslog(SyslogPriority(entry.type), "%s", entry.text.c_str());
      closelog();
    }
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return ErrnoStatus("open " + path_, errno);
    // O_APPEND puts the whole line at the end in one write.
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return ErrnoStatus("write " + path_, err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) return ErrnoStatus("close " + path_, errno);
    return Status::Ok();
  }

 private:
  std::string path_;
  bool useSyslog_;
  std::mutex mutex_;
  std::string ident_;
};

}  // namespace

std::string EncodeEventEntry(const EventEntry& entry) {
  nlohmann::ordered_json j;
  j["time"] = FormatTime(entry.time);
  j["source"] = entry.source;
  j["type"] = EventTypeName(entry.type);
  j["category"] = entry.category;
  j["event"] = entry.eventId;
  j["text"] = entry.text;
  if (!entry.details.empty()) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    for (const auto& [name, value] : entry.details) details[name] = value;
    j["details"] = std::move(details);
  }
  // Texts are bytes as they stand: invalid UTF-8 is replaced rather than failing the entry.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EventEntry> DecodeEventEntry(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    EventEntry entry;
    auto time = ParseTime(j.at("time").get<std::string>());
    auto type = EventTypeFromName(j.at("type").get<std::string>());
    if (!time || !type) return std::nullopt;
    entry.time = *time;
    entry.type = *type;
    entry.source = j.at("source").get<std::string>();
    entry.category = j.at("category").get<int>();
    entry.eventId = j.at("event").get<int>();
    entry.text = j.at("text").get<std::string>();
    if (auto details = j.find("details"); details != j.end() && details->is_object()) {
      for (const auto& [name, value] : details->items()) {
        if (value.is_string()) entry.details.emplace_back(name, value.get<std::string>());
      }
    }
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::unique_ptr<EventLog> NewFileEventLog(std::string folder, bool useSyslog) {
  return std::make_unique<FileEventLog>(std::move(folder), useSyslog);
}

}  // namespace ombrel::platform
