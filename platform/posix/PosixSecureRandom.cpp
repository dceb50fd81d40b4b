// Secret random bytes on Linux: the kernel's generator.
#include <sys/random.h>

#include <cerrno>

#include "platform/SecureRandom.h"

namespace ombrel::platform {

// getrandom may give fewer bytes than asked, so the loop goes on until the buffer is full. After
// an error the buffer may be partly filled.
Status SecureRandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("read the system's random generator", errno);
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

}  // namespace ombrel::platform
