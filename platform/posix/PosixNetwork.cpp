// The network on POSIX sockets: non-blocking descriptors, poll() for every wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Network.h"

namespace ombrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

NetAddress FromSockaddr(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  NetAddress address;
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    address.port = ntohs(in6->sin6_port);
  } else if (storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    address.port = ntohs(in4->sin_port);
  }
  address.ip = text;
  return address;
}

// Fills `storage` from a numeric address, trying IPv4 first and then IPv6, and returns the length
// that bind() and connect() need for that family. Host names are refused, so they have to go
// through Resolve first.
StatusOr<socklen_t> ToSockaddr(const NetAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, address.ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    return static_cast<socklen_t>(sizeof(sockaddr_in));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, address.ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    return static_cast<socklen_t>(sizeof(sockaddr_in6));
  }
  return Status::Error("not a numeric network address: " + address.ip);
}

// Waits until `fd` is ready for `events`; fails on time-out.
Status WaitFor(int fd, short events, Timeout timeout, std::string_view what) {
  // The deadline is fixed once, so a signal that interrupts poll() only makes the loop wait for
  // the rest and never starts the time-out afresh.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative value would make poll() wait for ever; zero makes it check once and return.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // poll() also returns here for an error or a hang-up on the descriptor. The caller's next
    // socket call, or SO_ERROR in Connect, tells which it was.
    if (n > 0) return Status::Ok();
    if (n == 0) {
      // The count is in milliseconds: 1500 becomes "1.500000", cut to "1.500".
      return Status::Error(std::string(what) + ": timed out after " +
                           std::to_string(timeout.count() / 1000.0).substr(0, 5) + " s");
    }
    if (errno != EINTR) return ErrnoStatus(what, errno);
  }
}

// Returns -1 with errno set on failure. SOCK_NONBLOCK is what makes the time-outs work: on a
// blocking descriptor recv, send and connect would wait inside the kernel and never reach WaitFor.
int MakeSocket(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd;
}

// Owns the descriptor from construction on and closes it in the destructor, so callers must not
// close it themselves.
class PosixSocket : public Socket {
 public:
  PosixSocket(int fd, NetAddress peer) : fd_(fd), peer_(std::move(peer)) {
    int one = 1;
    // Small writes go out at once instead of waiting for earlier data to be acknowledged. A
    // failure is ignored, as it costs only speed.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PosixSocket() override { close(fd_); }

  // Wakes a thread that waits in Read or Write. The descriptor stays open until the destructor, so
  // its number cannot be reused while that thread still holds it.
  void Interrupt() override { (void)shutdown(fd_, SHUT_RDWR); }

  // Returns as soon as some bytes are there, which may be fewer than `size`; 0 for a non-empty
  // buffer means the peer has ended its stream. It tries recv first and waits only when nothing is
  // queued.
  StatusOr<std::size_t> Read(char* buffer, std::size_t size, Timeout timeout) override {
    for (;;) {
      ssize_t n = recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return ErrnoStatus("receive from " + peer_.ToString(), errno);
      }
      Status waited = WaitFor(fd_, POLLIN, timeout, "receive from " + peer_.ToString());
      if (!waited.ok()) return waited;
    }
  }

  // Returns Ok only when the kernel has accepted all of `data`, which does not mean that the peer
  // has it; Finish waits for that. The time-out starts anew at each wait, so it limits a stall and
  // not the whole transfer.
  Status Write(std::string_view data, Timeout timeout) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an EPIPE error; without it SIGPIPE would end
      // the process by default.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return ErrnoStatus("send to " + peer_.ToString(), errno);
      }
      Status waited = WaitFor(fd_, POLLOUT, timeout, "send to " + peer_.ToString());
      if (!waited.ok()) return waited;
    }
    return Status::Ok();
  }

  // Ends the sending side, then waits until the peer has acknowledged what is queued. Nothing can
  // be written afterwards, while reading stays possible.
  Status Finish(Timeout timeout) override {
    if (shutdown(fd_, SHUT_WR) != 0) return ErrnoStatus("close the connection to " + peer_.ToString(), errno);
    // SIOCOUTQ counts the bytes not yet acknowledged by the peer; each drop counts as progress.
    int left = 0;
    // Without a queue count there is nothing to wait on, so the close is taken as done.
    if (ioctl(fd_, SIOCOUTQ, &left) != 0) return Status::Ok();
    auto lastProgress = Clock::now();
    while (left > 0) {
      if (Clock::now() - lastProgress > timeout) {
        return Status::Error("send to " + peer_.ToString() + ": " + std::to_string(left) +
                             " bytes not taken by the peer after " + std::to_string(timeout.count() / 1000) + " s");
      }
      // Short naps while the queue drains: the kernel offers no event for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int now = 0;
      if (ioctl(fd_, SIOCOUTQ, &now) != 0) return Status::Ok();
      // With a 5 s time-out, a queue that falls from 3000 to 1000 bytes gets another 5 s from that
      // moment; one that stays at 1000 fails.
      if (now < left) lastProgress = Clock::now();
      left = now;
      // No events are requested, since poll() reports POLLERR and POLLHUP regardless. A hang-up
      // matters only while bytes are left; with an empty queue the loop just ends.
      pollfd p{fd_, 0, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0 && left > 0) {
        return Status::Error("send to " + peer_.ToString() + ": the peer closed the connection with " +
                             std::to_string(left) + " bytes unread");
      }
    }
    return Status::Ok();
  }

  NetAddress LocalAddress() const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return FromSockaddr(storage);
  }

  NetAddress PeerAddress() const override { return peer_; }

 private:
  int fd_;
  NetAddress peer_;  // kept: getpeername fails once the peer has gone
};

class PosixListener : public Listener {
 public:
  explicit PosixListener(int fd) : fd_(fd) {}
  ~PosixListener() override { close(fd_); }

  StatusOr<std::unique_ptr<Socket>> Accept(Timeout timeout) override {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // accept4 sets the flags on the new descriptor because Linux does not pass on the listener's
      // non-blocking mode.
      int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return std::unique_ptr<Socket>(new PosixSocket(fd, FromSockaddr(peer)));
      // ECONNABORTED means that a client left before it was accepted; the listener itself is fine
      // and takes the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoStatus("accept a connection", errno);
      Status waited = WaitFor(fd_, POLLIN, timeout, "wait for the data connection");
      if (!waited.ok()) return waited;
    }
  }

  // Asks the kernel, so a listener bound to port 0 reports the port it was really given.
  NetAddress Address() const override {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return FromSockaddr(storage);
  }

 private:
  int fd_;
};

class PosixNetwork : public Network {
 public:
  StatusOr<std::vector<std::string>> Resolve(const std::string& host, Timeout timeout) override {
    if (host.empty()) return Status::Error("no host name given");
    if (IsNumericAddress(host)) return std::vector<std::string>{host};
    // The lambda holds its own copy of `host`, so it does not depend on the caller's string.
    return ResolveInThread(host, timeout, [host]() -> StatusOr<std::vector<NetAddress>> {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type, getaddrinfo would list the same address once for each type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int error = getaddrinfo(host.c_str(), nullptr, &hints, &list);
      if (error != 0) return Status::Error("resolve host " + host + ": " + gai_strerror(error));
      std::vector<NetAddress> found;
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        sockaddr_storage storage{};
        std::memcpy(&storage, ai->ai_addr, ai->ai_addrlen);
        found.push_back(FromSockaddr(storage));
      }
      freeaddrinfo(list);
      return found;
    });
  }

  StatusOr<std::unique_ptr<Socket>> Connect(const NetAddress& address, Timeout timeout) override {
    sockaddr_storage storage;
    StatusOr<socklen_t> length = ToSockaddr(address, storage);
    if (!length.ok()) return length.status();
    int fd = MakeSocket(storage.ss_family);
    if (fd < 0) return ErrnoStatus("create a socket", errno);
    // The socket object takes the descriptor before connect(), so each failure return below closes
    // it.
    auto socket = std::make_unique<PosixSocket>(fd, FromSockaddr(storage));
    const std::string what = "connect to " + address.ToString();
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), *length) != 0) {
      // A connect() interrupted by a signal goes on in the background just like EINPROGRESS, so
      // both wait for the outcome instead of calling connect() again.
      if (errno != EINPROGRESS && errno != EINTR) return ErrnoStatus(what, errno);
      Status waited = WaitFor(fd, POLLOUT, timeout, what);
      if (!waited.ok()) return waited;
      // Becoming writable says only that the attempt has ended. SO_ERROR says how: 0 is connected,
      // anything else is the reason for the failure.
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) return ErrnoStatus(what, error);
    }
    return std::unique_ptr<Socket>(std::move(socket));
  }

  StatusOr<std::unique_ptr<Listener>> ListenOn(const NetAddress& address, int backlog) override {
    sockaddr_storage storage;
    StatusOr<socklen_t> length = ToSockaddr(address, storage);
    if (!length.ok()) return length.status();
    int fd = MakeSocket(storage.ss_family);
    if (fd < 0) return ErrnoStatus("create a socket", errno);
    auto listener = std::make_unique<PosixListener>(fd);
    // SO_REUSEADDR only, never SO_REUSEPORT: a port another socket listens on stays refused.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // An IPv6 listener takes IPv6 only, which leaves the same port free for a separate IPv4
    // listener.
    if (storage.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), *length) != 0 || listen(fd, backlog) != 0) {
      return ErrnoStatus("listen on " + address.ToString(), errno);
    }
    return std::unique_ptr<Listener>(std::move(listener));
  }
};

}  // namespace

// inet_pton needs a terminated string, hence the copy, and the buffer has room for the larger IPv6
// form. A port or brackets around the address make the answer false.
bool IsNumericAddress(std::string_view text) {
  std::string copy(text);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

Network& Network::Default() {
  // Created on first use and never destroyed, so it remains usable while other static objects are
  // torn down at exit.
  static PosixNetwork* network = new PosixNetwork();
  return *network;
}

}  // namespace ombrel::platform
