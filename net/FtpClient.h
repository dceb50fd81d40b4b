// The FTP client (RFC 959) the upload uses: control connection directly, through an FTP proxy or
// through a SOCKS 4, 4A or 5 server; login; binary transfers; folder change, delete, size, and
// store (replacing or appending) over a passive (PASV) or active (PORT) data connection; and
// explicit FTP over TLS (RFC 4217: AUTH TLS, PBSZ 0, PROT P, every data connection protected and
// resuming the control connection's TLS session).
//
// The download (RETR) the manager uses to fetch an archive's volumes goes through the same
// connection paths and keeps the same rules.
//
// Safety rules the client keeps whatever its peers send:
// - every connect, read and write waits at most Timeout() without progress;
// - each command's conversation (sending it and reading its reply, or the greeting) ends within
//   CommandTimeout() however slowly the server trickles its bytes; in active mode the server has
//   Timeout() in all to open the data connection, however many connections from elsewhere come;
// - after a transfer, the wait for the final reply starts once the server has taken every byte
//   (a slow link that keeps moving is not cut off), and is then bounded as any other reply;
// - reply texts in messages have their control characters escaped;
// - replies are bounded (FtpReplyReader);
// - a passive data connection goes to the address of the control connection's peer with the port
//   from the PASV reply (through SOCKS: to Host()), never to an address the server names; an active
//   one is accepted only from the control connection's peer (through SOCKS, the server's BIND);
// - passwords appear in no status text and no error message;
// - a command argument holding CR, LF or a zero byte is refused before anything is sent.
//
// Thread-safety: one client belongs to one thread; its events run in that thread, inside the call
// that raises them. Several clients may run in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/FtpReply.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "net/Socks.h"
#include "platform/Status.h"
#include "platform/Tls.h"

namespace ombrel::net {

// The platform's sockets and status values, which this layer is built on.
using platform::Listener;
using platform::NetAddress;
using platform::Network;
using platform::NewTlsClient;
using platform::Socket;
using platform::Status;
using platform::StatusOr;
using platform::Timeout;
using platform::TlsClient;
using platform::TlsSettings;

// Status kinds of the client's OnStatus event, with the texts that come with them:
//   hsResolving     "Resolving hostname %s."  (the host name)
//   hsConnecting    "Connecting to %s."       (the numeric address)
//   hsConnected     "Connected."
//   hsDisconnecting "Disconnecting."
//   hsDisconnected  "Disconnected."
//   hsStatusText    any text (not raised by this client)
//   ftpTransfer     "Starting FTP transfer"
//   ftpReady        "Connection established" after the login, "Transfer complete" after a transfer
//   ftpAborted      "Transfer aborted"
enum TIdStatus : int {
  hsResolving = 0,
  hsConnecting = 1,
  hsConnected = 2,
  hsDisconnecting = 3,
  hsDisconnected = 4,
  hsStatusText = 5,
  ftpTransfer = 6,
  ftpReady = 7,
  ftpAborted = 8,
};

enum class TIdFtpTransferType { ftASCII, ftBinary };

// FTP proxy kinds and the login each sends (proxy login = USER/PASS with the proxy user and
// password, sent only when the proxy user is not empty):
//   fpcmUserSite    proxy login; USER user@host; PASS password
//   fpcmSite        proxy login; SITE host; USER user; PASS password
//   fpcmOpen        proxy login; OPEN host; USER user; PASS password
//   fpcmUserPass    USER user@proxyuser@host; PASS password@proxypassword (password alone when
//                   the proxy password is empty)
//   fpcmTransparent proxy login; USER user; PASS password
// "host" is the FTP host, followed by ":port" when the port is not 21.
enum class TIdFtpProxyType { fpcmNone, fpcmUserSite, fpcmSite, fpcmOpen, fpcmUserPass, fpcmTransparent };

// FTP over TLS: off (plain FTP), used when the server offers it (AUTH TLS accepted), or required
// (a server without it is a failure). A TLS failure after the server accepted AUTH TLS (for
// example an untrusted certificate) always fails the connection.
enum class FtpTlsMode { kOff, kWhenOffered, kRequired };

struct FtpProxySettings {
  TIdFtpProxyType ProxyType = TIdFtpProxyType::fpcmNone;
  std::string Host;  // empty: the client connects to the FTP server itself and logs in plainly
  std::uint16_t Port = 21;
  std::string UserName;
  std::string Password;
};

class FtpClient {
 public:
  static constexpr Timeout kDefaultTimeout = std::chrono::seconds(60);
  static constexpr Timeout kDefaultCommandTimeout = std::chrono::seconds(120);
  // Bytes per write on the data connection; OnWork follows each.
  static constexpr std::size_t kTransferBlockSize = 64 * 1024;

  explicit FtpClient(Network& network = Network::Default());
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Settings; they take effect at the next Connect.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t port) { port_ = port; }
  bool Passive() const { return passive_; }
  void SetPassive(bool passive) { passive_ = passive; }
  TIdFtpTransferType TransferType() const { return transferType_; }
  void SetTransferType(TIdFtpTransferType type) { transferType_ = type; }
  const std::string& Username() const { return username_; }
  void SetUsername(std::string username) { username_ = std::move(username); }
  void SetPassword(std::string password) { password_ = std::move(password); }
  const FtpProxySettings& ProxySettings() const { return proxy_; }
  void SetProxySettings(FtpProxySettings proxy) { proxy_ = std::move(proxy); }
  // A SOCKS server for the control and data connections (the socket handler with its SOCKS
  // description); nothing or svNoSocks: none. Used only when the FTP proxy kind is fpcmNone.
  const std::optional<SocksInfo>& Socks() const { return socks_; }
  void SetSocks(std::optional<SocksInfo> socks) { socks_ = std::move(socks); }
  // The longest wait without progress on any connect, read or write.
  Timeout GetTimeout() const { return timeout_; }
  void SetTimeout(Timeout timeout) { timeout_ = timeout; }
  // The longest a command's whole conversation may take, progress or not.
  Timeout CommandTimeout() const { return commandTimeout_; }
  void SetCommandTimeout(Timeout timeout) { commandTimeout_ = timeout; }
  // FTP over TLS. Not with the FTP proxy kinds that log in to the proxy itself (user@site, SITE,
  // OPEN, user@proxyuser@site): Connect fails for them. Through a transparent proxy, AUTH TLS
  // follows the proxy login.
  FtpTlsMode TlsMode() const { return tlsMode_; }
  const TlsSettings& TlsSettingsInUse() const { return tlsSettings_; }
  void SetTls(FtpTlsMode mode, TlsSettings settings = {}) {
    tlsMode_ = mode;
    tlsSettings_ = std::move(settings);
  }
  // Whether the control and data connections of the open connection are protected by TLS.
  bool Protected() const { return tls_ != nullptr; }

  // Events.
  std::function<void(TIdStatus status, const std::string& text)> OnStatus;
  std::function<void(std::int64_t count)> OnWorkBegin;  // the byte count about to be sent (or
                                                        // received; -1 when unknown)
  std::function<void(std::int64_t count)> OnWork;       // bytes sent (received) so far in this transfer

  // Opens the control connection, reads the greeting (220), with TLS sends "AUTH TLS" (234) and
  // makes the TLS handshake before the login (through a transparent proxy: after the proxy
  // login), logs in, with TLS sends "PBSZ 0" and "PROT P" (200), sends "TYPE I" (or "TYPE A"),
  // asks "SYST" (200, 215 and 500 accepted) and reports ftpReady. On failure the connection is
  // closed. REQUIRES: not Connected().
  Status Connect();
  // Whether the control connection is open.
  bool Connected() const { return control_ != nullptr; }
  // "CWD" (200 or 250).
  Status ChangeDir(const std::string& folder);
  // Over TLS, each data transfer after the first of a control connection is made over a new
  // control connection (logged in again and in the folder of the last ChangeDir): a TLS session
  // resumes once, and servers that require data connections to resume it (vsftpd) refuse the
  // second one.
  // "DELE" (250).
  Status Delete(const std::string& name);
  // "SIZE" (213): the size of the remote file in bytes. On failure LastReply() tells why: 550 no
  // such file, 500, 502 or 504 a server without SIZE (or the connection is gone).
  StatusOr<std::int64_t> Size(const std::string& name);
  // Sends `size` bytes of `source` with "APPE" under `name` over a new data connection, with
  // OnWorkBegin(size) and OnWork after each block. A final reply of 426 or 450 reports ftpAborted
  // and fails.
  Status Append(std::istream& source, std::int64_t size, const std::string& name);
  // The same for the file at `localPath`.
  Status AppendFile(const std::string& localPath, const std::string& name);
  // As Append, with "STOR": the remote file is replaced.
  Status Store(std::istream& source, std::int64_t size, const std::string& name);
  Status StoreFile(const std::string& localPath, const std::string& name);
  // Fetches the remote file `name` with "RETR" into a new file at `localPath`, created through
  // `files` (mode 0600; an error when anything, a link included, is there already). Asks "SIZE"
  // first: a 550 fails at once (no such file); when the server answers it, exactly that many bytes
  // must arrive. OnWorkBegin(size, or -1) and OnWork after each block received. Every wait is
  // bounded as for a store. On failure the file is removed.
  Status RetrieveFile(const std::string& name, platform::FileSystem& files, const std::string& localPath);
  // "RNFR" `from` (350), then "RNTO" `to` (250): renames a remote file; on most servers a file
  // named `to` is replaced. LastReply() tells a refusal: 500, 502 or 504 a server without it.
  Status Rename(const std::string& from, const std::string& to);
  // "NLST" over a data connection: the names in the current folder (without a folder part), up
  // to kMaxListing bytes of them. A refusal fails (some servers answer an empty folder with 450),
  // and LastReply() says why. No work events.
  StatusOr<std::vector<std::string>> NameList();
  // "RETR" of a small remote file into memory: at most `limit` bytes, more is a failure. No
  // work events.
  StatusOr<std::string> RetrieveText(const std::string& name, std::size_t limit);
  static constexpr std::size_t kMaxListing = 16 * 1024 * 1024;
  // Closes the control connection without QUIT. Nothing happens when it is closed.
  void Disconnect();

  // The last reply received.
  const FtpReply& LastReply() const { return lastReply_; }
  // The bytes sent over the data connection by the last transfer.
  std::int64_t LastTransferSize() const { return lastSent_; }

 private:
  struct DataChannel;

  void Report(TIdStatus status, const std::string& text);
  StatusOr<std::unique_ptr<Socket>> OpenTcp(const std::string& host, std::uint16_t port, bool report);
  StatusOr<std::unique_ptr<Socket>> OpenSocksConnect(const std::string& host, std::uint16_t port,
                                                     bool report);
  Status Login();
  Status LoginAs(const std::string& user, const std::string& password);
  // Sends a command; `shown` replaces the argument in error messages (for passwords).
  Status Send(const std::string& verb, const std::string& argument, bool secret = false);
  // Reads one reply, waiting at most `timeout` without progress and in all until `deadline`.
  StatusOr<FtpReply> ReadReply(Timeout timeout, std::chrono::steady_clock::time_point deadline);
  StatusOr<FtpReply> ReadReply(Timeout timeout);
  Status StartTls();
  // Disconnect, Connect, and ChangeDir to the folder it was in.
  Status Reconnect();
  Status Transfer(const char* verb, std::istream& source, std::int64_t size, const std::string& name);
  Status TransferFile(const char* verb, const std::string& localPath, const std::string& name);
  // Opens the data connection for `verb` (PASV or PORT sent first, the command's 1xx awaited, the
  // active connection accepted, TLS made); null on failure with `status` set.
  std::unique_ptr<Socket> StartDataTransfer(const char* verb, const std::string& name, Status& status);
  // Reads the final reply of a transfer; `transfer` is what the data connection ended with.
  Status FinishTransfer(const std::string& name, Status transfer, bool events = true);
  Status Receive(const std::string& name, std::int64_t size, platform::WritableFile& target,
                 const char* verb = "RETR", bool events = true);
  // Sends, reads the reply and checks its code against `accepted`.
  Status Command(const std::string& verb, const std::string& argument,
                 std::initializer_list<int> accepted, bool secret = false);
  StatusOr<std::unique_ptr<DataChannel>> OpenDataChannel();
  Status Fail(Status status);
  bool UsesSocks() const;
  bool UsesFtpProxy() const;
  std::string HostForProxy() const;

  Network& network_;
  std::string host_;
  std::uint16_t port_ = 21;
  bool passive_ = false;
  TIdFtpTransferType transferType_ = TIdFtpTransferType::ftBinary;
  std::string username_;
  std::string password_;
  FtpProxySettings proxy_;
  std::optional<SocksInfo> socks_;
  Timeout timeout_ = kDefaultTimeout;
  Timeout commandTimeout_ = kDefaultCommandTimeout;
  FtpTlsMode tlsMode_ = FtpTlsMode::kOff;
  TlsSettings tlsSettings_;

  std::unique_ptr<Socket> control_;
  std::unique_ptr<TlsClient> tls_;  // while the connection is protected
  FtpReplyReader reader_;
  std::string pending_;  // bytes read past the end of the last reply
  FtpReply lastReply_;
  std::int64_t lastSent_ = 0;
  int dataTransfers_ = 0;  // data connections opened since Connect
  std::string folder_;     // the folder of the last ChangeDir since Connect
};

}  // namespace ombrel::net
