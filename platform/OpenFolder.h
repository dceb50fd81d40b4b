// A folder held open for putting new files into it by name. Restore writes many small files
// this way: on Linux each is created, timed and renamed relative to the open folder, so no path
// is walked again for each of them.
//
// Thread-safety: an OpenFolder belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace ombrel::platform {

class OpenFolder {
 public:
  // Opens the folder at `path`; an error when it is no folder (on Linux also when it is a
  // symbolic link). With `ownerOnly`, the files WriteNewFile creates have mode 0600 from the
  // start, whatever the umask (POSIX).
  static StatusOr<std::unique_ptr<OpenFolder>> Open(const std::filesystem::path& path, bool ownerOnly = false);
  virtual ~OpenFolder() = default;

  // Creates the file `name` exclusively (never through an existing name or link), writes
  // `data[0..size)` into it, sets its last-write time to `modified` (seconds since 1970) when
  // given, and closes it. False when something of that name exists, and nothing was written; an
  // error when writing failed, and the file is gone again.
  virtual StatusOr<bool> WriteNewFile(const std::string& name, const void* data, std::size_t size,
                                      std::optional<std::int64_t> modified) = 0;
  // Renames `from` to `to` within the folder, replacing a file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& name) = 0;
};

}  // namespace ombrel::platform
