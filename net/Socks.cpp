/*
 * Turns a connection to a SOCKS server into one that reaches a host, or that accepts one
 * connection on the caller's behalf. SocksHandshake picks the SOCKS 4 or SOCKS 5 exchange by
 * version; each builds its request as raw bytes, writes it, and hands over to the matching reply
 * reader, which yields the address the server reports. SocksAwaitBind uses the same readers for
 * the second reply of a BIND, so it comes after a successful handshake on the same socket. Nothing
 * is kept between calls, and failures come back as a Status whose text says which step or side
 * refused.
 */
#include "net/Socks.h"

#include <string_view>

namespace ombrel::net {
namespace {

// Parses a dotted IPv4 address; false for anything else.
bool ParseIPv4(const std::string& text, std::uint8_t out[4]) {
  int part = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  // Runs one step past the last character, so that the end of the text closes the fourth number
  // just as a dot closes the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // An empty part ("1..2"), a part above 255 and a fifth part all end here; the part check
      // also keeps the write below inside `out`. Parts stored before a failure stay in `out`, so a
      // caller must not rely on its old contents after false.
      if (digits == 0 || value > 255 || part > 3) return false;
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
      // With at most three digits the value cannot pass 999, so it never overflows before the
      // range check.
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++digits;
    } else {
      return false;
    }
  }
  return part == 4;
}

std::string Ipv4Text(const unsigned char* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
         "." + std::to_string(bytes[3]);
}

std::string Socks4Reason(unsigned char code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "the SOCKS server cannot reach the client's identd";
    case 93: return "the user id was not accepted";
    default: return "unknown reply " + std::to_string(code);
  }
}

std::string Socks5Reason(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply " + std::to_string(code);
  }
}

// Reads a SOCKS 4 reply: VN (0), CD (90 granted), DSTPORT, DSTIP.
StatusOr<NetAddress> ReadSocks4Reply(Socket& proxy, Timeout timeout) {
  // A SOCKS 4 reply has a fixed size. Just these 8 bytes are asked for, because whatever follows
  // on the socket belongs to the connection to the host.
  unsigned char reply[8];
  Status read = ReadExactly(proxy, reinterpret_cast<char*>(reply), sizeof reply, timeout);
  if (!read.ok()) return Status::Error("SOCKS server: " + read.message());
  if (reply[0] != 0) return Status::Error("SOCKS server: malformed SOCKS 4 reply");
  if (reply[1] != 90) return Status::Error("SOCKS server: " + Socks4Reason(reply[1]));
  NetAddress address;
  // The port comes high byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
  address.port = static_cast<std::uint16_t>(reply[2] << 8 | reply[3]);
  address.ip = Ipv4Text(reply + 4);
  return address;
}

// Reads a SOCKS 5 reply: VER, REP, RSV, ATYP, BND.ADDR, BND.PORT.
StatusOr<NetAddress> ReadSocks5Reply(Socket& proxy, Timeout timeout) {
  // The reply's length depends on the address type in its fourth byte, so this fixed part is read
  // first and the rest once the length is known.
  unsigned char head[4];
  Status read = ReadExactly(proxy, reinterpret_cast<char*>(head), sizeof head, timeout);
  if (!read.ok()) return Status::Error("SOCKS server: " + read.message());
  if (head[0] != 5) return Status::Error("SOCKS server: malformed SOCKS 5 reply");
  if (head[1] != 0) return Status::Error("SOCKS server: " + Socks5Reason(head[1]));
  // Holds the longest case: a name of 255 bytes, as its length is a single byte, plus 2 for the
  // port.
  unsigned char address[260];
  std::size_t length = 0;
  NetAddress result;
  switch (head[3]) {
    case 1: length = 4; break;
    case 4: length = 16; break;
    case 3: {
      Status got = ReadExactly(proxy, reinterpret_cast<char*>(address), 1, timeout);
      if (!got.ok()) return Status::Error("SOCKS server: " + got.message());
      // The length is saved before the next read, which overwrites the buffer from its start.
      length = address[0];
      break;
    }
    default: return Status::Error("SOCKS server: unknown address type in reply");
  }
  Status got = ReadExactly(proxy, reinterpret_cast<char*>(address), length + 2, timeout);
  if (!got.ok()) return Status::Error("SOCKS server: " + got.message());
  if (head[3] == 1) {
    result.ip = Ipv4Text(address);
  } else if (head[3] == 4) {
    static const char kHex[] = "0123456789abcdef";
    // Two bytes make one group, written with all four digits and without shortening runs of zeros:
    // the loopback address becomes 0000:0000:0000:0000:0000:0000:0000:0001.
    for (int i = 0; i < 16; i += 2) {
      if (i > 0) result.ip += ':';
      for (int j = i; j < i + 2; ++j) {
        result.ip += kHex[address[j] >> 4];
        result.ip += kHex[address[j] & 15];
      }
    }
  } else {
    result.ip.assign(reinterpret_cast<char*>(address), length);
  }
  result.port = static_cast<std::uint16_t>(address[length] << 8 | address[length + 1]);
  return result;
}

StatusOr<NetAddress> Socks4(Socket& proxy, const SocksInfo& info, SocksCommand command,
                            const std::string& host, std::uint16_t port, Network& network,
                            Timeout timeout) {
  std::uint8_t ip[4] = {0, 0, 0, 1};  // 0.0.0.x asks a 4A server to resolve the name
  bool byName = false;
  // A host that is already a dotted address is sent as it is under both versions; only a name
  // takes the branches below.
  if (!ParseIPv4(host, ip)) {
    if (info.Version == SocksVersion::svSocks4A) {
      byName = true;
      ip[0] = ip[1] = ip[2] = 0;
      ip[3] = 1;
    } else {
      StatusOr<std::vector<std::string>> addresses = network.Resolve(host, timeout);
      if (!addresses.ok()) return addresses.status();
      bool found = false;
      for (const std::string& a : *addresses) {
        // The resolver's list may hold other kinds of address; the first that parses as IPv4 is
        // used, and the rest are not tried if the server cannot reach it.
        if (ParseIPv4(a, ip)) {
          found = true;
          break;
        }
      }
      if (!found) return Status::Error("SOCKS 4 needs an IPv4 address for " + host);
    }
  }
  // Both fields end at a zero byte in the request, so one inside them would cut the field short
  // and shift what the server reads next.
  if (info.Username.find('\0') != std::string::npos || host.find('\0') != std::string::npos) {
    return Status::Error("SOCKS 4: a name contains a zero byte");
  }
  std::string request;
  // A CONNECT to port 80 starts 04 01 00 50, followed by the four address bytes, the user name and
  // its closing zero.
  request += '\x04';
  request += static_cast<char>(command);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  request.append(reinterpret_cast<const char*>(ip), 4);
  request += info.Username;
  request += '\0';
  if (byName) {
    request += host;
    request += '\0';
  }
  Status sent = proxy.Write(request, timeout);
  if (!sent.ok()) return Status::Error("SOCKS server: " + sent.message());
  return ReadSocks4Reply(proxy, timeout);
}

StatusOr<NetAddress> Socks5(Socket& proxy, const SocksInfo& info, SocksCommand command,
                            const std::string& host, std::uint16_t port, Timeout timeout) {
  // With a password configured both methods are offered, so the server may still choose no
  // authentication, and then the login step is skipped.
  const bool withPassword = info.Authentication == SocksAuthentication::saUsernamePassword;
  // Greeting: the methods offered (0 no authentication, 2 user name and password).
  std::string greeting = withPassword ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  Status sent = proxy.Write(greeting, timeout);
  if (!sent.ok()) return Status::Error("SOCKS server: " + sent.message());
  unsigned char choice[2];
  Status read = ReadExactly(proxy, reinterpret_cast<char*>(choice), 2, timeout);
  if (!read.ok()) return Status::Error("SOCKS server: " + read.message());
  if (choice[0] != 5) return Status::Error("SOCKS server: not a SOCKS 5 server");
  // Accepts only a method that was offered: 2 without a configured password is refused, so the
  // login below runs only when the caller asked for it.
  if (choice[1] == 0xff || (choice[1] != 0 && !(withPassword && choice[1] == 2))) {
    return Status::Error("SOCKS server: none of the offered authentication methods was accepted");
  }
  if (choice[1] == 2) {
    // Each length travels in one byte; a longer value would wrap and misstate where the field
    // ends.
    if (info.Username.size() > 255 || info.Password.size() > 255) {
      return Status::Error("SOCKS 5: the user name or password is longer than 255 bytes");
    }
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(info.Username.size());
    auth += info.Username;
    auth += static_cast<char>(info.Password.size());
    auth += info.Password;
    sent = proxy.Write(auth, timeout);
    if (!sent.ok()) return Status::Error("SOCKS server: " + sent.message());
    unsigned char status[2];
    read = ReadExactly(proxy, reinterpret_cast<char*>(status), 2, timeout);
    if (!read.ok()) return Status::Error("SOCKS server: " + read.message());
    if (status[1] != 0) return Status::Error("SOCKS server: user name or password refused");
  }
  std::string request("\x05", 1);
  request += static_cast<char>(command);
  request += '\0';
  std::uint8_t ip[4];
  if (ParseIPv4(host, ip)) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(ip), 4);
  } else {
    // The name's length is a single byte as well, and an empty name gives the server nothing to
    // resolve.
    if (host.empty() || host.size() > 255) return Status::Error("SOCKS 5: bad host name length");
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  sent = proxy.Write(request, timeout);
  if (!sent.ok()) return Status::Error("SOCKS server: " + sent.message());
  return ReadSocks5Reply(proxy, timeout);
}

}  // namespace

StatusOr<NetAddress> SocksHandshake(Socket& proxy, const SocksInfo& info, SocksCommand command,
                                    const std::string& host, std::uint16_t port, Network& network,
                                    Timeout timeout) {
  switch (info.Version) {
    case SocksVersion::svSocks4:
    case SocksVersion::svSocks4A: return Socks4(proxy, info, command, host, port, network, timeout);
    case SocksVersion::svSocks5: return Socks5(proxy, info, command, host, port, timeout);
    case SocksVersion::svNoSocks: break;
  }
  // Reached with svNoSocks, before anything has been written to the socket.
  return Status::Error("no SOCKS version chosen");
}

// Needs the same `info` as the handshake, since the version alone decides which reply format is
// expected.
StatusOr<NetAddress> SocksAwaitBind(Socket& proxy, const SocksInfo& info, Timeout timeout) {
  if (info.Version == SocksVersion::svSocks5) return ReadSocks5Reply(proxy, timeout);
  return ReadSocks4Reply(proxy, timeout);
}

}  // namespace ombrel::net
