// The manager's view of the event log (EventLog.jsonl in the program folder): the runs of the
// tasks, from the entries that end backup jobs, and the log itself, filtered.
//
// Functions only; each reads the file afresh (its last kReadLimit bytes, so a log of years costs no
// more than a recent one). Safe from any thread: entries are appended whole, and a line still
// being written is left for the next read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLog.h"
#include "tasks/TaskIdentity.h"

namespace ombrel {

inline constexpr std::uint64_t kEventLogReadLimit = std::uint64_t{16} << 20;

struct RunRecord {
  std::string task;     // as the run's entry names it (the name the task had then)
  std::string taskId;   // the task's id; for a run logged before the task had one, the id it got
                        // next under that name (empty when none is known)
  std::string start;    // local "yyyy-mm-dd hh:nn:ss", as the job started
  std::string end;      // local time of the end entry
  std::string outcome;  // "complete", "cancelled" or "failed"
  std::string archive;  // complete runs: the archive's path (the remote one for FTP tasks)
  std::uint64_t size = 0;
  int volumes = 0;
  std::string error;  // failed runs: why
  int leftOut = 0;    // complete runs: what was left out or changed while it was read
};

// The runs of `task` (names compare without regard to case; empty: every task), newest first,
// at most `limit`.
std::vector<RunRecord> ReadRunHistory(const std::string& programFolder, std::string_view task,
                                      std::size_t limit);
// The runs of the task `who`, whatever it was called when they ran: those logged with its id, and
// those logged before it had one under the name it had when it got it (the entry that logs the id
// names the task). For a task without id, the runs of its name. Newest first, at most `limit`.
std::vector<RunRecord> ReadRunHistory(const std::string& programFolder, const TaskIdentity& who,
                                      std::size_t limit);

struct EventFilter {
  std::string type;  // "information", "warning", "error" or empty for all
  std::string task;  // entries naming this task (in their details or their text); empty: all
  std::string taskId;  // with `task`: also the entries that carry this task id
  std::string text;  // entries whose text holds this (without regard to case); empty: all
  std::size_t limit = 500;
};

// The entries that pass `filter`, newest first.
std::vector<platform::EventEntry> ReadEvents(const std::string& programFolder, const EventFilter& filter);

// "yyyy-mm-dd hh:nn:ss" in local time.
std::string LocalTimeText(std::chrono::system_clock::time_point time);

}  // namespace ombrel
