// Operations on a connected socket that another library accepted and owns, named by its
// descriptor: the web console's HTTP server accepts its connections itself, and the console
// times and ends them through these. Safe from any thread; the owner closes the descriptor.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/Network.h"

namespace ombrel::platform {

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits up to `timeout` until `fd` can be read (or written, with `forWrite`); a closed peer
// counts as readable.
SocketWait WaitForSocket(int fd, bool forWrite, std::chrono::milliseconds timeout);
// At most `size` bytes; 0 when the peer has closed its side, -1 on failure.
long ReceiveFromSocket(int fd, char* buffer, std::size_t size);
// Some of `data`; -1 on failure. A peer that has gone away never raises a signal.
long SendToSocket(int fd, const char* data, std::size_t size);
// Ends both directions at once; a thread waiting on `fd` wakes up.
void ShutdownSocket(int fd);
// Closes `fd`; a socket given to ShutdownSocket is closed with this call.
void CloseSocket(int fd);
// The listening socket `fd` takes up to `backlog` connections not yet accepted.
void SetListenBacklog(int fd, int backlog);
// SO_REUSEADDR only: a port another socket listens on stays refused.
void SetReuseAddressOnly(int fd);
NetAddress SocketPeerAddress(int fd);
NetAddress SocketLocalAddress(int fd);

}  // namespace ombrel::platform
