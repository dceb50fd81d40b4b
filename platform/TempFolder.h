// The service's private temporary folder and the removal of folder trees.
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ombrel::platform {

// Makes a new folder "<prefix>XXXXXX" (mode 0700) under $TMPDIR, or /tmp when that is unset or
// empty, and gives its path ending in "/".
StatusOr<std::string> MakePrivateTempFolder(std::string_view prefix);

// Removes `path` and everything below it; symbolic links are removed, not followed. A missing
// path is not an error.
Status RemoveTree(const std::string& path);

}  // namespace ombrel::platform
