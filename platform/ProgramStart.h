// Programs the console starts for the user (the front-end, the manager), and the console's private
// files.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

// Starts `args[0]` (a path, or a name looked up in PATH) with `args` and returns without waiting
// for it; never through a shell. The program gets the default signal mask and dispositions (not
// the service's blocked stop signals) and a session of its own; a thread of ours collects its exit
// status. An error when it cannot be started.
Status StartProgram(const std::vector<std::string>& args);

// Writes `content` to `path` with mode 0600, whole or not at all (a temporary file beside it,
// renamed over it), so that no other user can read it at any moment.
Status WritePrivateFile(const std::string& path, std::string_view content);

// Whether the regular file at `path` is as private as WritePrivateFile makes it: on Linux no
// access at all for its group and others; on Windows an access list of its own (not inherited
// from the folder) that lets only the system and the administrators in. False when it cannot be
// told.
bool IsPrivateFile(const std::string& path);

}  // namespace ombrel::platform
