// Where a run writes its archive before it is complete (unit pBack): every volume under a
// temporary name of its own in the destination folder, created new (never through an existing
// name or a link, mode 0600). Commit renames the set into place, replacing a previous archive
// of the same names, and then removes volumes of that name the new set does not have; until
// then the previous archive is untouched. A staging that is not committed removes its own
// temporary files, and nothing else, when it is discarded.
//
// Thread: the job's worker. The FileSystem must outlive the staging.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel {

class ArchiveStaging {
 public:
  // `folder` ends in "/"; `archiveFileName` is the first volume's final name.
  ArchiveStaging(platform::FileSystem& fs, std::string folder, std::string archiveFileName);
  ~ArchiveStaging();  // Abort() unless committed
  ArchiveStaging(const ArchiveStaging&) = delete;
  ArchiveStaging& operator=(const ArchiveStaging&) = delete;

  // Creates the file of volume `number` (1 for the first) under a new temporary name.
  platform::StatusOr<std::unique_ptr<platform::WritableFile>> CreateVolume(int number);
  // The temporary path of volume `number`. REQUIRES: CreateVolume(number) succeeded.
  const std::string& TemporaryPath(int number) const;
  // The final path of volume `number`.
  std::string FinalPath(int number) const;
  // Whether `path` is one of the run's files: a final name of the set (the first volume or
  // any numbered volume) or a temporary name of this staging.
  bool IsOwnFile(const std::string& path) const;

  // Renames every volume to its final name, in order, then deletes the stale volumes of that
  // name beyond the new set. On an error the volumes not yet renamed are removed.
  platform::Status Commit();
  // Removes the temporary files made so far.
  void Abort();

 private:
  platform::FileSystem& fs_;
  std::string folder_;
  std::string archiveFileName_;
  std::string token_;  // makes this run's temporary names its own
  std::vector<std::string> temporary_;  // by volume number - 1
  bool committed_ = false;
};

}  // namespace ombrel
