#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ControlChannel.h"

namespace ombrel::platform {
namespace {

constexpr int kRequestTimeoutMs = 5000;
constexpr std::size_t kMaxRequest = 64 * 1024;
// What a peer of another user gets instead of an answer.
constexpr const char* kRefusedAnswer = "REFUSED\n";
// Clients read at once, each in a thread of its own; one more gets kBusyAnswer and is closed.
constexpr int kMaxClients = 8;
constexpr const char* kBusyAnswer = R"({"ok":false,"error":"the service is busy with other control requests"})";
// The pause after an accept that failed (no descriptors left), rather than a busy loop.
constexpr int kAcceptPauseMs = 200;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A daemon's hang-up is a reload request, never the default action (ending the process).
  sigaddset(&set, SIGHUP);
  return set;
}

// The socket address of `path`. An address holds at most 107 bytes of path; a longer path is
// reached through a descriptor of its folder ("/proc/self/fd/N/name"), which the address keeps
// open for as long as it is used, so that a program folder of any length works.
class SocketAddress {
 public:
  static StatusOr<std::unique_ptr<SocketAddress>> For(const std::string& path) {
    auto made = std::unique_ptr<SocketAddress>(new SocketAddress());
    made->address_.sun_family = AF_UNIX;
    std::string usable = path;
    if (path.size() >= sizeof made->address_.sun_path) {
      const std::size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      made->folderFd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (made->folderFd_ < 0) return ErrnoStatus("open the folder of the control socket " + folder, errno);
      usable = "/proc/self/fd/" + std::to_string(made->folderFd_) + "/" + path.substr(slash + 1);
      if (usable.size() >= sizeof made->address_.sun_path) {
        return Status::Error("the control socket's name is too long: " + path);
      }
    }
    std::memcpy(made->address_.sun_path, usable.c_str(), usable.size() + 1);
    return made;
  }
  ~SocketAddress() {
    if (folderFd_ >= 0) close(folderFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  const sockaddr_un& get() const { return address_; }

 private:
  SocketAddress() = default;
  sockaddr_un address_{};
  int folderFd_ = -1;
};

// Sends all of `text`; false when the peer went away.
bool SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class PosixControlServer final : public ControlServer {
 public:
  PosixControlServer(std::string path, int listenFd, int signalFd, int stopPipe[2],
                     RequestHandler onRequest, SignalHandler onSignal)
      : path_(std::move(path)),
        listenFd_(listenFd),
        signalFd_(signalFd),
        stopRead_(stopPipe[0]),
        stopWrite_(stopPipe[1]),
        onRequest_(std::move(onRequest)),
        onSignal_(std::move(onSignal)) {
    thread_ = std::thread([this] { Serve(); });
  }

  ~PosixControlServer() override {
    char c = 'q';
    while (write(stopWrite_, &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    {
      // Clients still being read see the stop pipe; one being answered finishes its answer.
      std::unique_lock lock(clientsMutex_);
      clientsDone_.wait(lock, [this] { return clients_ == 0; });
    }
    close(listenFd_);
    if (signalFd_ >= 0) close(signalFd_);
    close(stopRead_);
    close(stopWrite_);
    unlink(path_.c_str());
  }

 private:
  // Takes stop signals and new clients; never waits for a client, so a silent one delays neither
  // another client nor a stop signal.
  void Serve() {
    bool pausing = false;
    while (true) {
      // While pausing after a failed accept the listening socket is left out of the wait.
      pollfd fds[3] = {{stopRead_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {pausing ? -1 : listenFd_, POLLIN, 0}};
      int n = poll(fds, 3, pausing ? kAcceptPauseMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      pausing = false;
      if (fds[0].revents != 0) return;
      if (signalFd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && onSignal_) {
          onSignal_(static_cast<int>(info.ssi_signo));
        }
      }
      if ((fds[2].revents & POLLIN) != 0) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          pausing = errno != EINTR && errno != EAGAIN && errno != ECONNABORTED;
          continue;
        }
        StartClient(fd);
      }
    }
  }

  void StartClient(int fd) {
    {
      std::lock_guard lock(clientsMutex_);
      if (clients_ >= kMaxClients) {
        // What the client sent already is taken, so that closing does not reset the connection
        // before it has read the answer.
        char ignored[4096];
        while (recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) > 0) {
        }
        SendAll(fd, kBusyAnswer);
        shutdown(fd, SHUT_WR);
        close(fd);
        return;
      }
      ++clients_;
    }
    try {
      std::thread([this, fd] {
        Answer(fd);
        close(fd);
        std::lock_guard lock(clientsMutex_);
        --clients_;
        clientsDone_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      close(fd);
      std::lock_guard lock(clientsMutex_);
      --clients_;
    }
  }

  void Answer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != getuid() && peer.uid != 0)) {
      SendAll(fd, kRefusedAnswer);
      return;
    }
    std::string request;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return;
      pollfd p[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      int r = poll(p, 2, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents != 0) return;
      char buffer[4096];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    auto end = request.find('\n');
    if (end != std::string::npos) request.resize(end);
    if (!request.empty() && request.back() == '\r') request.pop_back();
    std::string answer;
    {
      // Requests are read at once but answered one at a time, as the service takes them.
      std::lock_guard lock(requestMutex_);
      answer = onRequest_ ? onRequest_(request) : std::string();
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SendAll(fd, answer);
  }

  std::string path_;
  int listenFd_;
  int signalFd_;
  int stopRead_;
  int stopWrite_;
  RequestHandler onRequest_;
  SignalHandler onSignal_;
  std::thread thread_;
  std::mutex requestMutex_;
  std::mutex clientsMutex_;
  std::condition_variable clientsDone_;
  int clients_ = 0;  // under clientsMutex_
};

// Connects to `path`; the socket, or an error (errno in `err`).
int Connect(const SocketAddress& socketAddress, int& err) {
  const sockaddr_un& address = socketAddress.get();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

StatusOr<std::unique_ptr<ControlServer>> StartControlServer(const std::string& socketPath,
                                                            ControlServer::RequestHandler onRequest,
                                                            ControlServer::SignalHandler onSignal) {
  auto address = SocketAddress::For(socketPath);
  if (!address.ok()) return address.status();
  // A socket file that still answers belongs to a running service; one that does not is stale.
  int err = 0;
  int probe = Connect(**address, err);
  if (probe >= 0) {
    close(probe);
    return Status::Error("a service is already running with the control socket " + socketPath);
  }
  if (err == ECONNREFUSED) unlink(socketPath.c_str());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoStatus("create the control socket", errno);
  // The socket is made with mode 0600 from the start: no window in which others could connect.
  mode_t old = umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&(*address)->get()), sizeof(sockaddr_un));
  int bindErr = errno;
  umask(old);
  if (bound != 0) {
    close(fd);
    return ErrnoStatus("bind the control socket " + socketPath, bindErr);
  }
  if (chmod(socketPath.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    int e = errno;
    close(fd);
    unlink(socketPath.c_str());
    return ErrnoStatus("listen on the control socket " + socketPath, e);
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    int e = errno;
    close(fd);
    unlink(socketPath.c_str());
    return ErrnoStatus("create a pipe", e);
  }
  sigset_t set = StopSignals();
  int sfd = onSignal ? signalfd(-1, &set, SFD_CLOEXEC) : -1;
  return std::unique_ptr<ControlServer>(std::make_unique<PosixControlServer>(
      socketPath, fd, sfd, pipeFds, std::move(onRequest), std::move(onSignal)));
}

StatusOr<std::string> SendControlRequest(const std::string& socketPath, const std::string& request,
                                         int timeoutMs, bool* refused) {
  if (refused != nullptr) *refused = false;
  auto address = SocketAddress::For(socketPath);
  if (!address.ok()) return address.status();
  int err = 0;
  int fd = Connect(**address, err);
  if (fd < 0) {
    // The socket is there but its mode keeps this user out.
    if (refused != nullptr) *refused = err == EACCES || err == EPERM;
    return ErrnoStatus("connect to " + socketPath, err);
  }
  // A busy server answers and closes without waiting for the request; its answer is still read.
  int sendErr = 0;
  if (!SendAll(fd, request + "\n")) {
    sendErr = errno;
    if (sendErr != EPIPE && sendErr != ECONNRESET) {
      close(fd);
      return ErrnoStatus("send to " + socketPath, sendErr);
    }
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      close(fd);
      return Status::Error("no answer from " + socketPath + " in time");
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      close(fd);
      return ErrnoStatus("wait for " + socketPath, e);
    }
    if (r == 0) continue;
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A server that closed without reading all of the request (it was busy) resets the
    // connection after its answer.
    if (got < 0 && errno == ECONNRESET && !answer.empty()) break;
    if (got <= 0 && sendErr != 0 && answer.empty()) {
      close(fd);
      return ErrnoStatus("send to " + socketPath, sendErr);
    }
    if (got < 0) {
      int e = errno;
      close(fd);
      return ErrnoStatus("read from " + socketPath, e);
    }
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (answer.empty()) return Status::Error("the service closed the connection without an answer");
  if (answer == kRefusedAnswer) {
    if (refused != nullptr) *refused = true;
    return Status::Error("the service at " + socketPath + " serves only its own user and root");
  }
  return answer;
}

}  // namespace ombrel::platform
