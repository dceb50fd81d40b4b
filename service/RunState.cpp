#include "service/RunState.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/ProgramStart.h"

namespace ombrel {
namespace {

using json = nlohmann::json;

constexpr int kStateVersion = 1;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

json TaskJson(const TaskRunState& t) {
  return json{{"taskName", t.taskName},
              {"lastDue", t.lastDue},
              {"missed", t.missed},
              {"lastMissed", t.lastMissed},
              {"caughtUp", t.caughtUp},
              {"lastCaughtUpDue", t.lastCaughtUpDue},
              {"lastCaughtUpAt", t.lastCaughtUpAt},
              {"lastStart", t.lastStart},
              {"lastEnd", t.lastEnd},
              {"lastOutcome", t.lastOutcome},
              {"lastArchive", t.lastArchive},
              {"lastError", t.lastError},
              {"lastComplete", t.lastComplete},
              {"lastCompleteSeconds", t.lastCompleteSeconds},
              {"lastArchiveBytes", t.lastArchiveBytes},
              {"lastArchiveFiles", t.lastArchiveFiles},
              {"runsComplete", t.runs[0]},
              {"runsCancelled", t.runs[1]},
              {"runsFailed", t.runs[2]},
              {"firstSeen", t.firstSeen},
              {"staleNotified", t.staleNotified}};
}

// Throws json::exception when a field has the wrong type.
TaskRunState TaskFromJson(const json& j) {
  TaskRunState t;
  auto get = [&j](const char* key, auto& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  get("taskName", t.taskName);
  get("lastDue", t.lastDue);
  get("missed", t.missed);
  get("lastMissed", t.lastMissed);
  get("caughtUp", t.caughtUp);
  get("lastCaughtUpDue", t.lastCaughtUpDue);
  get("lastCaughtUpAt", t.lastCaughtUpAt);
  get("lastStart", t.lastStart);
  get("lastEnd", t.lastEnd);
  get("lastOutcome", t.lastOutcome);
  get("lastArchive", t.lastArchive);
  get("lastError", t.lastError);
  get("lastComplete", t.lastComplete);
  get("lastCompleteSeconds", t.lastCompleteSeconds);
  get("lastArchiveBytes", t.lastArchiveBytes);
  get("lastArchiveFiles", t.lastArchiveFiles);
  get("runsComplete", t.runs[0]);
  get("runsCancelled", t.runs[1]);
  get("runsFailed", t.runs[2]);
  get("firstSeen", t.firstSeen);
  get("staleNotified", t.staleNotified);
  if (t.lastOutcome < -1 || t.lastOutcome > 2) t.lastOutcome = -1;
  return t;
}

}  // namespace

RunState::RunState(std::string path) : path_(std::move(path)) {}

std::string RunState::Load() {
  std::lock_guard lock(mutex_);
  lastAlive_ = 0;
  tasks_.clear();
  if (path_.empty()) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  const std::string bad = "the service's state file " + path_ + " ";
  if (doc.is_discarded() || !doc.is_object()) return bad + "is not JSON; it is read as empty";
  try {
    if (doc.value("version", 0) != kStateVersion) {
      return bad + "has an unknown version; it is read as empty";
    }
    std::map<std::string, TaskRunState> tasks;
    platform::UnixTime lastAlive = doc.value("lastAlive", platform::UnixTime{0});
    if (doc.contains("tasks")) {
      if (!doc.at("tasks").is_array()) return bad + "holds values of the wrong kind; it is read as empty";
      for (const json& entry : doc.at("tasks")) {
        if (!entry.is_object()) return bad + "holds values of the wrong kind; it is read as empty";
        TaskRunState t = TaskFromJson(entry);
        if (!t.taskName.empty()) tasks[Lower(t.taskName)] = std::move(t);
      }
    }
    lastAlive_ = lastAlive;
    tasks_ = std::move(tasks);
  } catch (const json::exception&) {
    return bad + "holds values of the wrong kind; it is read as empty";
  }
  return {};
}

platform::Status RunState::Save() const {
  if (path_.empty()) return platform::Status::Ok();
  json doc;
  {
    std::lock_guard lock(mutex_);
    doc["version"] = kStateVersion;
    doc["lastAlive"] = lastAlive_;
    json tasks = json::array();
    for (const auto& [key, t] : tasks_) tasks.push_back(TaskJson(t));
    doc["tasks"] = std::move(tasks);
  }
  return platform::WritePrivateFile(path_, doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

platform::UnixTime RunState::LastAlive() const {
  std::lock_guard lock(mutex_);
  return lastAlive_;
}

void RunState::SetLastAlive(platform::UnixTime instant) {
  std::lock_guard lock(mutex_);
  lastAlive_ = instant;
}

std::optional<TaskRunState> RunState::Task(const std::string& taskName) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(Lower(taskName));
  if (found == tasks_.end()) return std::nullopt;
  return found->second;
}

std::vector<TaskRunState> RunState::Tasks() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskRunState> all;
  for (const auto& [key, t] : tasks_) all.push_back(t);
  return all;
}

TaskRunState& RunState::Entry(const std::string& taskName, platform::UnixTime now) {
  auto [it, made] = tasks_.try_emplace(Lower(taskName));
  if (made) it->second.firstSeen = now;
  it->second.taskName = taskName;
  return it->second;
}

void RunState::Know(const std::vector<std::string>& names, platform::UnixTime now) {
  std::lock_guard lock(mutex_);
  for (const std::string& name : names) {
    auto [it, made] = tasks_.try_emplace(Lower(name));
    if (made) {
      it->second.firstSeen = now;
      it->second.taskName = name;
    }
  }
}

void RunState::RecordRun(const RunReport& report) {
  std::lock_guard lock(mutex_);
  TaskRunState& t = Entry(report.taskName, report.end);
  const int outcome = report.outcome < 0 || report.outcome > 2 ? 2 : report.outcome;
  t.lastStart = report.start;
  t.lastEnd = report.end;
  t.lastOutcome = outcome;
  t.lastArchive = report.archive;
  t.lastError = report.error;
  ++t.runs[static_cast<std::size_t>(outcome)];
  if (outcome == 0) {
    t.lastComplete = report.end;
    t.lastCompleteSeconds = report.seconds;
    t.lastArchiveBytes = report.archiveBytes;
    t.lastArchiveFiles = report.archiveFiles;
    t.staleNotified = 0;
  }
}

std::string RunStateJson(const std::vector<TaskRunState>& tasks) {
  json all = json::object();
  for (const TaskRunState& t : tasks) all[t.taskName] = TaskJson(t);
  return all.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ombrel
