// Starts a peer for the FTP tests (tests/peers/ftp_peers.py) and stops it with the test: the peer
// watches its standard input and ends when the pipe closes, so a crashed test leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Starts a helper process on two pipes, learns its port from the first line it prints, and ends it
// by closing its input. Beside that, it picks a loopback port for a daemon's configuration, polls
// until that port answers, and turns a peer's log of one JSON object per line into commands
// grouped by connection.
extern char** environ;

namespace ombrel::testing {

inline const std::string kPeersScript = std::string(OMBREL_SOURCE_DIR) + "/tests/peers/ftp_peers.py";

class PeerProcess {
 public:
  // Runs `argv` and waits for its "READY <port>" line.
  explicit PeerProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child holding the write end
    // of its own input would never see it close. The dup2 copies on 0 and 1 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or the read below would not see end of file when the
    // peer dies early.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    std::string line;
    // One deadline covers the whole wait, so output arriving in pieces does not extend the 20
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c[256];
      ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      // The destructor does not run when a constructor throws, so the child has to be ended and
      // reaped here.
      Stop();
      throw std::runtime_error("peer did not start: " + argv[0] + " " + (argv.size() > 2 ? argv[2] : ""));
    }
    // For "READY 2121" the text from index 6 is "2121" and the newline, where stoi stops.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }

  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // Gives the peer about 5 seconds (100 waits of 50 ms) to end by itself, then kills and reaps it.
  // Resetting both members makes a second call, such as the destructor's, do nothing.
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago, for daemons that need one in their configuration.
inline std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the number back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Waits until something accepts connections on 127.0.0.1:port.
inline bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, because one whose connect failed cannot portably be reused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One recorded command of a peer's log.
struct RecordedCommand {
  int conn;
  std::string cmd;
  std::string arg;
};

// A file that cannot be opened gives an empty list; a malformed line throws.
inline std::vector<RecordedCommand> ReadCommandLog(const std::string& path) {
  std::vector<RecordedCommand> commands;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line);
    commands.push_back({j["conn"].get<int>(), j["cmd"].get<std::string>(), j["arg"].get<std::string>()});
  }
  return commands;
}

// The commands of each connection as "VERB arg" lines, by connection number.
inline std::map<int, std::vector<std::string>> CommandsByConnection(const std::string& path) {
  std::map<int, std::vector<std::string>> result;
  for (const RecordedCommand& c : ReadCommandLog(path)) {
    // Log order is kept within a connection. An empty argument adds no trailing space, so tests
    // can compare with "SYST" exactly.
    result[c.conn].push_back(c.arg.empty() ? c.cmd : c.cmd + " " + c.arg);
  }
  return result;
}

}  // namespace ombrel::testing
