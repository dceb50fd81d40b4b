// What a task is apart from its name: the id the service writes into the task's section (the key
// TaskId), so that what the service keeps of a task (the one-job guard and its run lock, the
// archive ledger, the run state, the history and the metrics) stays with it when its section is
// renamed. A task gets its id once, the first time the service loads the schedule or a job of
// the task starts; a copy made by the task page gets a new one. A task whose file cannot be
// written has no id and is known by its name, as before ids existed.
//
// Thread-safety: functions only; any thread (the writes go through the task file's lock).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/Profile.h"
#include "platform/Status.h"

namespace ombrel {

inline constexpr const char* kTaskIdKey = "TaskId";

struct TaskIdentity {
  std::string name;  // as the task file spells it
  std::string id;    // in lower case; empty: the task has none and is known by its name
};

// Whether `text` is a task id: 8 to 64 letters, digits, "-" and "_".
bool IsTaskId(std::string_view text);
// A new id: 32 lower-case hexadecimal digits, random.
std::string NewTaskId();

// Every section of `file` with the id it holds, in file order. An id that is not valid, or that
// an earlier section holds already (a section copied by hand with its key), counts as none.
std::vector<TaskIdentity> TaskIdentities(const ini::ProfileFile& file);
// The identity of the section `name` (any case; the file's spelling); nothing when there is none.
std::optional<TaskIdentity> FindTaskIdentity(const ini::ProfileFile& file, std::string_view name);
// The section of the task `who` in `file` now: the section that holds its id (whatever its name),
// or, for a task without id, the section of its name. Nothing when the task is no longer in the
// file.
std::optional<std::string> FindTaskSection(const ini::ProfileFile& file, const TaskIdentity& who);

// What AssignTaskIds did.
struct TaskIdAssignment {
  std::vector<TaskIdentity> tasks;     // every section of the file, with its id
  std::vector<TaskIdentity> assigned;  // the sections that got an id now
};
// Gives each section of the task file without an id (TaskIdentities) one, in one atomic write
// under the file's lock; with `only`, just that section. The id is the one `known` gives for the
// section's name (the id the service knew the task by, when a file written anew lost the key)
// unless another section holds it, else a new one. Writes nothing when every section has one.
// An error leaves the file as it was (and every task without id is known by its name).
platform::StatusOr<TaskIdAssignment> AssignTaskIds(
    const std::string& taskFilePath, std::optional<std::string_view> only = std::nullopt,
    const std::function<std::string(const std::string& name)>& known = {});

// The key of a task for what is kept of it: "id:ID", or for a task without id "name:" and its
// name in lower case.
std::string TaskIdentityKey(const TaskIdentity& who);
// Whether two identities are the same task: the same id, or both without id and the same name
// (any case).
bool SameTask(const TaskIdentity& a, const TaskIdentity& b);

}  // namespace ombrel
