// TCP connections for the FTP client and its proxies: name resolution, outgoing connections and a
// listener for active-mode data connections. Every operation that waits takes a time-out, the
// longest time it may pass without progress, so a silent peer never blocks a caller for good.
//
// Thread-safety: Network is safe to use from any thread; a Socket or Listener belongs to one
// thread at a time. Closing happens in the destructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

using Timeout = std::chrono::milliseconds;

// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1") and a port.
struct NetAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool IsV6() const { return ip.find(':') != std::string::npos; }
  // "1.2.3.4:21" or "[::1]:21".
  std::string ToString() const;
};

// Whether `text` is a numeric IPv4 or IPv6 address.
bool IsNumericAddress(std::string_view text);

class Socket {
 public:
  virtual ~Socket() = default;
  // Reads up to `size` bytes, at least one; 0 means the peer closed its side. Fails when no byte
  // arrives within `timeout`.
  virtual StatusOr<std::size_t> Read(char* buffer, std::size_t size, Timeout timeout) = 0;
  // Writes all of `data`; fails when no byte can be written for `timeout`.
  virtual Status Write(std::string_view data, Timeout timeout) = 0;
  // Ends the sending side and waits until the peer has taken every byte written so far; fails
  // when that makes no progress for `timeout`. Reading stays possible. A link that is slow but
  // moving is waited for however long it takes.
  virtual Status Finish(Timeout timeout) {
    (void)timeout;
    return Status::Ok();
  }
  // Ends the connection both ways, so that a Read or Write waiting in another thread returns at
  // once (with 0 bytes or a failure). The only call that may come from another thread.
  virtual void Interrupt() {}
  virtual NetAddress LocalAddress() const = 0;
  // The peer's address; still known after the peer has gone.
  virtual NetAddress PeerAddress() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits up to `timeout` for the next incoming connection.
  virtual StatusOr<std::unique_ptr<Socket>> Accept(Timeout timeout) = 0;
  // The address and port the listener is bound to.
  virtual NetAddress Address() const = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // The numeric addresses of `host` (a name or a numeric address), IPv4 first.
  virtual StatusOr<std::vector<std::string>> Resolve(const std::string& host, Timeout timeout) = 0;
  virtual StatusOr<std::unique_ptr<Socket>> Connect(const NetAddress& address, Timeout timeout) = 0;
  // Listens on `ip` at a port the system picks, for one connection or a few.
  StatusOr<std::unique_ptr<Listener>> Listen(const std::string& ip) { return ListenOn(NetAddress{ip, 0}, 4); }
  // Listens on `address` for a server (port 0: one the system picks), keeping up to `backlog`
  // connections until they are accepted. The port is never shared with another listening
  // socket.
  virtual StatusOr<std::unique_ptr<Listener>> ListenOn(const NetAddress& address, int backlog) = 0;

  // The operating system's network. Defined by the backend.
  static Network& Default();
};

// Reads exactly `size` bytes; a peer that closes early is a failure.
Status ReadExactly(Socket& socket, char* buffer, std::size_t size, Timeout timeout);

// For the backends' Resolve: runs `lookUp` (the system's name look-up of `host`, which has no
// time-out of its own) in a thread that may outlive the call, and waits for it up to `timeout`.
// The addresses come IPv4 first; none found is a failure.
StatusOr<std::vector<std::string>> ResolveInThread(const std::string& host, Timeout timeout,
                                                   std::function<StatusOr<std::vector<NetAddress>>()> lookUp);

}  // namespace ombrel::platform
