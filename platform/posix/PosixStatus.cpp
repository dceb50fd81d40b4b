#include <cstring>

#include "platform/Status.h"

namespace ombrel::platform {

Status ErrnoStatus(std::string_view context, int err) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return Status::Error(std::string(context) + ": " + text);
}

}  // namespace ombrel::platform
