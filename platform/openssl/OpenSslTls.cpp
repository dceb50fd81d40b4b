// The TLS backend on OpenSSL. The TLS engine talks to memory buffers and this file moves their
// bytes over the wrapped Socket, so every wait is the Socket's own bounded wait and TLS works
// over any connection (direct, through a proxy, through SOCKS).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/Tls.h"

namespace ombrel::platform {
namespace {

// Runs client-side TLS over an existing Socket: OpenSSL works on two memory buffers, Flush carries
// its output to the inner socket and Fill brings in the peer's bytes. NewTlsClient prepares the
// context, and the client's Handshake wraps a plain socket in a TlsSocket, which is handed out
// only after the certificate check. The handshake, Read and Write share one pattern: try the
// engine, flush, then fill if it wants input. Shared remembers one open connection, whose session
// later handshakes offer for resumption.
std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// Gives the digest as uppercase hex pairs joined by colons, so bytes 0A FF become "0A:FF"; a
// SHA-256 digest takes 95 characters. Empty means no certificate or a failed digest.
std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    out += pair;
  }
  return out;
}

// What the client's connections share: the settings and the control connection, whose session
// the data connections resume.
struct Shared {
  SSL_CTX* context = nullptr;
  TlsSettings settings;
  std::string pinned;   // normalised fingerprint, or empty
  SSL* control = nullptr;  // the control connection's engine while it is open
  ~Shared() { SSL_CTX_free(context); }
};

class TlsSocket : public Socket {
 public:
  TlsSocket(std::unique_ptr<Socket> inner, SSL* ssl, std::shared_ptr<Shared> shared, bool control)
      : inner_(std::move(inner)), ssl_(ssl), shared_(std::move(shared)), control_(control) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer must read as "try again" rather than end of file; the loops below rely
    // on getting SSL_ERROR_WANT_READ from it.
    BIO_set_mem_eof_return(in_, -1);
    // The engine now owns both buffers, and SSL_free releases them with it.
    SSL_set_bio(ssl_, in_, out_);
    if (control_) shared_->control = ssl_;
  }
  ~TlsSocket() override {
    // Clearing the pointer keeps later handshakes from using a freed engine, and lets the next
    // connection become the control one. This also covers a control handshake that failed.
    if (control_ && shared_->control == ssl_) shared_->control = nullptr;
    SSL_free(ssl_);
  }

  Status Handshake(Timeout timeout) {
    for (;;) {
      // SSL_get_error looks at the thread's error queue, so a leftover entry could make a mere
      // wait look like a failure.
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // Flushing comes before the result is judged: the peer may need these bytes before it
      // answers, and on failure they can hold the alert that tells it why.
      Status flushed = Flush(timeout);
      if (!flushed.ok()) return flushed;
      if (rc == 1) break;
      if (error != SSL_ERROR_WANT_READ) return Status::Error(OpenSslError("TLS handshake with " + Peer() + " failed"));
      StatusOr<bool> filled = Fill(timeout);
      if (!filled.ok()) return filled.status();
      if (!*filled) return Status::Error(Peer() + " closed the connection during the TLS handshake");
    }
    return CheckCertificate();
  }

  StatusOr<std::size_t> Read(char* buffer, std::size_t size, Timeout timeout) override {
    for (;;) {
      ERR_clear_error();
      // The engine may hold decrypted bytes already, so it is asked before the socket; waiting on
      // the socket first could block with data at hand.
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      Status flushed = Flush(timeout);
      if (!flushed.ok()) return flushed;
      if (n > 0) return static_cast<std::size_t>(n);
      // The peer ended the stream with close_notify; a result of 0 means end of data to the
      // caller.
      if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (error != SSL_ERROR_WANT_READ) return Status::Error(OpenSslError("TLS receive from " + Peer()));
      StatusOr<bool> filled = Fill(timeout);
      if (!filled.ok()) return filled.status();
      if (!*filled) return std::size_t{0};  // closed without close_notify: the end all the same
    }
  }

  Status Write(std::string_view data, Timeout timeout) override {
    while (!data.empty()) {
      ERR_clear_error();
      // Pieces of at most 1 MiB bound what gathers in the output buffer before Flush: 2.5 MiB goes
      // out as 1, 1 and 0.5 MiB.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      Status flushed = Flush(timeout);
      if (!flushed.ok()) return flushed;
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // When input is wanted, data is left untouched, so the retry passes the same pointer and
      // length, as OpenSSL requires.
      if (error != SSL_ERROR_WANT_READ) return Status::Error(OpenSslError("TLS send to " + Peer()));
      StatusOr<bool> filled = Fill(timeout);
      if (!filled.ok()) return filled.status();
      if (!*filled) return Status::Error("TLS send to " + Peer() + ": the peer closed the connection");
    }
    return Status::Ok();
  }

  Status Finish(Timeout timeout) override {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // sends close_notify; the peer's answer is not awaited
    Status flushed = Flush(timeout);
    if (!flushed.ok()) return flushed;
    return inner_->Finish(timeout);
  }

  NetAddress LocalAddress() const override { return inner_->LocalAddress(); }
  NetAddress PeerAddress() const override { return inner_->PeerAddress(); }

 private:
  std::string Peer() const { return inner_->PeerAddress().ToString(); }

  // Sends what the engine has produced.
  Status Flush(Timeout timeout) {
    char* data = nullptr;
    // The pointer refers to the buffer's own memory, so it may be reset only after the inner write
    // has returned.
    long pending = BIO_get_mem_data(out_, &data);
    if (pending <= 0) return Status::Ok();
    Status sent = inner_->Write(std::string_view(data, static_cast<std::size_t>(pending)), timeout);
    (void)BIO_reset(out_);
    return sent;
  }

  // Hands the engine the next bytes from the peer; false when the peer has closed.
  StatusOr<bool> Fill(Timeout timeout) {
    char buffer[32 * 1024];
    StatusOr<std::size_t> got = inner_->Read(buffer, sizeof buffer, timeout);
    if (!got.ok()) return got.status();
    if (*got == 0) return false;
    BIO_write(in_, buffer, static_cast<int>(*got));
    return true;
  }

  Status CheckCertificate() {
    // This call returns a reference of our own, which is released once the fingerprint is taken.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    const std::string fingerprint = Fingerprint(certificate);
    X509_free(certificate);
    // This must come before the verify result is read, because OpenSSL reports X509_V_OK when the
    // peer presented no certificate.
    if (fingerprint.empty()) return Status::Error(Peer() + " sent no TLS certificate");
    // A pin replaces the usual checks: a match is accepted whatever the issuer, name or expiry
    // date, and a mismatch is refused even if the chain is valid.
    if (!shared_->pinned.empty()) {
      if (fingerprint == shared_->pinned) return Status::Ok();
      return Status::Error("the TLS certificate of " + Peer() + " is not the pinned one (its SHA-256 fingerprint is " +
                           fingerprint + ")");
    }
    // The result covers the chain and also the name or address set on the engine before the
    // handshake.
    long result = SSL_get_verify_result(ssl_);
    if (result == X509_V_OK) return Status::Ok();
    return Status::Error("the TLS certificate of " + Peer() + " is not trusted for " + shared_->settings.serverName +
                         ": " + X509_verify_cert_error_string(result) + " (its SHA-256 fingerprint is " +
                         fingerprint + ")");
  }

  std::unique_ptr<Socket> inner_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::shared_ptr<Shared> shared_;
  bool control_;
};

class OpenSslTlsClient : public TlsClient {
 public:
  explicit OpenSslTlsClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  StatusOr<std::unique_ptr<Socket>> Handshake(std::unique_ptr<Socket> plain, Timeout timeout) override {
    SSL* ssl = SSL_new(shared_->context);
    if (ssl == nullptr) return Status::Error(OpenSslError("cannot start TLS"));
    const std::string& name = shared_->settings.serverName;
    // An address is matched against the certificate's IP entries; a host name is also sent as SNI,
    // which does not allow literal addresses.
    if (IsNumericAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, name.c_str());
      SSL_set1_host(ssl, name.c_str());
    }
    const bool control = shared_->control == nullptr;
    if (!control) {
      // SSL_set_session takes its own reference, so the one obtained here is freed afterwards.
      SSL_SESSION* session = SSL_get1_session(shared_->control);
      if (session != nullptr) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
      }
    }
    // From here the TlsSocket owns both the plain socket and the engine, so a failed handshake
    // closes them on return.
    auto socket = std::make_unique<TlsSocket>(std::move(plain), ssl, shared_, control);
    Status done = socket->Handshake(timeout);
    if (!done.ok()) return done;
    return std::unique_ptr<Socket>(std::move(socket));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

bool TlsAvailable() { return true; }

StatusOr<std::unique_ptr<TlsClient>> NewTlsClient(const TlsSettings& settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  if (!settings.pinnedSha256.empty()) {
    // The pin is compared as text, so it has to be in the very form Fingerprint produces.
    shared->pinned = NormalizeFingerprint(settings.pinnedSha256);
    if (shared->pinned.empty()) {
      return Status::Error("\"" + settings.pinnedSha256 + "\" is not a SHA-256 fingerprint (64 hexadecimal digits)");
    }
  }
  shared->context = SSL_CTX_new(TLS_client_method());
  if (shared->context == nullptr) return Status::Error(OpenSslError("cannot start TLS"));
  SSL_CTX_set_min_proto_version(shared->context, TLS1_2_VERSION);
  // The certificate is checked after the handshake (CheckCertificate), so that a refusal can name
  // the certificate's fingerprint; nothing is sent before that check.
  SSL_CTX_set_verify(shared->context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(shared->context, SSL_SESS_CACHE_CLIENT);
  // With a pin the system's certificates are not consulted, so they need not be present.
  if (shared->pinned.empty() && SSL_CTX_set_default_verify_paths(shared->context) != 1) {
    return Status::Error(OpenSslError("cannot load the system's trusted certificates"));
  }
  return std::unique_ptr<TlsClient>(new OpenSslTlsClient(std::move(shared)));
}

}  // namespace ombrel::platform
