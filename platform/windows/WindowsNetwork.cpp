// The network on Winsock: non-blocking sockets, select() for every wait.
#include "platform/windows/WindowsSockets.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows::Readiness;

// Timeout counts milliseconds, so 1500 becomes "1.500 s". The cut at five characters costs
// decimals as the number grows: 120000 gives "120.0 s".
std::string Seconds(Timeout timeout) { return std::to_string(timeout.count() / 1000.0).substr(0, 5) + " s"; }

// Waits until `socket` is ready; fails on time-out.
Status WaitFor(SOCKET socket, bool forWrite, Timeout timeout, const std::string& what) {
  // Both Read and Write come here after WSAEWOULDBLOCK. Ok means only that the call is worth
  // trying again, so they loop back to recv or send instead of counting on data or room.
  switch (windows::WaitSocket(socket, forWrite ? windows::WaitFor::kWrite : windows::WaitFor::kRead, timeout)) {
    case Readiness::kReady:
      return Status::Ok();
    case Readiness::kTimedOut:
      return Status::Error(what + ": timed out after " + Seconds(timeout));
    case Readiness::kFailed:
      break;
  }
  return windows::SocketStatus(what);
}

// A non-blocking, non-inheritable stream socket, or INVALID_SOCKET.
SOCKET MakeSocket(int family) {
  // The no-inherit flag applies from creation on, so a process started by another thread at that
  // moment cannot pick up the socket.
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    // Windows 7 before SP1 does not know WSA_FLAG_NO_HANDLE_INHERIT.
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    // closesocket may overwrite the thread's last error. It is put back because the callers report
    // the failure of MakeSocket from there.
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}

// One connected stream. It owns the handle, and keeps what Finish received so that a later Read
// still delivers it in order.
class WindowsSocket : public Socket {
 public:
  // Takes over the handle. TCP_NODELAY sends small writes at once instead of holding them until
  // earlier data is acknowledged; the result is ignored because the connection works without it.
  WindowsSocket(SOCKET socket, NetAddress peer) : socket_(socket), peer_(std::move(peer)) {
    BOOL one = TRUE;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  ~WindowsSocket() override { ::closesocket(socket_); }

  // Shuts both directions but leaves the handle open, so a Read or Write running in another thread
  // does not end up using a closed, perhaps reused, handle. The destructor is what closes it.
  void Interrupt() override { (void)::shutdown(socket_, SD_BOTH); }

  // Serves the bytes stored by Finish first, then the end Finish saw, and only then asks the
  // socket. A result of 0 for a non-empty buffer means that the peer has ended its side.
  StatusOr<std::size_t> Read(char* buffer, std::size_t size, Timeout timeout) override {
    if (pendingAt_ < pending_.size()) {
      // With 10 stored bytes and a buffer of 4, three calls return 4, 4 and 2 while pendingAt_
      // goes 4, 8, 10; the next call passes on to ended_.
      const std::size_t n = std::min(size, pending_.size() - pendingAt_);
      std::memcpy(buffer, pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      return n;
    }
    if (ended_) return std::size_t{0};
    // recv takes an int, so a larger buffer is filled only up to 1 GiB per call; the caller learns
    // the real count from the result.
    const int ask = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    for (;;) {
      // Tried before any wait, so data that has already arrived costs no select().
      const int n = ::recv(socket_, buffer, ask, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) return windows::SocketStatus("receive from " + peer_.ToString(), error);
      // The whole timeout is given to each wait, not shared among the rounds of the loop.
      Status waited = WaitFor(socket_, false, timeout, "receive from " + peer_.ToString());
      if (!waited.ok()) return waited;
    }
  }

  // Returns Ok once Winsock has accepted every byte, which does not mean that the peer has it;
  // Finish waits for that. The timeout limits each wait for room, so a long transfer may take
  // longer in all. Empty data succeeds without touching the socket.
  Status Write(std::string_view data, Timeout timeout) override {
    while (!data.empty()) {
      const int n = ::send(socket_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
      if (n > 0) {
        // A non-blocking send may take only part: if 6 of 10 bytes go, the view moves on and the
        // next round offers the other 4.
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int error = ::WSAGetLastError();
      // The error code means something only after SOCKET_ERROR; a full send buffer is the one such
      // failure that leads to a wait.
      if (n == SOCKET_ERROR && error != WSAEWOULDBLOCK) {
        return windows::SocketStatus("send to " + peer_.ToString(), error);
      }
      Status waited = WaitFor(socket_, true, timeout, "send to " + peer_.ToString());
      if (!waited.ok()) return waited;
    }
    return Status::Ok();
  }

  // Winsock cannot tell how many bytes the peer has not acknowledged yet: the sending side is
  // closed and the peer's end of the connection awaited instead, which comes only after it has
  // read every byte. Bytes the peer sends meanwhile are kept for Read and count as progress.
  Status Finish(Timeout timeout) override {
    const std::string what = "send to " + peer_.ToString();
    // Nothing can be sent after this, so Finish belongs after the last Write. Data already queued
    // still goes out ahead of the end mark.
    if (::shutdown(socket_, SD_SEND) != 0) {
      return windows::SocketStatus("close the connection to " + peer_.ToString());
    }
    char scratch[4096];
    for (;;) {
      const int n = ::recv(socket_, scratch, sizeof scratch, 0);
      if (n == 0) {
        // Remembered so that Read, once the stored bytes are used up, reports the end without
        // asking the socket again.
        ended_ = true;
        return Status::Ok();
      }
      if (n > 0) {
        pending_.append(scratch, static_cast<std::size_t>(n));
        continue;
      }
      const int error = ::WSAGetLastError();
      // A reset or an abort here means the connection broke off without an orderly end, so
      // delivery cannot be assumed.
      if (error == WSAECONNRESET || error == WSAECONNABORTED) {
        return Status::Error(what + ": the peer closed the connection before it had read everything");
      }
      if (error != WSAEWOULDBLOCK) return windows::SocketStatus(what, error);
      // Each wait starts with the full timeout again, so a peer that keeps sending keeps Finish
      // going.
      switch (windows::WaitSocket(socket_, windows::WaitFor::kRead, timeout)) {
        case Readiness::kReady:
          continue;
        case Readiness::kTimedOut:
          return Status::Error(what + ": the peer did not take the data within " + Seconds(timeout));
        case Readiness::kFailed:
          return windows::SocketStatus(what);
      }
    }
  }

  NetAddress LocalAddress() const override {
    sockaddr_storage storage{};
    int length = sizeof storage;
    // On failure the caller gets a default NetAddress instead of an error.
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return windows::FromSockaddr(storage);
  }

  NetAddress PeerAddress() const override { return peer_; }

 private:
  SOCKET socket_;
  NetAddress peer_;  // kept: getpeername fails once the peer has gone
  std::string pending_;  // what the peer sent while Finish waited, not read yet
  // Index of the first stored byte not yet handed out; equal to the size of pending_ when none is
  // left. Bytes are not erased, only passed over.
  std::size_t pendingAt_ = 0;
  bool ended_ = false;  // Finish saw the peer's end
};

class WindowsListener : public Listener {
 public:
  explicit WindowsListener(SOCKET socket) : socket_(socket) {}
  ~WindowsListener() override { ::closesocket(socket_); }

  // Unlike Read and Write, one deadline covers the whole call, so connections that vanish before
  // they are taken do not lengthen the wait.
  StatusOr<std::unique_ptr<Socket>> Accept(Timeout timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
      sockaddr_storage peer{};
      int length = sizeof peer;
      SOCKET s = ::accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (s != INVALID_SOCKET) {
        // An accepted socket inherits the listener's non-blocking mode; not its inheritability.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        return std::unique_ptr<Socket>(new WindowsSocket(s, windows::FromSockaddr(peer)));
      }
      const int error = ::WSAGetLastError();
      if (error == WSAECONNRESET) continue;  // the peer gave up before we took it
      if (error != WSAEWOULDBLOCK) return windows::SocketStatus("accept a connection", error);
      // With a timeout of 5000 ms and 1200 ms spent, about 3800 ms are left. Past the deadline the
      // difference is negative and becomes 0.
      auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
      if (left.count() < 0) left = Timeout(0);
      switch (windows::WaitSocket(socket_, windows::WaitFor::kRead, left)) {
        case Readiness::kReady:
          continue;
        case Readiness::kTimedOut:
          return Status::Error("wait for the data connection: timed out after " + Seconds(timeout));
        case Readiness::kFailed:
          return windows::SocketStatus("wait for the data connection");
      }
    }
  }

  // Asks the socket, not the caller's request: after listening on port 0 this gives the port the
  // system picked.
  NetAddress Address() const override {
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return windows::FromSockaddr(storage);
  }

 private:
  SOCKET socket_;
};

class WindowsNetwork : public Network {
 public:
  StatusOr<std::vector<std::string>> Resolve(const std::string& host, Timeout timeout) override {
    if (host.empty()) return Status::Error("no host name given");
    // An address needs no lookup and is returned just as it was written.
    if (IsNumericAddress(host)) return std::vector<std::string>{host};
    if (!windows::StartWinsock()) return Status::Error("resolve host " + host + ": Winsock cannot be started");
    // GetAddrInfoW blocks and has no time-out of its own, hence the thread. The lambda holds its
    // own copy of the host, so it does not depend on the caller's string.
    return ResolveInThread(host, timeout, [host]() -> StatusOr<std::vector<NetAddress>> {
      ADDRINFOW hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type, the same address could be listed once for each type.
      hints.ai_socktype = SOCK_STREAM;
      ADDRINFOW* list = nullptr;
      const std::wstring wide = windows::Widen(host);
      const int error = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &list);
      if (error != 0) return windows::SocketStatus("resolve host " + host, error);
      std::vector<NetAddress> found;
      for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
        sockaddr_storage storage{};
        // The copy is bounded by both sizes; an IPv4 address fills only the start of the zeroed
        // storage.
        std::memcpy(&storage, ai->ai_addr, std::min(sizeof storage, static_cast<std::size_t>(ai->ai_addrlen)));
        found.push_back(windows::FromSockaddr(storage));
      }
      ::FreeAddrInfoW(list);
      return found;
    });
  }

  StatusOr<std::unique_ptr<Socket>> Connect(const NetAddress& address, Timeout timeout) override {
    const std::string what = "connect to " + address.ToString();
    if (!windows::StartWinsock()) return Status::Error(what + ": Winsock cannot be started");
    sockaddr_storage storage;
    StatusOr<int> length = windows::ToSockaddr(address, storage);
    if (!length.ok()) return length.status();
    SOCKET s = MakeSocket(storage.ss_family);
    if (s == INVALID_SOCKET) return windows::SocketStatus("create a socket");
    // Owns the handle from here on, so each early return below closes it. The returned status is
    // built before that happens, so closing cannot disturb the error code.
    auto socket = std::make_unique<WindowsSocket>(s, windows::FromSockaddr(storage));
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), *length) != 0) {
      const int error = ::WSAGetLastError();
      // On a non-blocking socket this is the normal answer: the connection is under way and its
      // outcome comes through the wait.
      if (error != WSAEWOULDBLOCK) return windows::SocketStatus(what, error);
      switch (windows::WaitSocket(s, windows::WaitFor::kConnect, timeout)) {
        case Readiness::kReady:
          break;
        case Readiness::kTimedOut:
          return Status::Error(what + ": timed out after " + Seconds(timeout));
        case Readiness::kFailed: {
          // The reason for a failed background connect is kept in the socket, not in the thread's
          // last error. If the socket has none, the wait itself failed and the last error is used.
          int failure = 0;
          int size = sizeof failure;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size);
          return windows::SocketStatus(what, failure != 0 ? failure : ::WSAGetLastError());
        }
      }
    }
    return std::unique_ptr<Socket>(std::move(socket));
  }

  StatusOr<std::unique_ptr<Listener>> ListenOn(const NetAddress& address, int backlog) override {
    const std::string what = "listen on " + address.ToString();
    if (!windows::StartWinsock()) return Status::Error(what + ": Winsock cannot be started");
    sockaddr_storage storage;
    StatusOr<int> length = windows::ToSockaddr(address, storage);
    if (!length.ok()) return length.status();
    SOCKET s = MakeSocket(storage.ss_family);
    if (s == INVALID_SOCKET) return windows::SocketStatus("create a socket");
    // Owns the handle before anything can fail. The options that follow must be set before bind,
    // which is when they take effect.
    auto listener = std::make_unique<WindowsListener>(s);
    // Exclusive: a port another socket listens on stays refused, and no one can take ours.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    // Keeps an IPv6 listener from taking IPv4 connections too, so IPv4 on the same port is left to
    // a socket of its own.
    if (storage.ss_family == AF_INET6) {
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), *length) != 0) return windows::SocketStatus(what);
    if (::listen(s, backlog) != 0) return windows::SocketStatus(what);
    return std::unique_ptr<Listener>(std::move(listener));
  }
};

}  // namespace

bool IsNumericAddress(std::string_view text) {
  // inet_pton needs Winsock on Windows. If it cannot be started, both calls fail and the text
  // counts as not numeric.
  windows::StartWinsock();
  // A string_view need not end in a NUL, which inet_pton requires.
  const std::string copy(text);
  // Sized for IPv6, so it also holds the shorter IPv4 result; the parsed value itself is not used.
  IN6_ADDR buffer;
  return ::inet_pton(AF_INET, copy.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), &buffer) == 1;
}

Network& Network::Default() {
  windows::StartWinsock();
  // Created on first use and never deleted, so it stays usable for code that still runs while the
  // program exits.
  static WindowsNetwork* network = new WindowsNetwork();
  return *network;
}

}  // namespace ombrel::platform
