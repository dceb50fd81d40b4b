// What the task pages know of the task file: every key the editor offers, with its form, group
// and documented default; reading a task for the editor; checking every value before anything is
// written; the writes themselves through the profile layer under the task file's lock (only the
// keys that change, never the keys the service writes); new, copy, rename and delete of sections,
// every other byte of the file kept; and the schedule put in words.
//
// Functions only; each opens the file afresh. Safe from any thread: the task file's lock
// serialises the writes with the service's own (a run's record written meanwhile is kept).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/WebTexts.h"
#include "platform/Status.h"
#include "tasks/Crypt.h"

namespace ombrel {

enum class TaskFieldKind {
  kText,      // any text of one line
  kBool,      // "0" or "1"
  kNumber,    // a whole number from low to high
  kTime,      // a time of day
  kMonthDays, // 31 characters "0"/"1"
  kWeekDays,  // 7 characters "0"/"1"
  kPassword,  // a stored password (FTPPwrd, ProPwrd), never shown
  kSecret,    // a text kept as it stands but never shown (Shift, NotifyURL)
};

struct TaskField {
  std::string_view key;
  std::string_view group;  // "what", "when", "where", "how", "naming", "after"
  TaskFieldKind kind;
  std::string_view defaultValue;  // as the file holds it
  int low = 0;
  int high = 0;
};

// Every key the editor offers, in the order it shows them (sources apart: PathCount and PathN).
const std::vector<TaskField>& TaskFields();
const TaskField* FindTaskField(std::string_view key);

// A task as the editor holds it: the value of every field as text (passwords and the secret
// only as "set" or empty), and the sources.
struct TaskValues {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> sources;
};

// How the page asks for a password field to change.
struct SecretChange {
  enum class Action { kKeep, kSet, kClear } action = Action::kKeep;
  std::string value;  // kSet: the new password in clear
};

// An edit from the page: the values of the fields it shows, the sources, the password changes.
struct TaskEdit {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> sources;
  std::map<std::string, SecretChange, std::less<>> secrets;
  // The password fields that hold a password in the file now (the server fills it in).
  std::vector<std::string> storedSecrets;
};

// The task `name` of the file; nothing when there is no such section. Missing keys give their
// defaults; secrets give "1" when set and "" when empty.
std::optional<TaskValues> ReadTaskValues(const std::string& taskFilePath, std::string_view name);

// Field errors, by key ("name" for the task name, "sources" for the list, "Path3" for one source),
// each a text of `texts`. Empty when the edit may be written.
using FieldErrors = std::map<std::string, std::string>;
FieldErrors ValidateTaskEdit(const TaskEdit& edit, const WebTexts& texts);
// The task name rule: not empty, no blanks at its ends, no control characters, at most 200 bytes.
bool IsValidTaskName(std::string_view name);

// The value of a field in the form it is written (BackTime as hh:mm:ss, numbers in decimal).
// REQUIRES: ValidateTaskEdit gave no error for it.
std::string CanonicalValue(const TaskField& field, const std::string& value);

// Writes the edit into section `name` (which must exist) under the task file's lock, in one
// atomic write: only keys whose value differs from what the file gives now, passwords encoded
// with `keys`. Sequence and Recent keys are never written.
platform::Status WriteTaskEdit(const std::string& taskFilePath, std::string_view name,
                               const TaskEdit& edit, const HeaderKeys& keys = kBuiltInHeaderKeys);

// Section operations, each one atomic write under the lock. Names compare without regard to case.
// A new section with PathCount=0 and its id (fails when the name is taken).
platform::Status CreateTask(const std::string& taskFilePath, std::string_view name);
// A copy of every key line of `from` under `to`, without the run records (Sequence, Recent), with
// an archive name head of its own (FileH=CopyNameHead(to)) and no schedule (AutoBack=0), so that
// the two never write the same archive names, and with an id of its own (TaskId).
platform::Status CopyTask(const std::string& taskFilePath, std::string_view from, std::string_view to);
// `taskName` as an archive name head: characters no file name may hold become "_".
std::string CopyNameHead(std::string_view taskName);

// Another task of the file whose archives would have the same names in the same place as those
// of task `name` with `values` (the same destination, FileH, FileD, FileT and FileE), so that
// one run would replace the other's archive; empty when there is none.
std::string TaskWithTheSameNames(const std::string& taskFilePath, std::string_view name,
                                 const std::map<std::string, std::string, std::less<>>& values);
// Every header line of `from` renamed to `to`; a rename to another case of the same name is allowed.
// The section keeps its id (TaskId), and with it the task's runs, state and archive ledger.
platform::Status RenameTask(const std::string& taskFilePath, std::string_view from, std::string_view to);
// Every line of the section `name` (all its parts), its header included, removed.
platform::Status DeleteTask(const std::string& taskFilePath, std::string_view name);

// The section names of a text, as the file spells them, in file order (the schedule's own order).
std::vector<std::string> TaskNames(const std::string& taskFilePath);

// The schedule in words: "daily at 02:00", "Mon-Fri every 4 hours from 00:00", "not scheduled".
struct ScheduleKeys {
  bool autoBack = false;
  int backDate = 0;
  std::string mDay, wDay;
  std::string backTime;  // as the file holds it
  bool repeat = false;
  int interval = 1440;
  bool startBack = false;
};
std::string DescribeSchedule(const ScheduleKeys& keys, const WebTexts& texts);
ScheduleKeys ScheduleKeysOf(const TaskValues& task);

}  // namespace ombrel
