// Random bytes from the operating system's secure generator, for secrets such as the console's
// token. Thread-safety: any thread.
#pragma once

#include <cstddef>

#include "platform/Status.h"

namespace ombrel::platform {

// Fills `buffer[0..size)` with random bytes fit for secrets. Defined by the backend.
Status SecureRandomBytes(void* buffer, std::size_t size);

}  // namespace ombrel::platform
