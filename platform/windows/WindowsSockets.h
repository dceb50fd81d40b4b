// Winsock helpers of the Windows backend (never seen by the core): starting Winsock once, address
// conversion, waits with select() and error texts.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/Network.h"
#include "platform/Status.h"

namespace ombrel::platform::windows {

// Starts Winsock for the process the first time it is called (from any thread); later calls do
// nothing. False when Winsock cannot be started.
bool StartWinsock();

// "<context>: <the system's message for the last Winsock error>".
Status SocketStatus(std::string_view context, int error = ::WSAGetLastError());

NetAddress FromSockaddr(const sockaddr_storage& storage);
// The socket address of a numeric `address`; its length, or an error for a name.
StatusOr<int> ToSockaddr(const NetAddress& address, sockaddr_storage& storage);

enum class Readiness { kReady, kTimedOut, kFailed };
enum class WaitFor { kRead, kWrite, kConnect };
// Waits up to `timeout` until `socket` can be read, written, or has connected. A failed
// connection counts as ready for reading (recv then tells the error); kConnect reports a failed
// connect as kFailed.
Readiness WaitSocket(SOCKET socket, WaitFor what, std::chrono::milliseconds timeout);

}  // namespace ombrel::platform::windows
