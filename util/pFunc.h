// Small routines shared by several parts of the service (unit pFunc).
#pragma once

#include <string>
#include <string_view>

namespace ombrel {

// ---- Program resources ---------------------------------------------------------------------

// Writes all bytes of the program's resource `resourceType`/`resourceName` (names compare
// without regard to case) to `path`, creating the file or replacing an existing one. The file
// appears whole or not at all: it is written under a temporary name beside `path` and renamed.
// Throws std::runtime_error naming the resource or the path when the resource is unknown or the
// file cannot be written.
void SaveResourceToFile(std::string_view resourceType, std::string_view resourceName,
                        const std::string& path);

}  // namespace ombrel
