// The parts of the Windows backend that are not built yet: each says so with a clear error (or,
// where a call cannot fail, does nothing that could be mistaken for success). They are Winsock
// and the notice commands.
#include <ws2tcpip.h>

#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/SocketHandle.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {

// Notices by command need a job object to bound the program's whole process tree.
StatusOr<int> SpawnWithin(const std::vector<std::string>&, const SpawnOptions&) {
  return Status::Error("notice commands are not part of the Windows build yet");
}
namespace {

Status NotYet(std::string_view what) {
  return Status::Error(std::string(what) + " is not part of the Windows build yet");
}

class UnfinishedNetwork final : public Network {
 public:
  StatusOr<std::vector<std::string>> Resolve(const std::string&, Timeout) override {
    return NotYet("networking (Winsock)");
  }
  StatusOr<std::unique_ptr<Socket>> Connect(const NetAddress&, Timeout) override {
    return NotYet("networking (Winsock)");
  }
  StatusOr<std::unique_ptr<Listener>> Listen(const std::string&) override { return NotYet("networking (Winsock)"); }
};

}  // namespace

// Sockets.
bool IsNumericAddress(std::string_view text) {
  const std::wstring wide = windows::Widen(text);
  IN6_ADDR buffer;
  return ::InetPtonW(AF_INET, wide.c_str(), &buffer) == 1 || ::InetPtonW(AF_INET6, wide.c_str(), &buffer) == 1;
}

Network& Network::Default() {
  static UnfinishedNetwork network;
  return network;
}

SocketWait WaitForSocket(int, bool, std::chrono::milliseconds) { return SocketWait::kFailed; }
long ReceiveFromSocket(int, char*, std::size_t) { return -1; }
long SendToSocket(int, const char*, std::size_t) { return -1; }
void ShutdownSocket(int) {}
void CloseSocket(int) {}
void SetListenBacklog(int, int) {}
void SetReuseAddressOnly(int) {}
NetAddress SocketPeerAddress(int) { return {}; }
NetAddress SocketLocalAddress(int) { return {}; }

}  // namespace ombrel::platform
