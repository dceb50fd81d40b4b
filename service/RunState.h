// What the service remembers of its tasks between starts, in a file of its own in the program
// folder (MivoSvr.state, JSON, mode 0600, written whole or not at all): when it was last running,
// the last due time the schedule acted on for each task, the runs that were missed or caught up,
// and the facts of each task's last runs (for status, metrics and the stale-backup watchdog).
// Nothing here is read from or written to the task file.
//
// A file that cannot be read as this state (bad JSON, wrong types, from a newer build) counts as
// empty: Load says why, and the next save replaces it.
//
// Thread-safety: every member may be called from any thread (the tick and job ends in the main
// thread, status and metrics in the control and console threads).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Status.h"
#include "tasks/TaskIdentity.h"

namespace ombrel {

inline constexpr const char* kRunStateFileName = "MivoSvr.state";

// Event numbers of the service's operations entries, after LangSevrIdBase (category 3, as jobs).
inline constexpr int kEventRunCaughtUp = 12;   // information: a missed due time runs late
inline constexpr int kEventRunMissed = 13;     // warning: a due time passed and is not made up
inline constexpr int kEventNotifyFailed = 14;  // warning: a notification did not go out
inline constexpr int kEventBackupStale = 15;   // warning: no complete run for StaleHours

// The facts of one task.
struct TaskRunState {
  std::string taskName;  // as the schedule spells it
  // The task's id (tasks/TaskIdentity.h), once known: the facts follow it when the task is renamed.
  std::string taskId;
  // The last due time the schedule started the task for (0: none). A due time at or before it
  // never starts the task again, so a clock set back repeats nothing.
  platform::UnixTime lastDue = 0;
  // Due times that passed while the service was not running and were not made up.
  std::uint64_t missed = 0;
  platform::UnixTime lastMissed = 0;
  // Due times that were made up later: after a start, or seconds the tick did not see.
  std::uint64_t caughtUp = 0;
  platform::UnixTime lastCaughtUpDue = 0;  // the due time that was made up
  platform::UnixTime lastCaughtUpAt = 0;   // when its run started
  // A due time whose run the schedule started and that has not ended as a run does (0: none):
  // the run was cut short by a stop, or the service ended during it. The next start makes it up
  // (CatchUp) or counts it as missed.
  platform::UnixTime runningDue = 0;

  // The last run that ended.
  platform::UnixTime lastStart = 0;
  platform::UnixTime lastEnd = 0;
  int lastOutcome = -1;  // 0 complete, 1 cancelled, 2 failed; -1 no run yet
  std::string lastArchive;
  std::string lastError;
  // The last complete run.
  platform::UnixTime lastComplete = 0;  // when it ended
  double lastCompleteSeconds = 0;       // how long it took
  std::int64_t lastArchiveBytes = 0;    // all its volumes
  std::int64_t lastArchiveFiles = 0;
  // Runs by outcome (complete, cancelled, failed) since the state was made.
  std::array<std::uint64_t, 3> runs{};
  // When the state first knew the task (the watchdog counts from here before a first complete
  // run), and when the watchdog last told about it (0: not since the last complete run).
  platform::UnixTime firstSeen = 0;
  platform::UnixTime staleNotified = 0;
};

// The end of one run, as a job reports it.
struct RunReport {
  std::string taskName;
  std::string taskId;  // empty: the task has none
  int outcome = 0;  // 0 complete, 1 cancelled, 2 failed
  platform::UnixTime start = 0;
  platform::UnixTime end = 0;
  double seconds = 0;
  std::string archive;
  std::string error;
  std::int64_t archiveBytes = 0;
  std::int64_t archiveFiles = 0;
  // Cancelled because the service stopped: its due time stays to be made up (runningDue).
  bool cutShort = false;
};

class RunState {
 public:
  // An empty state that saves to `path` (empty: never saves).
  explicit RunState(std::string path = {});

  // Reads the file; a missing file gives an empty state and no message, a bad one an empty state
  // and the reason (the caller logs it as a warning).
  std::string Load();
  // Writes the file atomically, under the state's lock (the file's name + ".lock"); first takes
  // in the runs that `MivoSvr run` recorded in the file since (RecordRunInFile). An error when
  // it cannot.
  platform::Status Save();
  // A run outside the service (`MivoSvr run` in a terminal): recorded in the file at `path`
  // under its lock, and kept there for a running service to take in at its next save.
  static platform::Status RecordRunInFile(const std::string& path, const RunReport& report);
  const std::string& Path() const { return path_; }
  // REQUIRES: before any other call but the constructor's.
  void SetPath(std::string path) { path_ = std::move(path); }

  // The last second the service was running (0: not known, no state yet).
  platform::UnixTime LastAlive() const;
  void SetLastAlive(platform::UnixTime instant);

  // A copy of one task's facts (names compare without regard to case); nothing when unknown.
  std::optional<TaskRunState> Task(const std::string& taskName) const;
  std::vector<TaskRunState> Tasks() const;
  // Changes one task's facts (made when unknown, with firstSeen = `now`).
  template <typename Change>
  void Update(const std::string& taskName, platform::UnixTime now, Change change) {
    std::lock_guard lock(mutex_);
    change(Entry(taskName, now));
  }
  // Makes every task of `names` known, from `now` on.
  void Know(const std::vector<std::string>& names, platform::UnixTime now);
  // The same for the tasks of the task file with their ids. The facts of a task whose id is known
  // under another name (it was renamed) move to its name now (replacing what that name had);
  // facts under a task's name with no id, or with an id no task of the file holds, become its own.
  void Know(const std::vector<TaskIdentity>& tasks, platform::UnixTime now);

  void RecordRun(const RunReport& report);

 private:
  TaskRunState& Entry(const std::string& taskName, platform::UnixTime now);
  // The entry of the task with id `taskId` whatever its name, else Entry(taskName) made its own.
  TaskRunState& EntryOf(const std::string& taskName, const std::string& taskId, platform::UnixTime now);

  void RecordRunLocked(const RunReport& report);

  std::string path_;
  mutable std::mutex mutex_;
  platform::UnixTime lastAlive_ = 0;
  std::map<std::string, TaskRunState> tasks_;  // by the name in lower case
  // The number of the last run of the file's "external" list that this state holds.
  std::uint64_t externalSeen_ = 0;
};

// The JSON of the tasks' facts for status and the console: an object by task name.
std::string RunStateJson(const std::vector<TaskRunState>& tasks);

// A task name as UTF-8 for JSON, metrics and the console: a name that is not valid UTF-8 was
// written in Latin-1 (a task file from an older Windows machine), and each byte is that character.
std::string TaskNameText(const std::string& name);

}  // namespace ombrel
