// Operations on sockets named by descriptor, on POSIX.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/SocketHandle.h"

namespace ombrel::platform {
namespace {

// `call` is getpeername or getsockname, which share one signature. If it or the conversion to text
// fails, the caller gets a default-constructed NetAddress and no error.
template <typename Call>
NetAddress AddressOf(int fd, Call call) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  NetAddress address;
  if (call(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return address;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // The numeric flags avoid a name lookup, which could block, and make `service` decimal digits
  // that atoi can parse: "443" becomes 443.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    address.ip = host;
    address.port = static_cast<std::uint16_t>(std::atoi(service));
  }
  return address;
}

}  // namespace

SocketWait WaitForSocket(int fd, bool forWrite, std::chrono::milliseconds timeout) {
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n;
  do {
    // poll takes a negative timeout as endless, so -5 ms becomes 0, which checks once and returns.
    n = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SocketWait::kFailed;
  if (n == 0) return SocketWait::kTimedOut;
  if (forWrite && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return SocketWait::kFailed;
  // An error or hang-up while waiting to read still counts as ready: recv then gives the remaining
  // bytes, the end or the error.
  if (p.revents & POLLNVAL) return SocketWait::kFailed;
  return SocketWait::kReady;
}

long ReceiveFromSocket(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long SendToSocket(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; with it the call fails with EPIPE.
    n = send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// Wakes a thread blocked on the socket, while the descriptor stays valid until CloseSocket.
void ShutdownSocket(int fd) { shutdown(fd, SHUT_RDWR); }

void CloseSocket(int fd) { close(fd); }

void SetListenBacklog(int fd, int backlog) { listen(fd, backlog); }

void SetReuseAddressOnly(int fd) {
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

NetAddress SocketPeerAddress(int fd) { return AddressOf(fd, getpeername); }
NetAddress SocketLocalAddress(int fd) { return AddressOf(fd, getsockname); }

}  // namespace ombrel::platform
