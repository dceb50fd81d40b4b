// Operations on sockets named by descriptor, on Winsock, and the Winsock helpers of the backend.
// A SOCKET travels through the int of SocketHandle.h: Windows hands out small handle values.
#include "platform/windows/WindowsSockets.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/SocketHandle.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace windows {

bool StartWinsock() {
  // Never cleaned up: sockets may be in use until the process ends.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Status SocketStatus(std::string_view context, int error) {
  return Win32Status(context, static_cast<DWORD>(error));
}

NetAddress FromSockaddr(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  NetAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    address.port = ntohs(in6->sin6_port);
  } else if (storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    address.port = ntohs(in4->sin_port);
  }
  address.ip = text;
  return address;
}

StatusOr<int> ToSockaddr(const NetAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, address.ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    return static_cast<int>(sizeof(sockaddr_in));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, address.ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    return static_cast<int>(sizeof(sockaddr_in6));
  }
  return Status::Error("not a numeric network address: " + address.ip);
}

Readiness WaitSocket(SOCKET socket, WaitFor what, std::chrono::milliseconds timeout) {
  // select() rather than WSAPoll, which does not report a failed connect on older Windows. The
  // socket goes into one set only, except for a connect (Wine 8's server aborts on a socket in
  // two sets in some cases; a failed connect shows only in the exception set on Windows).
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  const bool connecting = what == WaitFor::kConnect;
  if (connecting) FD_SET(socket, &failed);
  const long long ms = std::max<long long>(0, timeout.count());
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
  const int n = ::select(0, what == WaitFor::kRead ? &ready : nullptr, what == WaitFor::kRead ? nullptr : &ready,
                         connecting ? &failed : nullptr, &wait);
  if (n == SOCKET_ERROR) return Readiness::kFailed;
  if (n == 0) return Readiness::kTimedOut;
  if (connecting && FD_ISSET(socket, &failed)) return Readiness::kFailed;
  return Readiness::kReady;
}

}  // namespace windows

namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Winsock's select() does not return when another thread shuts the socket down: the sockets shut
// down and not yet closed are noted here, and waits look at the note between short slices.
std::mutex shutMutex;
std::unordered_set<int>& ShutSockets() {
  static auto* sockets = new std::unordered_set<int>();
  return *sockets;
}
bool IsShut(int fd) {
  std::lock_guard lock(shutMutex);
  return ShutSockets().count(fd) != 0;
}
constexpr std::chrono::milliseconds kWaitSlice{100};

template <typename Call>
NetAddress AddressOf(int fd, Call call) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (call(AsSocket(fd), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return windows::FromSockaddr(storage);
}

}  // namespace

SocketWait WaitForSocket(int fd, bool forWrite, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A socket shut down has nothing more to give: ready to read (and find the end), not to write.
    if (IsShut(fd)) return forWrite ? SocketWait::kFailed : SocketWait::kReady;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds(0), kWaitSlice);
    switch (windows::WaitSocket(AsSocket(fd), forWrite ? windows::WaitFor::kWrite : windows::WaitFor::kRead, slice)) {
      case windows::Readiness::kReady:
        return SocketWait::kReady;
      case windows::Readiness::kTimedOut:
        if (left <= kWaitSlice) return SocketWait::kTimedOut;
        continue;
      case windows::Readiness::kFailed:
        return SocketWait::kFailed;
    }
  }
}

long ReceiveFromSocket(int fd, char* buffer, std::size_t size) {
  const int n = ::recv(AsSocket(fd), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  if (n != SOCKET_ERROR) return n;
  // Reading a socket shut down here is its end, as on POSIX.
  return ::WSAGetLastError() == WSAESHUTDOWN || IsShut(fd) ? 0 : -1;
}

long SendToSocket(int fd, const char* data, std::size_t size) {
  // Winsock raises no signal for a peer that has gone.
  const int n = ::send(AsSocket(fd), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownSocket(int fd) {
  {
    std::lock_guard lock(shutMutex);
    ShutSockets().insert(fd);
  }
  ::shutdown(AsSocket(fd), SD_BOTH);
}

void CloseSocket(int fd) {
  {
    std::lock_guard lock(shutMutex);
    ShutSockets().erase(fd);
  }
  ::closesocket(AsSocket(fd));
}

void SetListenBacklog(int fd, int backlog) { ::listen(AsSocket(fd), backlog); }

void SetReuseAddressOnly(int fd) {
  // SO_REUSEADDR on Windows would let a second socket take over a port in use: the exclusive
  // option is what keeps a listening port refused, and TIME_WAIT does not block a rebind anyway.
  BOOL yes = TRUE;
  ::setsockopt(AsSocket(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

NetAddress SocketPeerAddress(int fd) { return AddressOf(fd, ::getpeername); }
NetAddress SocketLocalAddress(int fd) { return AddressOf(fd, ::getsockname); }

}  // namespace ombrel::platform
