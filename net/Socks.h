// SOCKS 4, 4A (the SOCKS 4 protocol with the 4A extension for host names) and 5 (RFC 1928, with the
// user name and password authentication of RFC 1929): the handshakes a client runs over a
// connection to the SOCKS server to reach a host through it (CONNECT) or to have the server
// accept one connection for it (BIND).
//
// Thread-safety: functions only; the socket belongs to the caller.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Network.h"
#include "platform/Status.h"

namespace ombrel::net {

// The platform's sockets and status values, which this layer is built on.
using platform::NetAddress;
using platform::Network;
using platform::Socket;
using platform::Status;
using platform::StatusOr;
using platform::Timeout;

enum class SocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class SocksAuthentication { saNoAuthentication, saUsernamePassword };

// Where the SOCKS server is and how to log in to it. For SOCKS 4 and 4A the user name travels
// as the request's user id; the password is used by SOCKS 5 only.
struct SocksInfo {
  SocksVersion Version = SocksVersion::svNoSocks;
  std::string Host;
  std::uint16_t Port = 1080;
  SocksAuthentication Authentication = SocksAuthentication::saNoAuthentication;
  std::string Username;
  std::string Password;
};

enum class SocksCommand : std::uint8_t { kConnect = 1, kBind = 2 };

// Runs the handshake for `command` to `host`:`port` over `proxy`, a fresh connection to the SOCKS
// server, and returns the address the server reports (for BIND: where it listens). SOCKS 4 needs
// an address: a host name is resolved here through `network`; 4A and 5 pass names to the server.
// After a CONNECT the socket carries the connection to the host.
StatusOr<NetAddress> SocksHandshake(Socket& proxy, const SocksInfo& info, SocksCommand command,
                                    const std::string& host, std::uint16_t port, Network& network,
                                    Timeout timeout);

// After a BIND: waits for the server's second reply, sent when the peer has connected, and returns
// the peer's address. From then on the socket carries that connection.
StatusOr<NetAddress> SocksAwaitBind(Socket& proxy, const SocksInfo& info, Timeout timeout);

}  // namespace ombrel::net
