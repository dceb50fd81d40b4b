// Secret random bytes on Windows: the system's preferred generator.
#include <windows.h>
#include <bcrypt.h>

#include "platform/SecureRandom.h"

namespace ombrel::platform {

// Fills the buffer in chunks of at most 0x10000000 bytes, because the system call takes a 32-bit
// length while size may be larger; a size of zero succeeds without a call.
Status SecureRandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Status::Error("the system's random generator gives no bytes");
    }
    out += chunk;
    size -= chunk;
  }
  return Status::Ok();
}

}  // namespace ombrel::platform
