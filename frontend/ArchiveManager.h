// The manager's archives: which archives a task wrote (its Recent keys and what lies in its
// destination folder under its naming), their files, and the archive test, listing and restore
// over the archive reader and the restore code that zar and the restore program use.
//
// An FTP task's archive is read from a copy: WithFetchedArchive fetches its volumes into a private
// folder of their own under the service's temporary folder and removes that folder afterwards.
//
// Paths the page names are never trusted: an archive must be one that TaskArchives gives for the
// task (only such names are ever fetched), and a restore folder must be an existing folder
// reached without a symbolic link. Restoring never writes through a link and never outside its
// folder (EntryExtractor refuses both).
//
// Thread-safety: functions only. A long operation reports to an ArchiveProgress, which another
// thread may read and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/Backup.h"
#include "tasks/pStru.h"

namespace ombrel {

struct ArchiveInfo {
  std::string path;       // the first volume's full path (remote for FTP tasks)
  bool local = true;      // false: on the FTP server, not readable here
  bool exists = false;
  int volumes = 0;          // the volumes there from the first on, without a gap
  int missingVolume = 0;    // the first volume missing before a later one that is there; 0: none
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

// The archive of `name` at `path`, when TaskArchives lists it as one on the FTP server.
std::optional<ArchiveInfo> FindRemoteTaskArchive(const std::string& programFolder, std::string_view name,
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
// is missing), kFault (anything else); with the reader's message. For an FTP task's archive also
// kLogin (no connection or login to the server) and kFetch (a transfer failed), with the FTP
// client's message.
struct ArchiveProblem {
  enum class Kind { kNone, kPassword, kVolume, kFault, kStopped, kLogin, kFetch } kind = Kind::kNone;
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

// Fetches the FTP archive whose first volume is `remotePath` (as the task's Recent keys name it)
// with the task's FTP settings: volume 1, then .002, ... while the server has them, one connection
// for all, into a new folder (mode 0700) under `tempFolder`, with progress (bytes of the volume at
// hand; `current` is `fetchingText` followed by the volume's name). Then calls work(local first
// volume) and removes the folder, also when fetching or `work` fails. A problem of fetching is
// returned (kLogin, kFetch, kVolume when volume 1 is missing, kStopped) and `work` is not called;
// kNone once `work` has run. Before `work`, the progress is reset.
ArchiveProblem WithFetchedArchive(const TBackupTask& task, const std::string& remotePath,
                                  const std::string& tempFolder, ArchiveProgress& progress,
                                  const std::string& fetchingText,
                                  const std::function<void(const std::string& localPath)>& work);

// Whether an entry is chosen by `items`: equal to one (leading "/" aside) or below one.
bool EntryChosen(std::string_view name, const std::vector<std::string>& items);

// Whether `folder` is an absolute path of an existing folder none of whose parts is a symbolic
// link.
bool IsPlainFolder(const std::string& folder);

}  // namespace ombrel
