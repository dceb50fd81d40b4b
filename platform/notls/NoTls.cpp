// The TLS backend of builds without a TLS library: every attempt fails with a clear message.
#include "platform/Tls.h"

namespace ombrel::platform {

bool TlsAvailable() { return false; }

StatusOr<std::unique_ptr<TlsClient>> NewTlsClient(const TlsSettings&) {
  return Status::Error("this build of the program has no TLS support");
}

}  // namespace ombrel::platform
