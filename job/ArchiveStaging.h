// Where a run writes its archive before it is complete (unit pBack), and how the complete set
// replaces the previous one so that a crash or a failure at any point leaves exactly one of them
// whole: the previous set, or the new one. docs/task-file.md ("What a run leaves behind") tells
// the user what this gives; the steps:
//
// - Begin: a run record ".NAME.TOKEN.journal" (the task, the archive name, the run's token) is
//   made in the destination folder and the folder flushed, before any volume exists.
// - Every volume is written under ".VOLUME.TOKEN.part" (created new, never through an existing
//   name or a link, mode 0600) and flushed by the writer as it is closed.
// - Commit: the folder is flushed (the volumes' entries are on the disk); the commit record
//   ".NAME.TOKEN.commit" (new volume count, the previous set's volume numbers) is written,
//   flushed, and the folder flushed: from here on the new set goes in. The previous set's volumes
//   are renamed aside (".VOLUME.TOKEN.old"), the new ones renamed to their names, the folder
//   flushed: the new set is in place for good. Then the volumes aside, the commit record and the
//   run record are removed. A rename that fails before the new set is in place turns the commit
//   back: ".NAME.TOKEN.rollback" is written, the previous volumes return, the new ones are
//   removed.
// - Recovery (RecoverArchiveCommits, at the next run of the task and at service start) finds the
//   records a dead run left and finishes its way: a rollback record turns back, a commit record
//   goes forward (back when forward cannot be done), a run record alone removes the run's
//   temporary volumes. Every step can be repeated, so a crash during recovery is recovered the
//   same way.
//
// Thread: the job's worker. The FileSystem must outlive the staging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileLock.h"
#include "platform/FileSystem.h"

namespace ombrel {

// The length of a run's token, the random part of its temporary names and records (local and FTP).
inline constexpr std::size_t kRunTokenLength = 8;
// A fresh run token: kRunTokenLength lower-case letters and digits.
std::string NewRunToken();

class ArchiveStaging {
 public:
  // `folder` ends in "/"; `archiveFileName` is the first volume's final name; `taskName` and
  // `taskId` (tasks/TaskIdentity.h) go into the run record, so that recovery knows whose run it was.
  ArchiveStaging(platform::FileSystem& fs, std::string folder, std::string archiveFileName,
                 std::string taskName = {}, std::string taskId = {});
  ~ArchiveStaging();  // Abort() unless committed
  ArchiveStaging(const ArchiveStaging&) = delete;
  ArchiveStaging& operator=(const ArchiveStaging&) = delete;

  // Writes the run record and flushes the folder. Without it (a folder that takes no record),
  // the staging still works, as before: a dead run's volumes are then only found by their names.
  platform::Status Begin();

  // Creates the file of volume `number` (1 for the first) under a new temporary name.
  platform::StatusOr<std::unique_ptr<platform::WritableFile>> CreateVolume(int number);
  // The temporary path of volume `number`. REQUIRES: CreateVolume(number) succeeded.
  const std::string& TemporaryPath(int number) const;
  // The final path of volume `number`.
  std::string FinalPath(int number) const;
  // Whether `path` is one of the run's files: a final name of the set (the first volume or
  // any numbered volume) or a temporary name of this staging.
  bool IsOwnFile(const std::string& path) const;

  // Puts the new set in place of the previous one (see above). REQUIRES: every volume is written,
  // flushed and closed. On an error the previous set is in place again, as it was, when the
  // rollback could be done; otherwise the records stay for recovery.
  platform::Status Commit();
  // Removes the temporary files made so far and the run record.
  void Abort();

 private:
  platform::FileSystem& fs_;
  std::string folder_;
  std::string archiveFileName_;
  std::string taskName_;
  std::string taskId_;
  std::string token_;  // makes this run's temporary names its own
  std::vector<std::string> temporary_;  // by volume number - 1
  bool recorded_ = false;  // the run record is written
  bool committed_ = false;
};

// What recovery did in one folder.
struct CommitRecovery {
  int forward = 0;   // interrupted commits finished: the new set is in place
  int back = 0;      // interrupted commits turned back: the previous set is in place
  int cleaned = 0;   // dead runs whose temporary volumes were removed
  std::vector<std::string> problems;  // steps that failed; the records stay for the next time
};

// Gives leave to recover the records of the runs of the task `task` with the id `id` (empty in
// records written before tasks had ids): a held lock (the task's run lock, so that a run still
// going in this or another process is left alone), or null to leave them.
using RecoveryLeave =
    std::function<std::unique_ptr<platform::FileLock>(const std::string& task, const std::string& id)>;

// Finishes or turns back every interrupted commit in `folder` (ending in "/"), and removes the
// temporary volumes of runs that died before their commit, for the tasks `leave` allows.
CommitRecovery RecoverArchiveCommits(platform::FileSystem& fs, const std::string& folder,
                                     const RecoveryLeave& leave);

}  // namespace ombrel
