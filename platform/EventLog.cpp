// The event log's portable part: type names and the JSON line of an entry.
#include "platform/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace ombrel::platform {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kInformation: return "information";
    case EventType::kWarning: return "warning";
    case EventType::kError: return "error";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "information";
}

// Compares with EventTypeName's own output, so the two directions cannot drift apart. The match is
// exact, case included, and a new type must be added to this list to be readable.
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
  UnixTime seconds = ms / 1000;
  // Rounds down for times before 1970: -1 ms belongs to second -1 with 999 ms, which the shift by
  // 1000 in the milliseconds argument below matches.
  if (ms % 1000 < 0) --seconds;
  const DateTime local = LocalZone().Local(seconds);
  char buffer[64];
  // The offset is looked up at the same instant as the local time, so the two agree on either side
  // of a daylight-saving change.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.year, local.month, local.day,
                local.hour, local.minute, local.second, static_cast<int>(((ms % 1000) + 1000) % 1000),
                FormatUtcOffset(LocalZone().UtcOffset(seconds)).c_str());
  return buffer;
}

std::optional<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and does not count as a field, hence 6 for seven
  // pointers.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6) {
    return std::nullopt;
  }
  const auto local = MakeDateTime(year, month, day, hour, minute, second);
  if (!local) return std::nullopt;
  const char* rest = text.c_str() + used;
  int millis = 0;
  if (*rest == '.') {
    millis = std::atoi(rest + 1);
    rest += 4;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    // Read as one decimal number and then split: "0130" becomes 130, so 1 hour and 30 minutes,
    // 5400 seconds.
    int hhmm = std::atoi(rest + 1);
    offset = (hhmm / 100) * 3600L + (hhmm % 100) * 60L;
    if (*rest == '-') offset = -offset;
  }
  // The fields are local time, so an offset east of UTC is taken away: 12:00 at +0100 is 11:00
  // UTC. Without an offset they count as UTC.
  const UnixTime utc = SecondsSinceEpoch(*local) - offset;
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(utc)) + std::chrono::milliseconds(millis);
}

}  // namespace

// ordered_json writes the fields in the order they are set here. The dump has no indentation and
// escapes line breaks within texts, so an entry stays on one line.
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
    // A repeated name keeps its first place but takes the last value, since an object holds each
    // name once.
    for (const auto& [name, value] : entry.details) details[name] = value;
    j["details"] = std::move(details);
  }
  // Texts are bytes as they stand: invalid UTF-8 is replaced rather than failing the entry.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EventEntry> DecodeEventEntry(std::string_view line) {
  // With exceptions off, malformed JSON gives a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // at() throws when a field is missing and get() when it has the wrong kind; both end in the
  // catch below, so a half-filled entry is not returned.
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
      // This json type sorts its keys, so details come back in name order, not in the order
      // written. Values that are not strings are passed over without refusing the entry.
      for (const auto& [name, value] : details->items()) {
        if (value.is_string()) entry.details.emplace_back(name, value.get<std::string>());
      }
    }
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace ombrel::platform
