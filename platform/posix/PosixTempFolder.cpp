/*
 * Creates uniquely named folders for temporary files and deletes folder trees, with failures
 * returned as a status.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/TempFolder.h"

namespace ombrel::platform {

StatusOr<std::string> MakePrivateTempFolder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (base.back() != '/') base += '/';
  // mkdtemp replaces the six X's in place, so `pattern` then holds the real name.
  std::string pattern = base + std::string(prefix) + "XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (mkdtemp(pattern.data()) == nullptr) return ErrnoStatus("create a folder in " + base, errno);
  return pattern + "/";
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist sets no error, so removing it twice succeeds.
  std::filesystem::remove_all(path, ec);
  if (ec) return ErrnoStatus("remove " + path, ec.value());
  return Status::Ok();
}

}  // namespace ombrel::platform
