#include "frontend/RunHistory.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>

#include "platform/Clock.h"
#include "platform/PathText.h"

namespace ombrel {

namespace {

constexpr int kCategoryJobEnd = 3;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The complete entries of the log's last kEventLogReadLimit bytes, oldest first.
std::vector<platform::EventEntry> ReadTail(const std::string& programFolder) {
  std::vector<platform::EventEntry> entries;
  std::ifstream in(platform::PathFromUtf8(programFolder + std::string(platform::kEventLogFileName)), std::ios::binary);
  if (!in) return entries;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  std::streamoff from = size > static_cast<std::streamoff>(kEventLogReadLimit)
                            ? size - static_cast<std::streamoff>(kEventLogReadLimit)
                            : 0;
  in.seekg(from);
  std::string line;
  if (from > 0) std::getline(in, line);  // part of a line
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    if (auto entry = platform::DecodeEventEntry(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point time) {
  std::tm local = platform::LocalTm(std::chrono::system_clock::to_time_t(time));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

namespace {

// Every run of the log, newest first, each with the id of its task: the id its entry carries, or
// for an entry logged before the task had one, the id of the next entry (later in the log) that
// names the same task with an id.
std::vector<RunRecord> AllRuns(const std::string& programFolder) {
  std::vector<platform::EventEntry> entries = ReadTail(programFolder);
  std::vector<RunRecord> runs;
  std::map<std::string, std::string> laterId;  // by the name in lower case
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const platform::EventEntry& e = *it;
    const std::string name = e.Detail("task");
    if (name.empty()) continue;
    const std::string id = e.Detail("taskId");
    if (!id.empty()) laterId[Lower(name)] = id;
    // Only the entry that ends a run carries the run's details.
    if (e.category != kCategoryJobEnd || e.Detail("start").empty()) continue;
    RunRecord run;
    run.task = name;
    if (!id.empty()) {
      run.taskId = id;
    } else if (auto later = laterId.find(Lower(name)); later != laterId.end()) {
      run.taskId = later->second;
    }
    run.start = e.Detail("start");
    run.end = LocalTimeText(e.time);
    run.outcome = e.type == platform::EventType::kInformation ? "complete"
                  : e.type == platform::EventType::kWarning   ? "cancelled"
                                                              : "failed";
    run.archive = e.Detail("archive");
    run.error = e.Detail("error");
    try {
      if (!e.Detail("size").empty()) run.size = std::stoull(e.Detail("size"));
      if (!e.Detail("volumes").empty()) run.volumes = std::stoi(e.Detail("volumes"));
      if (!e.Detail("leftOut").empty()) run.leftOut = std::stoi(e.Detail("leftOut"));
    } catch (const std::exception&) {
      // A hand-edited entry: the figures stay 0.
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace

std::vector<RunRecord> ReadRunHistory(const std::string& programFolder, std::string_view task,
                                      std::size_t limit) {
  std::vector<RunRecord> runs = AllRuns(programFolder);
  const std::string wanted = Lower(task);
  if (!wanted.empty()) std::erase_if(runs, [&](const RunRecord& run) { return Lower(run.task) != wanted; });
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

std::vector<RunRecord> ReadRunHistory(const std::string& programFolder, const TaskIdentity& who,
                                      std::size_t limit) {
  if (who.id.empty()) return ReadRunHistory(programFolder, who.name, limit);
  std::vector<RunRecord> runs = AllRuns(programFolder);
  const std::string name = Lower(who.name);
  // A run of its name that no id claims is the task's too (the log of its id lies beyond the
  // part of the log that is read, or the task got its id in a way the log does not show).
  std::erase_if(runs, [&](const RunRecord& run) {
    return run.taskId != who.id && !(run.taskId.empty() && Lower(run.task) == name);
  });
  if (runs.size() > limit) runs.resize(limit);
  return runs;
}

std::vector<platform::EventEntry> ReadEvents(const std::string& programFolder, const EventFilter& filter) {
  std::vector<platform::EventEntry> entries = ReadTail(programFolder);
  std::vector<platform::EventEntry> out;
  const std::string task = Lower(filter.task);
  const std::string text = Lower(filter.text);
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < filter.limit; ++it) {
    if (!filter.type.empty() && platform::EventTypeName(it->type) != filter.type) continue;
    const std::string lowerText = Lower(it->text);
    if (!task.empty() && Lower(it->Detail("task")) != task && lowerText.find(task) == std::string::npos &&
        (filter.taskId.empty() || it->Detail("taskId") != filter.taskId))
      continue;
    if (!text.empty() && lowerText.find(text) == std::string::npos) continue;
    out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace ombrel
