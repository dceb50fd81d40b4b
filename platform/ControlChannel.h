// The control channel of a running service: a Unix domain socket in the program folder (mode 0600,
// and only peers of the same user or root are served). A request is one line of text; the answer
// is the text the server sends before it closes the connection.
//
// The server runs a thread of its own, which also turns SIGTERM, SIGINT and SIGHUP into a callback and
// never waits for a client: each client is read in a thread of its own (a few at once; one more
// is answered that the service is busy), and the requests are answered one at a time.
// REQUIRES: BlockStopSignals() was called before the process started any other thread, so that
// those signals reach only the server's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace ombrel::platform {

// Keeps SIGTERM, SIGINT and SIGHUP from every thread started after the call (they are taken by
// the control server) and ignores SIGPIPE.
void BlockStopSignals();

class ControlServer {
 public:
  // Answers one request; runs in a client's thread, never in two at once.
  using RequestHandler = std::function<std::string(const std::string& request)>;
  // Called in the server's thread with the number of a signal it takes (SIGHUP too).
  using SignalHandler = std::function<void(int signal)>;

  virtual ~ControlServer() = default;  // stops the thread and removes the socket
};

// Starts serving `socketPath`. An error when another server answers there, or the socket cannot be
// made; a stale socket file left by a process that ended is replaced.
StatusOr<std::unique_ptr<ControlServer>> StartControlServer(const std::string& socketPath,
                                                            ControlServer::RequestHandler onRequest,
                                                            ControlServer::SignalHandler onSignal);

// Sends one request and gives the answer. An error when nothing listens at `socketPath` or no
// complete answer arrives within `timeoutMs`; `refused`, when given, tells whether the error is
// that a service is there but does not serve this user.
StatusOr<std::string> SendControlRequest(const std::string& socketPath, const std::string& request,
                                         int timeoutMs, bool* refused = nullptr);

}  // namespace ombrel::platform
