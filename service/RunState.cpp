/*
 * Keeps the facts of each task's runs in a map under the lower-case task name, and stores them as
 * a JSON file shared between processes. The service loads the file once and then works in memory,
 * while a run outside it goes through RecordRunInFile, which updates the tasks in the file and
 * also appends the run to a numbered list. Save merges the runs of that list that memory has not
 * seen, then writes the whole state back without the list. Load has to come before Save, since
 * facts that are only in the file would otherwise be overwritten. The file lock guards reading and
 * rewriting between processes, the mutex guards the members between threads, and Save takes them
 * in that order.
 */
#include "service/RunState.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include "archive/ShownText.h"
#include "platform/FileLock.h"
#include "platform/PathText.h"
#include "platform/ProgramStart.h"

namespace ombrel {
namespace {

using json = nlohmann::json;

constexpr int kStateVersion = 1;

// Folds A to Z and leaves other bytes alone, whatever the locale: "Daily Docs" and "daily docs"
// share one key, while accented letters of different case do not.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The keys must match those in TaskFromJson. A key changed on one side raises no error there; the
// field just keeps its default when read.
json TaskJson(const TaskRunState& t) {
  return json{{"taskName", t.taskName},
              {"taskId", t.taskId},
              {"lastDue", t.lastDue},
              {"missed", t.missed},
              {"lastMissed", t.lastMissed},
              {"caughtUp", t.caughtUp},
              {"lastCaughtUpDue", t.lastCaughtUpDue},
              {"lastCaughtUpAt", t.lastCaughtUpAt},
              {"runningDue", t.runningDue},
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
  // A missing key leaves the field's default, so a file written before a field existed still
  // loads.
  auto get = [&j](const char* key, auto& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  get("taskName", t.taskName);
  get("taskId", t.taskId);
  get("lastDue", t.lastDue);
  get("missed", t.missed);
  get("lastMissed", t.lastMissed);
  get("caughtUp", t.caughtUp);
  get("lastCaughtUpDue", t.lastCaughtUpDue);
  get("lastCaughtUpAt", t.lastCaughtUpAt);
  get("runningDue", t.runningDue);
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
  // Readers of lastOutcome thus meet 0, 1, 2 or -1; a stored 7 becomes -1.
  if (t.lastOutcome < -1 || t.lastOutcome > 2) t.lastOutcome = -1;
  return t;
}

json ReportJson(std::uint64_t seq, const RunReport& r) {
  return json{{"seq", seq},       {"taskName", r.taskName},         {"taskId", r.taskId}, {"outcome", r.outcome},
              {"start", r.start}, {"end", r.end},                   {"seconds", r.seconds},
              {"archive", r.archive}, {"error", r.error},           {"archiveBytes", r.archiveBytes},
              {"archiveFiles", r.archiveFiles}};
}

// Throws json::exception when a field has the wrong type.
std::pair<std::uint64_t, RunReport> ReportFromJson(const json& j) {
  RunReport r;
  std::uint64_t seq = 0;
  auto get = [&j](const char* key, auto& field) {
    if (j.contains(key)) j.at(key).get_to(field);
  };
  get("seq", seq);
  get("taskName", r.taskName);
  get("taskId", r.taskId);
  get("outcome", r.outcome);
  get("start", r.start);
  get("end", r.end);
  get("seconds", r.seconds);
  get("archive", r.archive);
  get("error", r.error);
  get("archiveBytes", r.archiveBytes);
  get("archiveFiles", r.archiveFiles);
  return {seq, r};
}

// The runs recorded outside the service that a file holds, and the number of the last.
struct External {
  std::uint64_t last = 0;
  std::vector<std::pair<std::uint64_t, RunReport>> runs;
};
// Gives an empty result for a document that is no object, which covers a missing file and text
// that does not parse. One entry with a field of the wrong type discards the whole list and its
// number.
External ExternalOf(const json& doc) {
  External e;
  if (!doc.is_object()) return e;
  try {
    e.last = doc.value("externalSeq", std::uint64_t{0});
    if (doc.contains("external") && doc.at("external").is_array()) {
      for (const json& entry : doc.at("external")) {
        if (entry.is_object()) e.runs.push_back(ReportFromJson(entry));
      }
    }
  } catch (const json::exception&) {
    return External{};
  }
  return e;
}

json ReadDoc(const std::string& path) {
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (!in) return json();
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off: bad text gives a discarded value, which ExternalOf
  // treats as holding no runs.
  return json::parse(text.str(), nullptr, false);
}

// Holds the state's lock for as long as it lives; another holder (the service, a run in a
// terminal) keeps it only for a read and a write, so a short wait is enough.
class StateLock {
 public:
  // Tries 250 times with 20 ms between, so it gives up after about 5 seconds. An error from the
  // lock call ends the wait at once, while an empty result means another holder and is tried
  // again. A constructor returns nothing, so callers must check status() before they touch the
  // file.
  explicit StateLock(const std::string& path) {
    for (int attempt = 0; attempt < 250; ++attempt) {
      auto taken = platform::TryLockFile(path + ".lock");
      if (!taken.ok()) {
        status_ = taken.status();
        return;
      }
      if (*taken) {
        lock_ = std::move(taken.value());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = platform::Status::Error("the state file " + path + " stays locked by another process");
  }
  const platform::Status& status() const { return status_; }

 private:
  platform::Status status_ = platform::Status::Ok();
  std::unique_ptr<platform::FileLock> lock_;
};

}  // namespace

RunState::RunState(std::string path) : path_(std::move(path)) {}

// Returns an empty text when the state was read, when there is no file yet and when no path is
// set; otherwise a message for the log. Members are reset first and filled only after the tasks
// have parsed, so one bad entry leaves an empty state, never half of one.
std::string RunState::Load() {
  std::lock_guard lock(mutex_);
  lastAlive_ = 0;
  tasks_.clear();
  externalSeen_ = 0;
  if (path_.empty()) return {};
  std::ifstream in(platform::PathFromUtf8(path_), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  const std::string bad = "the service's state file " + path_ + " ";
  if (doc.is_discarded() || !doc.is_object()) return bad + "is not JSON; it is read as empty";
  try {
    // A file without a version counts as 0 and is refused like any other unknown one.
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
    // The runs recorded outside the service are in the tasks' facts already.
    externalSeen_ = ExternalOf(doc).last;
  } catch (const json::exception&) {
    return bad + "holds values of the wrong kind; it is read as empty";
  }
  return {};
}

platform::Status RunState::Save() {
  if (path_.empty()) return platform::Status::Ok();
  StateLock locked(path_);
  if (!locked.status().ok()) return locked.status();
  // The list is read under the file lock, which is held until the new file is written; a run added
  // by another process in between would be lost otherwise.
  const External external = ExternalOf(ReadDoc(path_));
  json doc;
  {
    std::lock_guard lock(mutex_);
    // Runs of `MivoSvr run` since this state last looked: taken in once.
    for (const auto& [seq, report] : external.runs) {
      // With externalSeen_ at 5 and runs 5, 6 and 7 in the file, 6 and 7 are recorded and the
      // number becomes 7. The file written below has no list but keeps the 7, so the next outside
      // run is number 8.
      if (seq > externalSeen_) RecordRunLocked(report);
    }
    externalSeen_ = std::max(externalSeen_, external.last);
    doc["version"] = kStateVersion;
    doc["lastAlive"] = lastAlive_;
    json tasks = json::array();
    for (const auto& [key, t] : tasks_) tasks.push_back(TaskJson(t));
    doc["tasks"] = std::move(tasks);
    doc["externalSeq"] = externalSeen_;
  }
  // Written after the mutex is released, so other threads can use the state during the disk write.
  // The `replace` handler puts a substitute character for bytes that are not UTF-8, where the
  // default one would throw.
  return platform::WritePrivateFile(path_, doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

platform::Status RunState::RecordRunInFile(const std::string& path, const RunReport& report) {
  StateLock locked(path);
  if (!locked.status().ok()) return locked.status();
  RunState state(path);
  // A file that does not read starts over, as the service's does.
  (void)state.Load();
  // The run goes into the tasks' facts for a service that loads the file later, and into the list
  // below for one already running, whose next Save would overwrite those facts with its own.
  state.RecordRun(report);
  External external = ExternalOf(ReadDoc(path));
  external.runs.emplace_back(external.last + 1, report);
  // A service that runs takes them in within a minute; more are kept only for one that does not.
  constexpr std::size_t kKept = 100;
  // Drops the oldest runs: of 101, the first goes. Their effect on the tasks' facts stays, and the
  // numbering goes on from external.last.
  if (external.runs.size() > kKept) external.runs.erase(external.runs.begin(), external.runs.end() - kKept);
  json doc;
  doc["version"] = kStateVersion;
  doc["lastAlive"] = state.lastAlive_;
  json tasks = json::array();
  for (const auto& [key, t] : state.tasks_) tasks.push_back(TaskJson(t));
  doc["tasks"] = std::move(tasks);
  doc["externalSeq"] = external.last + 1;
  json runs = json::array();
  for (const auto& [seq, r] : external.runs) runs.push_back(ReportJson(seq, r));
  doc["external"] = std::move(runs);
  return platform::WritePrivateFile(path, doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n");
}

platform::UnixTime RunState::LastAlive() const {
  std::lock_guard lock(mutex_);
  return lastAlive_;
}

void RunState::SetLastAlive(platform::UnixTime instant) {
  std::lock_guard lock(mutex_);
  // Changes memory only; the instant reaches the file with the next Save.
  lastAlive_ = instant;
}

std::optional<TaskRunState> RunState::Task(const std::string& taskName) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(Lower(taskName));
  if (found == tasks_.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock, and changes to it do not reach the state.
  return found->second;
}

std::vector<TaskRunState> RunState::Tasks() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskRunState> all;
  for (const auto& [key, t] : tasks_) all.push_back(t);
  return all;
}

// REQUIRES: mutex_ held. firstSeen is set once, when the entry is made, since the watchdog counts
// from it until a first complete run; the name takes the latest spelling each time.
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

void RunState::Know(const std::vector<TaskIdentity>& tasks, platform::UnixTime now) {
  std::lock_guard lock(mutex_);
  // The facts of each task found by its id, under its name now (two tasks may have swapped
  // names); then every other entry under its own name where no task took it.
  std::map<std::string, TaskRunState> next;
  // Old keys whose facts a task has taken. If A and B swap names, each one's facts are copied from
  // the untouched tasks_ into `next`, so neither overwrites the other.
  std::set<std::string> moved;
  for (const TaskIdentity& who : tasks) {
    // An empty id would match any entry that has none yet.
    if (who.id.empty()) continue;
    for (auto& [key, t] : tasks_) {
      if (t.taskId != who.id || moved.count(key) != 0) continue;
      TaskRunState facts = t;
      facts.taskName = who.name;
      next[Lower(who.name)] = std::move(facts);
      moved.insert(key);
      break;
    }
  }
  for (auto& [key, t] : tasks_) {
    // An entry that no id claimed keeps its place unless a moved task now has its name; in that
    // case its facts are dropped.
    if (moved.count(key) == 0 && next.count(key) == 0) next.emplace(key, std::move(t));
  }
  tasks_ = std::move(next);
  for (const TaskIdentity& who : tasks) {
    auto [it, made] = tasks_.try_emplace(Lower(who.name));
    TaskRunState& t = it->second;
    if (made) {
      t.firstSeen = now;
      t.taskName = who.name;
    }
    // Facts under the name with another id are those of a task no longer in the file (its id is
    // no section's, or they would have moved above): the task of that name now takes them, as
    // when facts went by names alone.
    if (!who.id.empty()) t.taskId = who.id;
  }
}

// REQUIRES: mutex_ held. The id goes first, so a run that began under an old name still lands in
// the renamed task's entry, whose name is left as it is. Failing that, the entry under the name is
// used or made, and takes the id for next time.
TaskRunState& RunState::EntryOf(const std::string& taskName, const std::string& taskId, platform::UnixTime now) {
  if (!taskId.empty()) {
    for (auto& [key, t] : tasks_) {
      if (t.taskId == taskId) return t;
    }
  }
  TaskRunState& t = Entry(taskName, now);
  if (!taskId.empty()) t.taskId = taskId;
  return t;
}

void RunState::RecordRun(const RunReport& report) {
  std::lock_guard lock(mutex_);
  RecordRunLocked(report);
}

void RunState::RecordRunLocked(const RunReport& report) {
  TaskRunState& t = EntryOf(report.taskName, report.taskId, report.end);
  // Anything outside 0 to 2 counts as failed, which also keeps the index into `runs` in range.
  const int outcome = report.outcome < 0 || report.outcome > 2 ? 2 : report.outcome;
  t.lastStart = report.start;
  t.lastEnd = report.end;
  t.lastOutcome = outcome;
  t.lastArchive = report.archive;
  t.lastError = report.error;
  if (!report.cutShort) t.runningDue = 0;
  ++t.runs[static_cast<std::size_t>(outcome)];
  // A cancelled or failed run leaves these facts alone, so the watchdog goes on counting from the
  // last complete one. Clearing the mark lets the next gap be told of afresh.
  if (outcome == 0) {
    t.lastComplete = report.end;
    t.lastCompleteSeconds = report.seconds;
    t.lastArchiveBytes = report.archiveBytes;
    t.lastArchiveFiles = report.archiveFiles;
    t.staleNotified = 0;
  }
}

// Valid UTF-8 passes unchanged. Otherwise each byte from 0x80 up is read as the character of that
// number and written as two bytes: 0xE9 becomes 0xC3 0xA9. Names that differ in such bytes thus
// stay different, which one substitute character would not ensure.
std::string TaskNameText(const std::string& name) {
  if (IsValidUtf8(name)) return name;
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// One object on a single line, keyed by the shown name; an empty list gives {}. If two names give
// the same text, the later task replaces the earlier.
std::string RunStateJson(const std::vector<TaskRunState>& tasks) {
  json all = json::object();
  for (const TaskRunState& t : tasks) {
    json facts = TaskJson(t);
    facts["taskName"] = TaskNameText(t.taskName);
    all[TaskNameText(t.taskName)] = std::move(facts);
  }
  return all.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace ombrel
