// A file's own metadata as sealed archives keep it (kind, POSIX mode, owner and group by number
// and name, nanosecond times, a link's target, the Windows attributes), read without following a
// final symbolic link, and put back on restore.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

struct FileMetadata {
  enum class Kind { kOther, kRegular, kFolder, kSymlink };
  Kind kind = Kind::kOther;
  std::uint32_t mode = 0;  // st_mode: type and permission bits (on Windows made from the attributes)
  std::uint32_t uid = 0, gid = 0;
  std::string user, group;  // empty when the system has no name for the number
  std::int64_t modifiedNs = 0, accessedNs = 0;  // since 1970 UTC
  std::uint32_t attributes = 0;                 // Windows attributes (on Linux made from the mode)
  std::uint64_t size = 0;
  std::string linkTarget;  // kSymlink: the link's text
};

// The metadata of `path` itself (a link is a link).
StatusOr<FileMetadata> ReadMetadata(const std::string& path);
// The names in `folder` ("." and ".." left out), sorted bytewise.
StatusOr<std::vector<std::string>> ListFolderNames(const std::string& folder);

// Whether the process may give files away to other owners (root on Linux).
bool CanRestoreOwners();
// Makes a symbolic link at `path` (which must not exist) holding `target`.
Status MakeSymlink(const std::string& target, const std::string& path);
// Puts back what `meta` holds on `path` (a link is never followed): the times, the permission
// bits (never more than stored; set-id bits only with owners), and with `owners` the owner and
// group, by name where this system knows the name, else by number. Kind and size are not used.
Status ApplyMetadata(const std::string& path, const FileMetadata& meta, bool owners);

// A file made for a restore: created exclusively (never through a link), readable by its owner
// only until its metadata are applied.
class RestoredFile {
 public:
  virtual ~RestoredFile() = default;
  virtual Status Write(const void* data, std::size_t size) = 0;
  virtual Status Close() = 0;
  // Puts back `meta` as ApplyMetadata does (failures to do so are not reported) and closes the
  // file: on Linux through the open file, so that its path is not walked again for each.
  virtual Status CloseWithMetadata(const FileMetadata& meta, bool owners) = 0;
};
StatusOr<std::unique_ptr<RestoredFile>> CreateRestoredFile(const std::string& path);
// Renames `from` to `to`, replacing a file or link at `to` (never writing through it).
Status RenameReplacing(const std::string& from, const std::string& to);
Status RemoveFile(const std::string& path);

}  // namespace ombrel::platform
