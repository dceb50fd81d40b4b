/*
 * Reads the ids that tasks carry in their sections, fills in the ones that are absent, and
 * compares tasks by them. TaskIdentities is the base: the lookups and AssignTaskIds go through it,
 * so they share one view of which ids count. AssignTaskIds first looks at the file as loaded and
 * goes on to an update only when an id is wanted, working the list out again from the text the
 * update hands it. Ids and names are compared in lower case.
 */
#include "tasks/TaskIdentity.h"

#include <algorithm>
#include <random>
#include <set>

#include "tasks/pStru.h"

namespace ombrel {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of other letters in a name stay as they
// are and differ by case.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsTaskId(std::string_view text) {
  return text.size() >= 8 && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string NewTaskId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string id;
  while (id.size() < 32) {
    std::uint32_t bits = device();
    // Takes four bits at a time from the low end, eight digits from each draw, so four draws fill
    // the 32.
    for (int i = 0; i < 8 && id.size() < 32; ++i, bits >>= 4) id += kHex[bits & 15];
  }
  return id;
}

std::vector<TaskIdentity> TaskIdentities(const ini::ProfileFile& file) {
  std::vector<TaskIdentity> tasks;
  std::set<std::string> seen;
  for (const std::string& name : file.SectionNames()) {
    TaskIdentity who{name, Lower(file.ReadString(name, kTaskIdKey, ""))};
    // The validity test must come first: it keeps empty and malformed texts out of `seen`. When
    // two sections hold the same id, the insert fails for the later one and that one loses it.
    if (!IsTaskId(who.id) || !seen.insert(who.id).second) who.id.clear();
    tasks.push_back(std::move(who));
  }
  return tasks;
}

std::optional<TaskIdentity> FindTaskIdentity(const ini::ProfileFile& file, std::string_view name) {
  const std::string wanted = Lower(name);
  for (TaskIdentity& who : TaskIdentities(file)) {
    if (Lower(who.name) == wanted) return std::move(who);
  }
  return std::nullopt;
}

std::optional<std::string> FindTaskSection(const ini::ProfileFile& file, const TaskIdentity& who) {
  // A task with an id is looked up by the id alone, with no fall back to its name, so another
  // section that has since taken the old name is not mistaken for it.
  if (who.id.empty()) return file.SectionName(who.name);
  for (const TaskIdentity& task : TaskIdentities(file)) {
    if (task.id == who.id) return task.name;
  }
  return std::nullopt;
}

platform::StatusOr<TaskIdAssignment> AssignTaskIds(const std::string& taskFilePath,
                                                    std::optional<std::string_view> only,
                                                    const std::function<std::string(const std::string& name)>& known) {
  auto missing = [&](const std::vector<TaskIdentity>& tasks) {
    std::vector<std::string> names;
    for (const TaskIdentity& who : tasks) {
      if (who.id.empty() && (!only || Lower(who.name) == Lower(*only))) names.push_back(who.name);
    }
    return names;
  };
  TaskIdAssignment result;
  // Most loads find every id in place: then the file is only read.
  result.tasks = TaskIdentities(ini::ProfileFile::Load(taskFilePath));
  if (missing(result.tasks).empty()) return result;
  platform::Status written = platform::UpdateProfileText(
      taskFilePath,
      [&](const std::string& text) -> platform::StatusOr<std::string> {
        // Both lists are rebuilt from `text`, since the file may have changed after the load
        // above; edits and result then describe the same content.
        result.assigned.clear();
        result.tasks = TaskIdentities(ini::ProfileFile::Parse(text));
        std::string out = text;
        std::set<std::string> taken;
        for (const TaskIdentity& task : result.tasks) taken.insert(task.id);
        for (const std::string& name : missing(result.tasks)) {
          std::string id = known ? Lower(known(name)) : std::string();
          // `taken` grows with each id given out, so two sections for which `known` names the same
          // id do not both get it; the second receives a new one.
          if (!IsTaskId(id) || taken.count(id) != 0) id = NewTaskId();
          taken.insert(id);
          TaskIdentity who{name, id};
          // Each edit is applied to the outcome of the one before, so `out` gathers all the new
          // keys.
          auto edited = ini::EditProfileText(out, name, kTaskIdKey, who.id);
          if (!edited.ok()) return edited.status();
          out = std::move(*edited);
          result.assigned.push_back(std::move(who));
        }
        // The list was read before the edits, so the new ids are copied into it here for the
        // caller.
        for (TaskIdentity& task : result.tasks) {
          for (const TaskIdentity& made : result.assigned) {
            if (made.name == task.name) task.id = made.id;
          }
        }
        return out;
      },
      [](const std::string& text) { return TaskTextHoldsSecret(text); });
  if (!written.ok()) return written;
  return result;
}

std::string TaskIdentityKey(const TaskIdentity& who) {
  // The prefixes keep the two kinds apart: a task without id that is named like another task's id
  // still gets a different key.
  return who.id.empty() ? "name:" + Lower(who.name) : "id:" + who.id;
}

bool SameTask(const TaskIdentity& a, const TaskIdentity& b) { return TaskIdentityKey(a) == TaskIdentityKey(b); }

}  // namespace ombrel
