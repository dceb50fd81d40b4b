// The TLS backend on Windows: the system's own TLS (Schannel, through SSPI). The engine reads and
// writes memory buffers and this file moves their bytes over the wrapped Socket, so every wait is
// the Socket's own bounded wait and TLS works over any connection (direct, through a proxy,
// through SOCKS).
//
// Every connection of one TlsClient uses the same credentials handle and server name, so Schannel
// offers the control connection's session to the data connections (servers such as vsftpd refuse
// those that do not resume it). The certificate is checked here, after the handshake and before
// anything is sent: against the pin, or as a chain to a trusted root (the system's store, or the
// certificates of SSL_CERT_FILE and SSL_CERT_DIR when set, as on Linux) issued for the server name.
#define SECURITY_WIN32
// SCH_CREDENTIALS (used when the system has it, see AcquireCredentials).
#define SCHANNEL_USE_BLACKLISTS
// CERT_CHAIN_PARA's time-out for fetching certificates (see ChainProblem).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/WindowsText.h"

#include <bcrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/PathText.h"
#include "platform/Tls.h"

namespace ombrel::platform {
namespace {

// The SSL policy's check "unknown issuer" (wininet.h's name), left out when the trusted roots
// are the program's own.
constexpr DWORD kIgnoreUnknownIssuer = 0x00000100;

using windows::Narrow;
using windows::Widen;

// "<what>: <the system's text for the SSPI or certificate status>".
Status SecurityStatus(const std::string& what, SECURITY_STATUS status) {
  return windows::Win32Status(what, static_cast<DWORD>(status));
}

std::string Fingerprint(const CERT_CONTEXT* certificate) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (certificate == nullptr || BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    return "";
  }
  UCHAR digest[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
              BCryptHashData(hash, certificate->pbCertEncoded, certificate->cbCertEncoded, 0) == 0 &&
              BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) return "";
  std::string out;
  char pair[4];
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    out += pair;
  }
  return out;
}

// A UTF-8 environment variable, or empty.
std::string Environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return Narrow(value);
}

// Adds every PEM certificate of the file `path` to `store`; the number added.
int AddPemFile(HCERTSTORE store, const std::string& path) {
  std::FILE* file = OpenCFile(PathFromUtf8(path), "rb");
  if (file == nullptr) return 0;
  std::string text;
  char buffer[16 * 1024];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = text.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                             &size, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                         nullptr)) {
      ++added;
    }
  }
  return added;
}

// The certificates of SSL_CERT_FILE and of the files in SSL_CERT_DIR, which replace the system's
// store when either is set (as OpenSSL does on Linux); null when neither is. `failure` tells why
// a store that was asked for is empty.
HCERTSTORE TrustedFromEnvironment(std::string& failure) {
  const std::string file = Environment(L"SSL_CERT_FILE");
  const std::string dir = Environment(L"SSL_CERT_DIR");
  if (file.empty() && dir.empty()) return nullptr;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (store == nullptr) return nullptr;
  int added = 0;
  if (!file.empty()) added += AddPemFile(store, file);
  if (!dir.empty()) {
    WIN32_FIND_DATAW found;
    std::string folder = dir;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    HANDLE search = FindFirstFileW(windows::WidePath(folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) added += AddPemFile(store, folder + Narrow(found.cFileName));
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  if (added == 0) {
    failure = "no certificate could be read from " +
              (file.empty() ? "SSL_CERT_DIR (" + dir + ")" : "SSL_CERT_FILE (" + file + (dir.empty() ? ")" : ") or SSL_CERT_DIR (" + dir + ")"));
  }
  return store;
}

// Why a certificate chain with the trust errors `errors` (CERT_TRUST_...) is refused.
std::string ChainErrorText(DWORD errors) {
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "no trusted certificate authority issued it";
  }
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return "it has expired or is not valid yet";
  if (errors & CERT_TRUST_IS_REVOKED) return "it has been revoked";
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "it is not meant for TLS servers";
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "a signature of its chain is not valid";
  char text[64];
  std::snprintf(text, sizeof text, "its certificate chain is not valid (0x%08lX)", static_cast<unsigned long>(errors));
  return text;
}

// Why the SSL policy refused a chain, from its error code.
std::string PolicyErrorText(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return "no trusted certificate authority issued it";
    case CERT_E_CN_NO_MATCH:
      return "it is issued for another name";
    case CERT_E_EXPIRED:
      return "it has expired or is not valid yet";
    case CERT_E_REVOKED:
      return "it has been revoked";
    case CERT_E_WRONG_USAGE:
      return "it is not meant for TLS servers";
    default:
      return windows::Win32Status("the certificate chain policy refused it", error).message();
  }
}

// Whether the certificate names the numeric address `ip` among its subject's other names.
bool IssuedForAddress(const CERT_CONTEXT* certificate, const std::string& ip) {
  BYTE wanted[16];
  DWORD wantedSize = 0;
  if (InetPtonA(AF_INET, ip.c_str(), wanted) == 1) {
    wantedSize = 4;
  } else if (InetPtonA(AF_INET6, ip.c_str(), wanted) == 1) {
    wantedSize = 16;
  } else {
    return false;
  }
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == wantedSize &&
            std::memcmp(entry.IPAddress.pbData, wanted, wantedSize) == 0;
  }
  LocalFree(names);
  return found;
}

// What the client's connections share: the settings, the credentials handle (whose session cache
// lets the data connections resume the control connection's session) and the trusted store that
// replaces the system's, if any.
struct Shared {
  CredHandle credentials{};
  bool haveCredentials = false;
  TlsSettings settings;
  std::wstring target;  // the server name for Schannel
  std::string pinned;   // normalised fingerprint, or empty
  HCERTSTORE trusted = nullptr;
  std::string trustedFailure;
  ~Shared() {
    if (haveCredentials) FreeCredentialsHandle(&credentials);
    if (trusted != nullptr) CertCloseStore(trusted, 0);
  }
};

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

class TlsSocket : public Socket {
 public:
  TlsSocket(std::unique_ptr<Socket> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}
  ~TlsSocket() override {
    if (haveContext_) DeleteSecurityContext(&context_);
  }

  Status Handshake(Timeout timeout) {
    Status done = Negotiate(timeout);
    if (!done.ok()) return done;
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) return SecurityStatus("TLS with " + Peer(), status);
    // TLS 1.2 at least, even where the system's TLS does not honour the protocols asked for.
    SecPkgContext_ConnectionInfo connection{};
    constexpr DWORD kOlderThanTls12 = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK &&
        (connection.dwProtocol & kOlderThanTls12) != 0) {
      return Status::Error("TLS handshake with " + Peer() + " failed: the server offers only TLS 1.1 or older");
    }
    return CheckCertificate(timeout);
  }

  StatusOr<std::size_t> Read(char* buffer, std::size_t size, Timeout timeout) override {
    while (plain_.empty()) {
      if (closed_) return std::size_t{0};
      if (!in_.empty()) {
        StatusOr<bool> progressed = Decrypt(timeout);
        if (!progressed.ok()) return progressed.status();
        if (*progressed) continue;
      }
      StatusOr<bool> filled = Fill(timeout);
      if (!filled.ok()) return filled.status();
      if (!*filled) return std::size_t{0};  // closed without close_notify: the end all the same
    }
    const std::size_t n = std::min(size, plain_.size());
    std::memcpy(buffer, plain_.data(), n);
    plain_.erase(0, n);
    return n;
  }

  Status Write(std::string_view data, Timeout timeout) override {
    std::string record;
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
      if (status != SEC_E_OK) return SecurityStatus("TLS send to " + Peer(), status);
      Status sent = inner_->Write(
          std::string_view(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer), timeout);
      if (!sent.ok()) return sent;
      data.remove_prefix(n);
    }
    return Status::Ok();
  }

  Status Finish(Timeout timeout) override {
    // close_notify: the engine makes it once told to shut down; the peer's answer is not awaited.
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&context_, &controlDescription) == SEC_E_OK) {
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
      DWORD attributes = 0;
      SECURITY_STATUS status = InitializeSecurityContextW(&shared_->credentials, &context_, nullptr, kContextRequest, 0, 0,
                                                          nullptr, 0, nullptr, &outDescription, &attributes, nullptr);
      Status sent = Status::Ok();
      if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer != nullptr && out.cbBuffer > 0) {
        sent = inner_->Write(std::string_view(static_cast<const char*>(out.pvBuffer), out.cbBuffer), timeout);
      }
      if (out.pvBuffer != nullptr) FreeContextBuffer(out.pvBuffer);
      if (!sent.ok()) return sent;
    }
    return inner_->Finish(timeout);
  }

  void Interrupt() override { inner_->Interrupt(); }
  NetAddress LocalAddress() const override { return inner_->LocalAddress(); }
  NetAddress PeerAddress() const override { return inner_->PeerAddress(); }

 private:
  std::string Peer() const { return inner_->PeerAddress().ToString(); }

  // The handshake, or its continuation when the peer sends handshake messages later (TLS 1.3
  // session tickets, key updates): InitializeSecurityContext until it is done, with the bytes
  // of `in_`; what the engine leaves over stays in `in_`.
  Status Negotiate(Timeout timeout) {
    for (;;) {
      SecBuffer input[2] = {
          {static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.empty() ? nullptr : in_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input};
      SecBuffer output[3] = {
          {0, SECBUFFER_TOKEN, nullptr},
          {0, SECBUFFER_ALERT, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc outputDescription{SECBUFFER_VERSION, 3, output};
      DWORD attributes = 0;
      const bool first = !haveContext_;
      SECURITY_STATUS status = InitializeSecurityContextW(
          &shared_->credentials, first ? nullptr : &context_, const_cast<wchar_t*>(shared_->target.c_str()),
          kContextRequest, 0, 0, first ? nullptr : &inputDescription, 0, first ? &context_ : nullptr,
          &outputDescription, &attributes, nullptr);
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS ||
                    status == SEC_E_INCOMPLETE_MESSAGE)) {
        haveContext_ = true;
      }
      Status sent = Status::Ok();
      if (output[0].pvBuffer != nullptr && output[0].cbBuffer > 0 && status != SEC_E_INCOMPLETE_MESSAGE) {
        sent = inner_->Write(std::string_view(static_cast<const char*>(output[0].pvBuffer), output[0].cbBuffer), timeout);
      }
      for (SecBuffer& buffer : output) {
        if (buffer.pvBuffer != nullptr) FreeContextBuffer(buffer.pvBuffer);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        StatusOr<bool> filled = Fill(timeout);
        if (!filled.ok()) return filled.status();
        if (!*filled) return Status::Error(Peer() + " closed the connection during the TLS handshake");
        continue;
      }
      if (!sent.ok()) return sent;
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_INCOMPLETE_CREDENTIALS) {
        return SecurityStatus("TLS handshake with " + Peer() + " failed", status);
      }
      if (!first) KeepExtra(input[1]);
      if (status == SEC_E_OK) return Status::Ok();
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // asked for a client certificate: go on without
      if (in_.empty()) {
        StatusOr<bool> filled = Fill(timeout);
        if (!filled.ok()) return filled.status();
        if (!*filled) return Status::Error(Peer() + " closed the connection during the TLS handshake");
      }
    }
  }

  // Keeps in `in_` only the bytes the engine did not take (an extra buffer at the end of it).
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= in_.size()) {
      in_.erase(0, in_.size() - extra.cbBuffer);
    } else {
      in_.clear();
    }
  }

  // Decrypts the records in `in_` into `plain_`; false when a whole record has not arrived yet.
  StatusOr<bool> Decrypt(Timeout timeout) {
    constexpr char kAlertRecord = 21;  // the record's type, in clear before TLS 1.3
    const bool alert = in_[0] == kAlertRecord;
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE) {
      return SecurityStatus("TLS receive from " + Peer(), status);
    }
    SecBuffer extra{0, SECBUFFER_EMPTY, nullptr};
    std::size_t decrypted = 0;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        plain_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
        decrypted += buffer.cbBuffer;
      } else if (buffer.BufferType == SECBUFFER_EXTRA) {
        extra = buffer;
      }
    }
    KeepExtra(extra);
    // The peer's close_notify. Some implementations of the interface (Wine's) report it as an
    // empty record rather than as the end of the context.
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && decrypted == 0)) {
      closed_ = true;  // the peer's close_notify
    } else if (status == SEC_I_RENEGOTIATE) {
      Status done = Negotiate(timeout);
      if (!done.ok()) return done;
    }
    return true;
  }

  // Appends the next bytes from the peer to `in_`; false when the peer has closed.
  StatusOr<bool> Fill(Timeout timeout) {
    char buffer[32 * 1024];
    StatusOr<std::size_t> got = inner_->Read(buffer, sizeof buffer, timeout);
    if (!got.ok()) return got.status();
    if (*got == 0) return false;
    in_.append(buffer, *got);
    return true;
  }

  Status CheckCertificate(Timeout timeout) {
    const CERT_CONTEXT* certificate = nullptr;
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK || certificate == nullptr) return Status::Error(Peer() + " sent no TLS certificate");
    const std::string fingerprint = Fingerprint(certificate);
    Status checked = Status::Ok();
    if (fingerprint.empty()) {
      checked = Status::Error("cannot compute the fingerprint of the TLS certificate of " + Peer());
    } else if (!shared_->pinned.empty()) {
      if (fingerprint != shared_->pinned) {
        checked = Status::Error("the TLS certificate of " + Peer() + " is not the pinned one (its SHA-256 fingerprint is " +
                                fingerprint + ")");
      }
    } else {
      std::string why = ChainProblem(certificate, timeout);
      if (!why.empty()) {
        checked = Status::Error("the TLS certificate of " + Peer() + " is not trusted for " + shared_->settings.serverName +
                                ": " + why + " (its SHA-256 fingerprint is " + fingerprint + ")");
      }
    }
    CertFreeCertificateContext(certificate);
    return checked;
  }

  // Why the certificate is not trusted for the server name; empty when it is. Windows may fetch
  // a root it does not hold yet, or an intermediate certificate the server left out, from the
  // network: each fetch is bounded by `timeout`.
  std::string ChainProblem(const CERT_CONTEXT* certificate, Timeout timeout) {
    if (!shared_->trustedFailure.empty()) return shared_->trustedFailure;
    // The certificates the server sent with its own, and the trusted ones of SSL_CERT_FILE.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr) return "cannot open a certificate store";
    CertAddStoreToCollection(extra, certificate->hCertStore, 0, 0);
    if (shared_->trusted != nullptr) CertAddStoreToCollection(extra, shared_->trusted, 0, 0);
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.dwUrlRetrievalTimeout = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 1, 0x7fffffff));
    const CERT_CHAIN_CONTEXT* chain = nullptr;
    std::string why;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &chainPara, 0, nullptr, &chain)) {
      why = windows::Win32Status("cannot build its certificate chain").message();
    }
    const bool numeric = IsNumericAddress(shared_->settings.serverName);
    std::wstring name = Widen(shared_->settings.serverName);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // A numeric address is matched below against the certificate's addresses, as OpenSSL does.
    ssl.pwszServerName = numeric ? nullptr : name.data();
    if (why.empty() && shared_->trusted != nullptr) {
      // The trusted certificates replace the system's: the chain must end at one of them, and
      // the system's not knowing that root is then no fault.
      const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
      const CERT_CONTEXT* root =
          simple != nullptr && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
      const CERT_CONTEXT* listed =
          root == nullptr ? nullptr
                          : CertFindCertificateInStore(shared_->trusted, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
      if (listed == nullptr) {
        why = "no certificate of its chain is among the trusted ones of SSL_CERT_FILE and SSL_CERT_DIR";
      } else {
        CertFreeCertificateContext(listed);
        ssl.fdwChecks = kIgnoreUnknownIssuer;
      }
    }
    if (why.empty()) {
      // The chain's own verdict first (the SSL policy of some systems passes a chain that ends
      // short of any root), then the policy's, which also checks the name.
      DWORD errors = chain->TrustStatus.dwErrorStatus &
                     ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
      if (ssl.fdwChecks & kIgnoreUnknownIssuer) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      if (errors != 0) why = ChainErrorText(errors);
    }
    if (why.empty()) {
      CERT_CHAIN_POLICY_PARA policyPara{};
      policyPara.cbSize = sizeof policyPara;
      policyPara.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS policyStatus{};
      policyStatus.cbSize = sizeof policyStatus;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus)) {
        why = windows::Win32Status("cannot check its certificate chain").message();
      } else if (policyStatus.dwError != 0) {
        why = PolicyErrorText(policyStatus.dwError);
      }
    }
    if (why.empty() && numeric && !IssuedForAddress(certificate, shared_->settings.serverName)) {
      why = "it is not issued for that address";
    }
    if (chain != nullptr) CertFreeCertificateChain(chain);
    CertCloseStore(extra, 0);
    return why;
  }

  std::unique_ptr<Socket> inner_;
  std::shared_ptr<Shared> shared_;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;     // bytes received and not yet decrypted
  std::string plain_;  // bytes decrypted and not yet read
  bool closed_ = false;
};

class SchannelTlsClient : public TlsClient {
 public:
  explicit SchannelTlsClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  StatusOr<std::unique_ptr<Socket>> Handshake(std::unique_ptr<Socket> plain, Timeout timeout) override {
    auto socket = std::make_unique<TlsSocket>(std::move(plain), shared_);
    Status done = socket->Handshake(timeout);
    if (!done.ok()) return done;
    return std::unique_ptr<Socket>(std::move(socket));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Client credentials for TLS 1.2 and later, without a client certificate, the server's
// certificate left to CheckCertificate. SCH_CREDENTIALS (Windows 10 1809 and later, which also
// offers TLS 1.3) first, then SCHANNEL_CRED for older systems.
SECURITY_STATUS AcquireCredentials(CredHandle& credentials) {
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  TimeStamp expiry;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                      nullptr, &modern, nullptr, nullptr, &credentials, &expiry);
  if (status == SEC_E_OK) return status;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.dwFlags = flags;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &older,
                                   nullptr, nullptr, &credentials, &expiry);
}

}  // namespace

bool TlsAvailable() { return true; }

StatusOr<std::unique_ptr<TlsClient>> NewTlsClient(const TlsSettings& settings) {
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->target = Widen(settings.serverName);
  if (!settings.pinnedSha256.empty()) {
    shared->pinned = NormalizeFingerprint(settings.pinnedSha256);
    if (shared->pinned.empty()) {
      return Status::Error("\"" + settings.pinnedSha256 + "\" is not a SHA-256 fingerprint (64 hexadecimal digits)");
    }
  }
  SECURITY_STATUS status = AcquireCredentials(shared->credentials);
  if (status != SEC_E_OK) return SecurityStatus("cannot start TLS", status);
  shared->haveCredentials = true;
  if (shared->pinned.empty()) shared->trusted = TrustedFromEnvironment(shared->trustedFailure);
  return std::unique_ptr<TlsClient>(new SchannelTlsClient(std::move(shared)));
}

}  // namespace ombrel::platform
