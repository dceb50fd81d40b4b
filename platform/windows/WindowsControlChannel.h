// The named pipe of the Windows control channel (used by the backend and its tests only).
//
// The control "socket path" of the interface (program folder + "MivoSvr.ctl") names a local pipe,
// \\.\pipe\ombrel-<16 hex digits>: a hash of the path as Windows compares it (case and separators
// do not count), so that every spelling of one program folder reaches the same service.
#pragma once

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ombrel::platform::windows {

std::wstring ControlPipeName(std::string_view socketPath);

// The pipe's access rules as a security descriptor string: full access for the account the
// process runs as (LocalSystem for the service) and the administrators, nobody else.
StatusOr<std::wstring> ControlPipeSecurity();

}  // namespace ombrel::platform::windows
