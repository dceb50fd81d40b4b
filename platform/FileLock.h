// Locks that hold across processes: a lock file that is never renamed or removed, locked with
// an advisory lock for as long as the holder lives. A process that ends, however it ends, lets
// go of its locks.
//
// Thread-safety: TryLockFile may be called from any thread; a FileLock belongs to its holder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ombrel::platform {

class FileLock {
 public:
  virtual ~FileLock() = default;  // lets go of the lock
};

// Takes the lock of `path` (created, mode 0644, when missing, and its folder too) without
// waiting. A null lock when another holder has it, in this process or another; an error when
// the file cannot be made or opened. Once the lock is taken, `holder` becomes the file's content
// when the file can be written (it says whose lock it is); otherwise the file stays as it is.
StatusOr<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view holder = {});

}  // namespace ombrel::platform
