#include "platform/Network.h"

namespace ombrel::platform {

std::string NetAddress::ToString() const {
  if (IsV6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

StatusOr<std::unique_ptr<Listener>> Network::ListenOn(const NetAddress& address, int backlog) {
  (void)backlog;
  return Status::Error("cannot listen on " + address.ToString() + ": networking is not built into this program");
}

Status ReadExactly(Socket& socket, char* buffer, std::size_t size, Timeout timeout) {
  std::size_t done = 0;
  while (done < size) {
    StatusOr<std::size_t> got = socket.Read(buffer + done, size - done, timeout);
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::Error("the connection was closed by " + socket.PeerAddress().ToString());
    done += *got;
  }
  return Status::Ok();
}

}  // namespace ombrel::platform
