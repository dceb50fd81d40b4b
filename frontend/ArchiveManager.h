// The manager's archives: which archives a task wrote (its Recent keys and what lies in its
// destination folder under its naming), their files, and the archive test, listing and restore
// over the archive reader and the restore code that zar and the restore program use.
//
// Paths the page names are never trusted: an archive must be one that TaskArchives gives for the
// task, and a restore folder must be an existing folder reached without a symbolic link. Restoring
// never writes through a link and never outside its folder (EntryExtractor refuses both).
//
// Thread-safety: functions only. A long operation reports to an ArchiveProgress, which another
// thread may read and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/Backup.h"

namespace ombrel {

struct ArchiveInfo {
  std::string path;       // the first volume's full path (remote for FTP tasks)
  bool local = true;      // false: on the FTP server, not readable here
  bool exists = false;
  int volumes = 0;
  std::uint64_t size = 0;  // all volumes
  std::string modified;    // local time of the first volume
  bool recent = false;     // named by the task's Recent keys
};

// The archives of task `name`: its Recent entries (newest first), then the other files of its
// destination folder that its naming could have written. Empty when there is no such task.
std::vector<ArchiveInfo> TaskArchives(const std::string& programFolder, std::string_view name,
                                      const std::string& tempFolder);

// The archive of `name` at `path`, when TaskArchives lists it as a local file.
std::optional<ArchiveInfo> FindTaskArchive(const std::string& programFolder, std::string_view name,
                                           const std::string& tempFolder, const std::string& path);

// The encryption password of a task (its Shift), empty when none.
std::string TaskArchivePassword(const std::string& programFolder, std::string_view name);

// Progress of a long operation: bytes done of a total, the entry at hand, a stop request.
struct ArchiveProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> stop{false};
  void SetCurrent(std::string name) {
    std::lock_guard lock(mutex);
    current = std::move(name);
  }
  std::string Current() {
    std::lock_guard lock(mutex);
    return current;
  }
  std::mutex mutex;
  std::string current;
};

// Why an archive could not be read: kPassword (the password does not open it), kVolume (a volume
// is missing), kFault (anything else); with the reader's message.
struct ArchiveProblem {
  enum class Kind { kNone, kPassword, kVolume, kFault, kStopped } kind = Kind::kNone;
  std::string message;
  bool passwordGiven = false;
};

struct ArchiveListing {
  ArchiveProblem problem;
  std::vector<FileListItem> files;
  int volumes = 0;
};
// The file list of the archive: every file with its size and time.
ArchiveListing ListArchiveFiles(const std::string& path, const std::string& password);

struct ArchiveTestResult {
  ArchiveProblem problem;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  int volumes = 0;
};
// Reads every entry and decodes every block, as `zar test` does.
ArchiveTestResult TestArchive(const std::string& path, const std::string& password,
                              ArchiveProgress& progress);

struct RestoreRequest {
  std::string archive;
  std::string password;
  // Entry names (files) and folders to restore; a folder stands for every entry below it.
  std::vector<std::string> items;
  std::string folder;  // empty: the original place
  TRestoreMode mode = rmNoOverwrite;
};
struct RestoreResult {
  ArchiveProblem problem;
  int restored = 0;
  int skipped = 0;
  int refused = 0;
  std::vector<std::pair<std::string, std::string>> refusals;  // name, reason (the first 50)
};
// Restores the chosen entries. The folder must exist and be reached without a symbolic link
// (checked here again); ArchiveProblem::kFault with a message otherwise.
RestoreResult RestoreArchive(const RestoreRequest& request, ArchiveProgress& progress);

// Whether an entry is chosen by `items`: equal to one (leading "/" aside) or below one.
bool EntryChosen(std::string_view name, const std::vector<std::string>& items);

// Whether `folder` is an absolute path of an existing folder none of whose parts is a symbolic
// link.
bool IsPlainFolder(const std::string& folder);

}  // namespace ombrel
