// The Winsock helpers of the Windows backend (platform/windows/WindowsSockets.h).
#include "platform/windows/WindowsSockets.h"

#include <algorithm>
#include <cstring>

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

}  // namespace ombrel::platform
