// The task file Mivo.tsk and the task object (unit pStru). One section per task, named after the
// task; the keys, forms and defaults are described in docs/task-file.md.
//
// The file is opened afresh by every call and nothing is cached, so edits take effect at the next
// job. A TBackupTask belongs to the job that created it and is not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/Crypt.h"

namespace ombrel {

inline constexpr const char* kTaskFileName = "Mivo.tsk";

// The task file of a program folder (which ends in "/").
std::string TaskFilePath(const std::string& programFolder);

// Whether the text of a task file holds a secret: a password (FTPPwrd, ProPwrd, Password), the
// archive password Shift, or a ping address NotifyURL, with a value in any section. Such a file
// is written readable by its owner only (mode 0600).
bool TaskTextHoldsSecret(std::string_view text);

// A task that cannot be loaded; the message names the task and the key.
class TaskError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A time of day, as BackTime holds it.
struct TimeOfDay {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  bool operator==(const TimeOfDay&) const = default;
};

// Reads a time of day: hours and minutes, optional seconds, separated by ":", on the 24-hour
// clock, optionally followed by AM or PM in any case (hours 1 to 12 then, 0 taken as 12).
// Blanks around the parts are allowed. Nothing when the text is empty or malformed.
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);

// Default of the keys BackTime.
inline constexpr const char* kDefaultBackTime = "00:00:00";

// Volume sizes in KiB by VolType; index 0 stands for the key VolSize.
inline constexpr std::int32_t kVolumeSizes[] = {0, 1440, 2880, 98078, 116000, 650000, 700000};

// More sources than this in PathCount make the task fail to load (rather than reading millions
// of missing keys as empty sources).
inline constexpr std::int32_t kMaxPathCount = 100000;

// One task as a job needs it.
class TBackupTask {
 public:
  TBackupTask() = default;

  // Fills every field from the section `taskName` (any case) of the task file at `taskFilePath`;
  // a missing key gives its default. Throws TaskError, naming the task (and the key), when the
  // file or the section is missing, BackTime is empty or malformed, a stored password does not
  // convert or PathCount is above kMaxPathCount. Returns true.
  bool LoadTask(const std::string& taskFilePath, const std::string& taskName,
                const HeaderKeys& passwordKeys = kBuiltInHeaderKeys);

  std::int32_t Sequence = 0;
  std::vector<std::string> Paths;
  std::string FileH;
  std::uint8_t FileD = 0;
  std::uint8_t FileT = 0;
  std::string FileE;
  std::uint8_t Position = 0;
  std::string LocalPath;
  std::string NetPath;
  std::string FTPPath;
  std::uint8_t CompressRate = 0;
  std::uint8_t BackMode = 0;
  bool ResArchive = false;
  bool SelfExec = false;
  std::string Templet;
  bool UsePassword = false;
  // The archive format: 1 the first (the default, for tasks written before the key), 2 sealed.
  std::uint8_t ArchiveFormat = 1;
  std::string Password;
  std::string Shift;
  bool Volume = false;
  std::int32_t VolSize = 0;  // KiB
  bool VolPause = false;
  bool Comment = false;
  std::string CommentText;
  std::string FTPHost;
  std::int32_t FTPPort = 0;
  bool FTPPasv = false;
  bool FTPAuth = false;
  std::string FTPMail;
  std::string FTPUser;
  std::string FTPPwrd;  // decoded
  std::uint8_t FTPTls = 0;  // FTP over TLS: 0 off, 1 when the server offers it, 2 required
  std::string FTPTlsPin;    // SHA-256 fingerprint of the one certificate accepted, or empty
  bool InProxy = false;
  std::string ProHost;
  std::int32_t ProPort = 0;
  std::uint8_t ProType = 0;
  bool ProAuth = false;
  std::string ProUser;
  std::string ProPwrd;  // decoded
  // Operations keys, all off when missing.
  bool CatchUp = false;          // a due time missed while the service was down runs after start
  std::int32_t Keep = 0;         // keep the newest Keep archives of the task (0: all)
  std::string NotifyURL;         // a ping address told of starts, successes and failures
  std::string NotifyCommand;     // a program run with the facts of failures, cancels, stale backups
  std::string NotifyOn;          // the events to tell of, or empty for each way's own
  std::int32_t StaleHours = 0;   // tell when no run completed for this many hours (0: never)
  std::string TaskName;
};

// StartBack of the task `taskName` (default false): run the task once when the service starts.
bool ReadStartBack(const std::string& taskFilePath, const std::string& taskName);

// The most archives Keep may ask for: the ones the task file's recent list can name.
inline constexpr std::int32_t kMaxKeep = 10;

// The keys the service itself reads of a task outside its jobs (catch-up, watchdog, notices).
struct TaskOperations {
  bool CatchUp = false;
  std::string NotifyURL;
  std::string NotifyCommand;
  std::string NotifyOn;
  std::int32_t StaleHours = 0;
};
TaskOperations ReadTaskOperations(const std::string& taskFilePath, const std::string& taskName);

// Why `on` is not a list of notice events (a word that is none of start, success, fail, cancel,
// stale; commas or blanks between, any case), or empty when it is (also when `on` is empty).
std::string NotifyOnProblem(const std::string& on);

}  // namespace ombrel
