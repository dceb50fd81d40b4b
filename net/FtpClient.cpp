/*
 * Drives one FTP session: a control connection carries commands and numbered replies, and each
 * upload, download or listing opens a data connection of its own. Connect picks the route (direct,
 * SOCKS or FTP proxy), reads the greeting, logs in and sets up TLS and the transfer type. Uploads
 * then run through Transfer and downloads through Receive; both get their socket from
 * StartDataTransfer and must end in FinishTransfer, which reads the closing reply. Commands and
 * replies must stay in step, so where a reply may be left outstanding, the code goes through Fail,
 * which drops the connection. An empty control_ means not connected, and a set tls_ means that
 * data connections are encrypted too.
 */
#include "net/FtpClient.h"
#include "platform/PathText.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <vector>

namespace ombrel::net {
namespace {

// How long the client waits for the second reply of an aborted transfer: many servers send only
// the first, and the connection is closed when none comes.
constexpr Timeout kAbortReplyGrace = std::chrono::milliseconds(1000);

// An empty list accepts every code. Login uses this for SITE and OPEN, where a refusal then shows
// only in the login that follows.
bool Accepts(std::initializer_list<int> accepted, int code) {
  return accepted.size() == 0 || std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

using SteadyClock = std::chrono::steady_clock;

// Rounds up, so a short limit never reads as "0 s": 1500 ms gives (1500 + 999) / 1000 = 2, and 1
// ms gives 1.
std::string Seconds(Timeout timeout) { return std::to_string((timeout.count() + 999) / 1000) + " s"; }

// A line break inside an argument would end the command early and make the server read the rest as
// another command. The explicit length 3 keeps the zero byte in the search set; without it the
// string would stop before that byte.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

// What OpenDataChannel has prepared before the transfer command goes out. In passive mode socket
// is already connected. In active mode exactly one of listener and socksBind is set, and
// StartDataTransfer turns it into a socket after the server has accepted the command.
struct FtpClient::DataChannel {
  std::unique_ptr<Socket> socket;      // the data connection once it is open
  std::unique_ptr<Listener> listener;  // active mode: waiting for the server
  std::unique_ptr<Socket> socksBind;   // active mode through SOCKS: the BIND connection
  std::string expectedPeer;            // active mode: the only address accepted
};

FtpClient::FtpClient(Network& network) : network_(network) {}

FtpClient::~FtpClient() = default;

void FtpClient::Report(TIdStatus status, const std::string& text) {
  if (OnStatus) OnStatus(status, text);
}

// A proxy type other than fpcmNone rules SOCKS out even when the proxy has no host. In that case
// UsesFtpProxy is false as well, and Connect goes straight to the server.
bool FtpClient::UsesSocks() const {
  return proxy_.ProxyType == TIdFtpProxyType::fpcmNone && socks_.has_value() &&
         socks_->Version != SocksVersion::svNoSocks;
}

bool FtpClient::UsesFtpProxy() const {
  return proxy_.ProxyType != TIdFtpProxyType::fpcmNone && !proxy_.Host.empty();
}

// The standard port is left out: host "h" with port 21 gives "h", with port 2121 it gives
// "h:2121".
std::string FtpClient::HostForProxy() const {
  return port_ == 21 ? host_ : host_ + ":" + std::to_string(port_);
}

// Tries the addresses in the order Resolve gave them and returns the first that connects. The
// timeout applies to each attempt, so a host with three dead addresses can take three times as
// long. The error returned is that of the last attempt, or the preset text when the list was
// empty.
StatusOr<std::unique_ptr<Socket>> FtpClient::OpenTcp(const std::string& host, std::uint16_t port,
                                                     bool report) {
  if (report) Report(hsResolving, "Resolving hostname " + host + ".");
  StatusOr<std::vector<std::string>> addresses = network_.Resolve(host, timeout_);
  if (!addresses.ok()) return addresses.status();
  Status last = Status::Error("no address for " + host);
  for (const std::string& ip : *addresses) {
    if (report) Report(hsConnecting, "Connecting to " + ip + ".");
    StatusOr<std::unique_ptr<Socket>> socket = network_.Connect(NetAddress{ip, port}, timeout_);
    if (socket.ok()) {
      if (report) Report(hsConnected, "Connected.");
      return socket;
    }
    last = socket.status();
  }
  return last;
}

StatusOr<std::unique_ptr<Socket>> FtpClient::OpenSocksConnect(const std::string& host,
                                                              std::uint16_t port, bool report) {
  StatusOr<std::unique_ptr<Socket>> socket = OpenTcp(socks_->Host, socks_->Port, report);
  if (!socket.ok()) return socket;
  StatusOr<NetAddress> reached =
      SocksHandshake(**socket, *socks_, SocksCommand::kConnect, host, port, network_, timeout_);
  if (!reached.ok()) return reached.status();
  return socket;
}

// Closes the connection and passes the error through, for use in a return statement. It is meant
// for failures after which the next reply could no longer be matched to its command.
Status FtpClient::Fail(Status status) {
  Disconnect();
  return status;
}

// A refused argument is reported before anything is written, so the connection stays usable. The
// message shows at most the first 80 characters of the argument, and none of it when it is secret.
// A failed write drops the connection, because part of the line may have gone out.
Status FtpClient::Send(const std::string& verb, const std::string& argument, bool secret) {
  if (HasLineBreak(argument)) {
    return Status::Error(verb + ": " + (secret ? std::string("the password") : "\"" + argument.substr(0, 80) + "...\"") +
                         " contains a line break or a zero byte");
  }
  if (!control_) return Status::Error("not connected to the FTP server");
  std::string line = argument.empty() ? verb : verb + " " + argument;
  line += "\r\n";
  Status sent = control_->Write(line, timeout_);
  if (!sent.ok()) return Fail(Status::Error("FTP server: " + sent.message()));
  return Status::Ok();
}

StatusOr<FtpReply> FtpClient::ReadReply(Timeout timeout) {
  return ReadReply(timeout, SteadyClock::now() + commandTimeout_);
}

// Two limits apply: timeout for a single silence and deadline for the whole reply, so a server
// that trickles bytes cannot stretch the wait. Bytes behind the completed reply stay in pending_
// for the next call. Errors do not close the connection here; the callers do that through Fail.
StatusOr<FtpReply> FtpClient::ReadReply(Timeout timeout, SteadyClock::time_point deadline) {
  if (!control_) return Status::Error("not connected to the FTP server");
  char buffer[4096];
  for (;;) {
    if (!pending_.empty()) {
      std::size_t consumed = 0;
      FtpReplyReader::Result result = reader_.Feed(pending_, consumed);
      pending_.erase(0, consumed);
      if (result == FtpReplyReader::Result::kComplete) {
        lastReply_ = reader_.Take();
        return lastReply_;
      }
      if (result == FtpReplyReader::Result::kError) return Status::Error("FTP server: " + reader_.error());
      continue;
    }
    auto left = std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return Status::Error("the FTP server sent no complete reply within " + Seconds(commandTimeout_));
    }
    // Waits for the shorter of the two limits: with a timeout of 30 s and 12 s left until the
    // deadline, the read ends after 12 s.
    StatusOr<std::size_t> got = control_->Read(buffer, sizeof buffer, std::min(timeout, left));
    if (!got.ok()) {
      // Cut short by the deadline (the socket's clock may end its wait a moment early).
      if (left < timeout && SteadyClock::now() + std::chrono::milliseconds(20) >= deadline) {
        return Status::Error("the FTP server sent no complete reply within " + Seconds(commandTimeout_));
      }
      return Status::Error("FTP server: " + got.status().message());
    }
    if (*got == 0) return Status::Error("the FTP server closed the connection");
    pending_.append(buffer, *got);
  }
}

// A reply outside the accepted list is an error but leaves the connection open, since command and
// reply are still in step. A missing or broken reply closes it. Callers can tell the two apart by
// control_, and find the server's answer in lastReply_.
Status FtpClient::Command(const std::string& verb, const std::string& argument,
                          std::initializer_list<int> accepted, bool secret) {
  Status sent = Send(verb, argument, secret);
  if (!sent.ok()) return sent;
  StatusOr<FtpReply> reply = ReadReply(timeout_);
  if (!reply.ok()) return Fail(reply.status());
  if (!Accepts(accepted, reply->code)) {
    std::string shown = secret || argument.empty() ? verb : verb + " " + argument;
    std::string text = reply->Text();
    // A server that repeats the password in its answer must not carry it into a message.
    for (const std::string* password : {&password_, &proxy_.Password}) {
      if (password->size() < 3) continue;
      for (std::size_t at; (at = text.find(*password)) != std::string::npos;) text.replace(at, password->size(), "***");
    }
    return Status::Error("the FTP server refused " + shown + ": " + text);
  }
  return Status::Ok();
}

// A 230 to USER means the server wants no password, so PASS is sent only after 331. Any other code
// fails the login.
Status FtpClient::LoginAs(const std::string& user, const std::string& password) {
  Status status = Command("USER", user, {230, 331});
  if (!status.ok()) return status;
  if (lastReply_.code == 331) return Command("PASS", password, {230}, /*secret=*/true);
  return Status::Ok();
}

// Must run before the user name and password are sent. It reads the reply itself instead of using
// Command, because a refusal is an error only when TLS is required; with kWhenOffered the session
// goes on in clear.
Status FtpClient::StartTls() {
  if (tlsMode_ == FtpTlsMode::kOff) return Status::Ok();
  Status sent = Send("AUTH", "TLS");
  if (!sent.ok()) return sent;
  StatusOr<FtpReply> reply = ReadReply(timeout_);
  if (!reply.ok()) return Fail(reply.status());
  if (reply->code != 234) {
    if (tlsMode_ == FtpTlsMode::kWhenOffered) return Status::Ok();
    return Fail(Status::Error("the FTP server does not offer FTP over TLS, which the task requires (AUTH TLS: " +
                              reply->Text() + ")"));
  }
  // Bytes that came after the reply were sent in clear and cannot be trusted.
  if (!pending_.empty()) return Fail(Status::Error("the FTP server sent data after accepting AUTH TLS"));
  TlsSettings settings = tlsSettings_;
  if (settings.serverName.empty()) settings.serverName = host_;
  StatusOr<std::unique_ptr<TlsClient>> client = NewTlsClient(settings);
  if (!client.ok()) return Fail(client.status());
  StatusOr<std::unique_ptr<Socket>> secured = (*client)->Handshake(std::move(control_), timeout_);
  if (!secured.ok()) return Fail(Status::Error("FTP over TLS: " + secured.status().message()));
  control_ = std::move(*secured);
  // Set only after the handshake has succeeded. From here on Connect asks for protected data
  // connections, and StartDataTransfer uses this same client to secure them.
  tls_ = std::move(*client);
  return Status::Ok();
}

// The proxy type decides who gets which login. For user "u" on host "h" with port 2121,
// fpcmUserSite sends "u@h:2121" after the proxy's own login, while fpcmUserPass packs everything
// into one login, such as "u@p@h:2121" for a proxy user "p". The proxy's own login is skipped when
// it has no user name.
Status FtpClient::Login() {
  if (!UsesFtpProxy()) {
    Status secured = StartTls();
    if (!secured.ok()) return secured;
    return LoginAs(username_, password_);
  }
  auto proxyLogin = [this] {
    return proxy_.UserName.empty() ? Status::Ok() : LoginAs(proxy_.UserName, proxy_.Password);
  };
  Status status;
  switch (proxy_.ProxyType) {
    case TIdFtpProxyType::fpcmUserSite:
      status = proxyLogin();
      if (!status.ok()) return status;
      return LoginAs(username_ + "@" + HostForProxy(), password_);
    case TIdFtpProxyType::fpcmSite:
    case TIdFtpProxyType::fpcmOpen:
      status = proxyLogin();
      if (!status.ok()) return status;
      status = Command(proxy_.ProxyType == TIdFtpProxyType::fpcmSite ? "SITE" : "OPEN", HostForProxy(), {});
      if (!status.ok()) return status;
      return LoginAs(username_, password_);
    case TIdFtpProxyType::fpcmUserPass:
      return LoginAs(username_ + "@" + proxy_.UserName + "@" + HostForProxy(),
                     proxy_.Password.empty() ? password_ : password_ + "@" + proxy_.Password);
    case TIdFtpProxyType::fpcmTransparent:
      // The proxy's login comes first and in clear; TLS is then negotiated, so that the login to
      // the server itself is covered by it.
      status = proxyLogin();
      if (status.ok()) status = StartTls();
      if (!status.ok()) return status;
      return LoginAs(username_, password_);
    case TIdFtpProxyType::fpcmNone: break;
  }
  return LoginAs(username_, password_);
}

Status FtpClient::Connect() {
  if (control_) return Status::Error("already connected to the FTP server");
  // A new control connection starts its count at zero, which is what lets Reconnect clear the way
  // for another TLS data connection. The folder is forgotten too, since a fresh login starts in
  // the server's own choice of folder.
  dataTransfers_ = 0;
  folder_.clear();
  if (host_.empty()) return Status::Error("no FTP host is set");
  // Send would refuse these too, but only after a connection had been made, and the host name is
  // used for resolving and proxy requests before any command is sent. The passwords are left to
  // Send.
  for (const std::string* text : {&host_, &username_, &proxy_.UserName}) {
    if (HasLineBreak(*text)) return Status::Error("an FTP host or user name contains a line break");
  }
  // Login starts TLS only on the direct and the transparent path. With the other proxy types the
  // session would stay in clear without notice, so the combination is refused before connecting.
  if (tlsMode_ != FtpTlsMode::kOff && UsesFtpProxy() && proxy_.ProxyType != TIdFtpProxyType::fpcmTransparent) {
    return Status::Error("FTP over TLS cannot pass an FTP proxy that takes the login itself; use a transparent "
                         "proxy, SOCKS or a direct connection");
  }
  StatusOr<std::unique_ptr<Socket>> socket = UsesSocks()      ? OpenSocksConnect(host_, port_, true)
                                             : UsesFtpProxy() ? OpenTcp(proxy_.Host, proxy_.Port, true)
                                                              : OpenTcp(host_, port_, true);
  if (!socket.ok()) return socket.status();
  control_ = std::move(*socket);
  reader_ = FtpReplyReader();
  pending_.clear();

  const SteadyClock::time_point greetingDeadline = SteadyClock::now() + commandTimeout_;
  StatusOr<FtpReply> greeting = ReadReply(timeout_, greetingDeadline);
  // Code 120 announces that the server will be ready later, and the real greeting follows. Both
  // waits share one deadline, so the announcement does not buy the server more time.
  if (greeting.ok() && greeting->code == 120) greeting = ReadReply(timeout_, greetingDeadline);
  if (!greeting.ok()) return Fail(greeting.status());
  if (greeting->code != 220) return Fail(Status::Error("the FTP server did not greet: " + greeting->Text()));

  Status status = Login();
  // PBSZ has to come before PROT. "PROT P" makes the server expect TLS on each data connection,
  // matching the handshake in StartDataTransfer.
  if (status.ok() && tls_) status = Command("PBSZ", "0", {200});
  if (status.ok() && tls_) status = Command("PROT", "P", {200});
  if (status.ok()) {
    status = Command("TYPE", transferType_ == TIdFtpTransferType::ftBinary ? "I" : "A", {200});
  }
  // The answer is not used, so 500 from a server that does not know SYST is accepted instead of
  // failing the connection.
  if (status.ok()) status = Command("SYST", "", {200, 215, 500});
  if (!status.ok()) return Fail(status);
  Report(ftpReady, "Connection established");
  return Status::Ok();
}

// Remembers the folder as it was passed in. Reconnect sends the same text after a fresh login, so
// it has to lead to the same place from the login folder.
Status FtpClient::ChangeDir(const std::string& folder) {
  Status status = Command("CWD", folder, {200, 250});
  if (status.ok()) folder_ = folder;
  return status;
}

// The folder is copied first because Connect clears folder_. If the folder cannot be entered again
// the connection is closed, so that no later transfer lands in the wrong place.
Status FtpClient::Reconnect() {
  const std::string folder = folder_;
  Disconnect();
  Status status = Connect();
  if (status.ok() && !folder.empty()) status = ChangeDir(folder);
  if (!status.ok()) Disconnect();
  return status;
}

Status FtpClient::Delete(const std::string& name) { return Command("DELE", name, {250}); }

// Reads the number behind the code in the last reply line: "213 1048576" gives 1048576, while "213
// 12x" is malformed because a digit run must end at the line's end or a space. The preset -1 also
// catches an empty answer and an overflowing number.
StatusOr<std::int64_t> FtpClient::Size(const std::string& name) {
  Status status = Command("SIZE", name, {213});
  if (!status.ok()) return status;
  const std::string& line = lastReply_.lines.back();
  std::size_t at = line.find_first_not_of(' ', 4);
  std::int64_t size = -1;
  if (line.size() > 4 && at != std::string::npos) {
    auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), size);
    if (error != std::errc() || (end != line.data() + line.size() && *end != ' ')) size = -1;
  }
  if (size < 0) return Status::Error("the FTP server sent a malformed SIZE reply: " + lastReply_.Text());
  return size;
}

// Must run before the transfer command, because the server needs to know where the data goes.
// Passive mode connects at once; active mode only starts listening and announces the address. A
// data connection that cannot be set up usually leaves the control connection open.
StatusOr<std::unique_ptr<FtpClient::DataChannel>> FtpClient::OpenDataChannel() {
  auto channel = std::make_unique<DataChannel>();
  if (passive_) {
    Status status = Command("PASV", "", {227});
    if (!status.ok()) return status;
    std::optional<std::array<std::uint8_t, 6>> numbers = ParsePasvReply(lastReply_.Text());
    if (!numbers) return Fail(Status::Error("the FTP server sent a malformed PASV reply: " + lastReply_.Text()));
    // The port comes as two bytes, high one first: 195 and 80 give 195 * 256 + 80 = 50000.
    auto port = static_cast<std::uint16_t>((*numbers)[4] << 8 | (*numbers)[5]);
    // The address in the reply is ignored: data goes only to the server already talked to.
    StatusOr<std::unique_ptr<Socket>> socket =
        UsesSocks() ? OpenSocksConnect(host_, port, false)
                    : network_.Connect(NetAddress{control_->PeerAddress().ip, port}, timeout_);
    if (!socket.ok()) return Status::Error("data connection: " + socket.status().message());
    channel->socket = std::move(*socket);
    return channel;
  }

  NetAddress listening;
  if (UsesSocks()) {
    StatusOr<std::unique_ptr<Socket>> bind = OpenTcp(socks_->Host, socks_->Port, false);
    if (!bind.ok()) return Status::Error("data connection: " + bind.status().message());
    StatusOr<NetAddress> bound =
        SocksHandshake(**bind, *socks_, SocksCommand::kBind, host_, port_, network_, timeout_);
    if (!bound.ok()) return Status::Error("data connection: " + bound.status().message());
    listening = *bound;
    // A SOCKS server may name no address of its own in the reply. The address it was reached at is
    // then announced instead, since the FTP server could not connect to an empty one.
    if (listening.ip == "0.0.0.0" || listening.ip.empty()) listening.ip = (*bind)->PeerAddress().ip;
    channel->socksBind = std::move(*bind);
  } else {
    channel->expectedPeer = control_->PeerAddress().ip;
    StatusOr<std::unique_ptr<Listener>> listener = network_.Listen(control_->LocalAddress().ip);
    if (!listener.ok()) return Status::Error("data connection: " + listener.status().message());
    listening = (*listener)->Address();
    channel->listener = std::move(*listener);
  }
  Status status;
  if (listening.IsV6()) {
    status = Command("EPRT", "|2|" + listening.ip + "|" + std::to_string(listening.port) + "|", {200});
  } else {
    // PORT takes address and port as six numbers separated by commas; port 50000 becomes 195 and
    // 80 at the end. IPv6 addresses do not fit this form and go through EPRT above.
    std::string numbers = listening.ip;
    std::replace(numbers.begin(), numbers.end(), '.', ',');
    numbers += "," + std::to_string(listening.port >> 8) + "," + std::to_string(listening.port & 0xff);
    status = Command("PORT", numbers, {200});
  }
  if (!status.ok()) return status;
  return channel;
}

Status FtpClient::Append(std::istream& source, std::int64_t size, const std::string& name) {
  return Transfer("APPE", source, size, name);
}

Status FtpClient::Store(std::istream& source, std::int64_t size, const std::string& name) {
  return Transfer("STOR", source, size, name);
}

// Returns a socket ready for file bytes, or null with the reason in status. The order is fixed:
// prepare the channel, send the command, await the server's connection in active mode, then do the
// TLS handshake. Failures after the command was accepted go through Fail, because a final reply
// may still be on its way.
std::unique_ptr<Socket> FtpClient::StartDataTransfer(const char* verb, const std::string& name, Status& status) {
  if (tls_ && dataTransfers_ > 0) {
    // A TLS session resumes once: servers that insist on resumption (vsftpd) refuse the second
    // data connection of a control connection. Each further one gets a control connection of its
    // own, in the same folder.
    status = Reconnect();
    if (!status.ok()) return nullptr;
  }
  StatusOr<std::unique_ptr<DataChannel>> channel = OpenDataChannel();
  if (!channel.ok()) {
    status = channel.status();
    return nullptr;
  }
  status = Command(verb, name, {110, 125, 150});
  if (!status.ok()) return nullptr;

  DataChannel& data = **channel;
  if (data.listener) {
    // Only the server's own address may deliver the data connection, and connections from
    // elsewhere do not extend the wait.
    const SteadyClock::time_point deadline = SteadyClock::now() + timeout_;
    for (;;) {
      auto left = std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        status = Fail(Status::Error("data connection: the FTP server " + data.expectedPeer +
                                    " did not connect within " + Seconds(timeout_)));
        return nullptr;
      }
      StatusOr<std::unique_ptr<Socket>> socket = data.listener->Accept(left);
      // An accept that ends within 20 ms of the deadline counts as a timeout. Going round again
      // lets the check above produce the message that names the server.
      if (!socket.ok() && SteadyClock::now() + std::chrono::milliseconds(20) >= deadline) continue;
      if (!socket.ok()) {
        status = Fail(Status::Error("data connection: " + socket.status().message()));
        return nullptr;
      }
      if ((*socket)->PeerAddress().ip == data.expectedPeer) {
        data.socket = std::move(*socket);
        break;
      }
    }
    data.listener.reset();
  } else if (data.socksBind) {
    StatusOr<NetAddress> peer = SocksAwaitBind(*data.socksBind, *socks_, timeout_);
    if (!peer.ok()) {
      status = Fail(Status::Error("data connection: " + peer.status().message()));
      return nullptr;
    }
    // With SOCKS BIND no second socket appears: the connection that carried the request becomes
    // the data connection.
    data.socket = std::move(data.socksBind);
  }
  ++dataTransfers_;
  if (tls_) {
    StatusOr<std::unique_ptr<Socket>> secured = tls_->Handshake(std::move(data.socket), timeout_);
    if (!secured.ok()) {
      status = Fail(Status::Error("data connection: " + secured.status().message()));
      return nullptr;
    }
    data.socket = std::move(*secured);
  }
  status = Status::Ok();
  return std::move(data.socket);
}

// Called after the data socket is closed, even when the transfer failed locally, because the
// server still sends a reply that the next command would otherwise take for its own. After a local
// failure it waits at most 10 seconds. A local error outlives a positive reply, since a server may
// well call a shortened upload complete.
Status FtpClient::FinishTransfer(const std::string& name, Status transfer, bool events) {
  if (transfer.ok() && events) Report(ftpReady, "Transfer complete");
  StatusOr<FtpReply> reply = ReadReply(transfer.ok() ? timeout_ : std::min(timeout_, Timeout(10000)));
  if (!reply.ok()) return Fail(transfer.ok() ? reply.status() : transfer);
  if (reply->code == 426 || reply->code == 450) {
    FtpReply first = *reply;
    StatusOr<FtpReply> second = ReadReply(std::min(timeout_, kAbortReplyGrace));
    if (events) Report(ftpAborted, "Transfer aborted");
    Status aborted = Status::Error("the FTP server aborted the transfer of " + name + ": " + first.Text());
    // Without the second reply it is unknown whether one is still coming, and a late one would be
    // read as the answer to the next command. Closing the connection rules that out.
    if (!second.ok()) return Fail(aborted);
    return aborted;
  }
  if (reply->code != 225 && reply->code != 226 && reply->code != 250) {
    return Status::Error("the FTP server refused the transfer of " + name + ": " + reply->Text());
  }
  return transfer;
}

Status FtpClient::Transfer(const char* verb, std::istream& source, std::int64_t size, const std::string& name) {
  if (!control_) return Status::Error("not connected to the FTP server");
  // Checked here because StartDataTransfer may reconnect and opens a data channel before Send
  // would get to see the name.
  if (HasLineBreak(name)) return Status::Error("the remote file name contains a line break: refused");
  Report(ftpTransfer, "Starting FTP transfer");
  Status status;
  std::unique_ptr<Socket> socket = StartDataTransfer(verb, name, status);
  if (!socket) return status;

  if (OnWorkBegin) OnWorkBegin(size);
  Status sending = Status::Ok();
  std::vector<char> block(kTransferBlockSize);
  std::int64_t sent = 0;
  lastSent_ = 0;
  // The loop below does not run for an empty file, so its one progress call is made here.
  if (size == 0 && OnWork) OnWork(0);
  while (sent < size) {
    // Never reads past the announced size, so a file that grows during the upload is sent only up
    // to that size. If it shrinks, for example to 60 of 100 bytes, the 60 are sent and the next
    // read gives 0, which ends the upload with an error.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - sent, kTransferBlockSize));
    source.read(block.data(), static_cast<std::streamsize>(want));
    auto got = static_cast<std::size_t>(source.gcount());
    if (got == 0) {
      sending = Status::Error("the local file ended after " + std::to_string(sent) + " of " +
                              std::to_string(size) + " bytes");
      break;
    }
    sending = socket->Write(std::string_view(block.data(), got), timeout_);
    if (!sending.ok()) {
      sending = Status::Error("data connection: " + sending.message());
      break;
    }
    sent += static_cast<std::int64_t>(got);
    lastSent_ = sent;
    if (OnWork) OnWork(sent);
  }
  // The final reply comes once the server has everything: first wait, with progress as the
  // measure, for the bytes still under way.
  if (sending.ok()) {
    sending = socket->Finish(timeout_);
    if (!sending.ok()) sending = Status::Error("data connection: " + sending.message());
  }
  // Closing the data connection marks the end of the file for the server. It has to happen before
  // the final reply is awaited.
  socket.reset();
  return FinishTransfer(name, sending);
}

// Asks for the size first, so that a missing remote file is noticed before a local one is created.
// A server that refuses SIZE with a code other than 550 does not stop the download; the size then
// stays -1 and the length is not checked.
Status FtpClient::RetrieveFile(const std::string& name, platform::FileSystem& files, const std::string& localPath) {
  if (!control_) return Status::Error("not connected to the FTP server");
  if (HasLineBreak(name)) return Status::Error("the remote file name contains a line break: refused");
  std::int64_t size = -1;
  StatusOr<std::int64_t> answered = Size(name);
  if (answered.ok()) {
    size = *answered;
  } else if (!control_) {
    return answered.status();
  } else if (lastReply_.code == 550) {
    return Status::Error("the FTP server has no file " + name + ": " + lastReply_.Text());
  } else if (lastReply_.code == 213) {
    return answered.status();  // a SIZE reply that is no number
  }

  StatusOr<std::unique_ptr<platform::WritableFile>> target = files.CreateNewFile(localPath);
  if (!target.ok()) return target.status();
  Status status = Receive(name, size, **target);
  // A failure on closing counts as a failed download, because the last bytes may not have reached
  // the disk. Any failure from here on removes the partial file, whereas a failed CreateNewFile
  // returned earlier and deletes nothing.
  Status closed = (*target)->Close();
  if (status.ok() && !closed.ok()) status = closed;
  if (!status.ok()) (void)files.DeleteFile(localPath);
  return status;
}

// A size of -1 means unknown and switches both length checks off. With events false the transfer's
// own reports and progress calls are left out, but a reconnect inside StartDataTransfer still
// reports its steps. lastSent_ counts received bytes here.
Status FtpClient::Receive(const std::string& name, std::int64_t size, platform::WritableFile& target,
                          const char* verb, bool events) {
  if (events) Report(ftpTransfer, "Starting FTP transfer");
  Status status;
  std::unique_ptr<Socket> socket = StartDataTransfer(verb, name, status);
  if (!socket) return status;

  if (events && OnWorkBegin) OnWorkBegin(size);
  Status receiving = Status::Ok();
  std::vector<char> block(kTransferBlockSize);
  std::int64_t received = 0;
  lastSent_ = 0;
  for (;;) {
    StatusOr<std::size_t> got = socket->Read(block.data(), block.size(), timeout_);
    if (!got.ok()) {
      receiving = Status::Error("data connection: " + got.status().message());
      break;
    }
    if (*got == 0) break;
    received += static_cast<std::int64_t>(*got);
    // Checked before writing, so the target never gets more than the expected size: of 100
    // expected bytes, a block that brings the total to 101 is refused whole.
    if (size >= 0 && received > size) {
      receiving = Status::Error("the FTP server sent more than the " + std::to_string(size) + " bytes of " + name);
      break;
    }
    receiving = target.Write(block.data(), *got);
    if (!receiving.ok()) break;
    lastSent_ = received;
    if (events && OnWork) OnWork(received);
  }
  socket.reset();
  Status finished = FinishTransfer(name, receiving, events);
  // In stream mode a broken connection can look like a normal end of file, so a positive final
  // reply alone does not prove that everything arrived.
  if (finished.ok() && size >= 0 && received != size) {
    return Status::Error("the transfer of " + name + " ended after " + std::to_string(received) + " of " +
                         std::to_string(size) + " bytes");
  }
  return finished;
}

Status FtpClient::AppendFile(const std::string& localPath, const std::string& name) {
  return TransferFile("APPE", localPath, name);
}

Status FtpClient::StoreFile(const std::string& localPath, const std::string& name) {
  return TransferFile("STOR", localPath, name);
}

// The size is taken once by seeking to the end, and tellg gives -1 when that fails. Transfer then
// sends exactly that many bytes from the start.
Status FtpClient::TransferFile(const char* verb, const std::string& localPath, const std::string& name) {
  std::ifstream file(platform::PathFromUtf8(localPath), std::ios::binary);
  if (!file) return Status::Error("cannot open " + localPath + " for the upload");
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) return Status::Error("cannot read " + localPath + " for the upload");
  return Transfer(verb, file, static_cast<std::int64_t>(size), name);
}

namespace {

// Bytes received into memory, up to a limit.
class MemoryTarget : public platform::WritableFile {
 public:
  explicit MemoryTarget(std::size_t limit) : limit_(limit) {}
  Status Write(const void* data, std::size_t count) override {
    // A block that would pass the limit is refused whole rather than cut: with a limit of 10 and 8
    // bytes held, 2 more fit and 3 are an error.
    if (text.size() + count > limit_) return Status::Error("more than " + std::to_string(limit_) + " bytes");
    text.append(static_cast<const char*>(data), count);
    return Status::Ok();
  }
  std::uint64_t Position() const override { return text.size(); }
  Status Sync() override { return Status::Ok(); }
  Status Close() override { return Status::Ok(); }
  std::string text;

 private:
  std::size_t limit_;
};

}  // namespace

// RNFR only names the source and is answered with 350, asking for more; RNTO must follow directly
// to complete the rename.
Status FtpClient::Rename(const std::string& from, const std::string& to) {
  Status status = Command("RNFR", from, {350});
  if (status.ok()) status = Command("RNTO", to, {250});
  return status;
}

// Fetches the listing into memory and cuts it into bare names. Lines may end in CR LF or LF, and
// the last one may have no ending. Folder parts are dropped, so "pub/a.zip" gives "a.zip", and
// lines left empty are skipped along with "." and "..".
StatusOr<std::vector<std::string>> FtpClient::NameList() {
  if (!control_) return Status::Error("not connected to the FTP server");
  MemoryTarget target(kMaxListing);
  Status status = Receive("", -1, target, "NLST", /*events=*/false);
  if (!status.ok()) return status;
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at < target.text.size()) {
    std::size_t end = target.text.find('\n', at);
    if (end == std::string::npos) end = target.text.size();
    std::string line = target.text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t slash = line.find_last_of('/');
    if (slash != std::string::npos) line.erase(0, slash + 1);
    if (!line.empty() && line != "." && line != "..") names.push_back(std::move(line));
  }
  return names;
}

// A text longer than limit is an error, not a shortened result.
StatusOr<std::string> FtpClient::RetrieveText(const std::string& name, std::size_t limit) {
  if (!control_) return Status::Error("not connected to the FTP server");
  if (HasLineBreak(name)) return Status::Error("the remote file name contains a line break: refused");
  MemoryTarget target(limit);
  Status status = Receive(name, -1, target, "RETR", /*events=*/false);
  if (!status.ok()) return status;
  return std::move(target.text);
}

// Closes the socket without sending QUIT. Calling it again when not connected does nothing
// visible, so Fail and Reconnect may both reach it. The reader and pending_ are emptied so that
// leftovers of this session are not read as replies in the next; folder_ is kept until Connect
// clears it.
void FtpClient::Disconnect() {
  if (!control_) {
    tls_.reset();
    return;
  }
  Report(hsDisconnecting, "Disconnecting.");
  control_.reset();
  tls_.reset();
  reader_ = FtpReplyReader();
  pending_.clear();
  Report(hsDisconnected, "Disconnected.");
}

}  // namespace ombrel::net
