// TLS client connections over any Socket, for FTP over TLS: one TlsClient per control connection
// makes the control connection's TLS session and those of its data connections, which resume the
// control connection's session (servers such as vsftpd refuse data connections that do not).
//
// The server's certificate is checked against the system's trusted certificates (which
// SSL_CERT_FILE and SSL_CERT_DIR replace, with either backend) and the server name, unless a SHA-256
// fingerprint is pinned: then exactly the certificate with that fingerprint is accepted, whoever
// signed it, which is how a self-signed certificate is trusted.
//
// The backend is chosen by the build (platform/openssl with OpenSSL; platform/schannel, the
// system's own, on Windows; platform/notls without TLS).
// Thread-safety: a TlsClient and its sockets belong to one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/Network.h"
#include "platform/Status.h"

namespace ombrel::platform {

struct TlsSettings {
  // The name (or numeric address) the certificate must be issued for.
  std::string serverName;
  // Empty, or the certificate's SHA-256 fingerprint: 64 hexadecimal digits, in pairs separated
  // by colons or not, in either case.
  std::string pinnedSha256;
};

class TlsClient {
 public:
  virtual ~TlsClient() = default;
  // Runs the TLS handshake over `plain` and returns the socket that carries the protected
  // stream (it owns `plain`). The first connection is the control connection; later ones offer
  // to resume its session. Every wait of the handshake is bounded by `timeout` without progress.
  virtual StatusOr<std::unique_ptr<Socket>> Handshake(std::unique_ptr<Socket> plain, Timeout timeout) = 0;
};

// Whether this build can make TLS connections.
bool TlsAvailable();

// A client for `settings`; fails for a malformed fingerprint or when the build has no TLS.
StatusOr<std::unique_ptr<TlsClient>> NewTlsClient(const TlsSettings& settings);

// "AB:CD:..." from a fingerprint in any accepted spelling; empty when malformed.
std::string NormalizeFingerprint(const std::string& text);

}  // namespace ombrel::platform
