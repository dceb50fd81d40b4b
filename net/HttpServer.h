// A small HTTP/1.1 server over the platform's sockets, for loopback services (the web console,
// the metrics port): routing by method and path, Content-Length bodies, keep-alive, and streamed
// responses (server-sent events).
//
// Connections: each has a thread of its own, so a slow one never holds up others; the thread
// ends with its connection. A connection starts out "waiting": it must send a whole request
// within `headerTimeout` of its acceptance, gets one answer and is closed; at most
// `maxWaitingConnections` wait at once: beyond that the oldest gives way once it has had 0.2
// seconds. The server runs at most maxWaiting + maxAdmitted + 16 connection threads; further
// connections wait in the system's backlog until one ends. A handler that trusts the request (it showed a token) sets `admitConnection`
// on the response: the connection then never gives way, and is kept for more requests (limited
// by the keep-alive rules) while fewer than `maxAdmittedConnections` are. A failed accept (no
// descriptors left) is followed by a short pause; an idle server does not wake up.
//
// Threads: routes and hooks are set before Start. Handlers run in the connections' threads, several
// at once. Start, Stop and the destructor are called from one owning thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/HttpMessage.h"
#include "platform/Network.h"
#include "platform/Status.h"

namespace ombrel::net {

struct HttpServerOptions {
  platform::NetAddress address;  // a numeric address; port 0: one the system picks
  int backlog = 512;              // connections the system keeps until they are accepted
  HttpLimits limits;
  std::chrono::milliseconds headerTimeout{5000};
  int maxWaitingConnections = 64;
  int maxAdmittedConnections = 32;
  // The longest wait for a request's next bytes or for a write to make progress.
  std::chrono::milliseconds ioTimeout{10000};
  // How long a kept connection may stay idle between requests.
  std::chrono::milliseconds keepAlive{5000};
  int maxRequestsPerConnection = 100;
};

using HttpHandler = std::function<void(HttpRequest& request, HttpResponse& response)>;

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options, platform::Network& network = platform::Network::Default());
  // Stops, as Stop.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A route: `pattern` is a path ("/state"), or ends in "*" ("/api/*"), which stands for one or
  // more characters of `chars` (any character but none when `chars` is empty) and is handed to the
  // handler in request.match. A HEAD request takes the GET routes and gets no body. A path that a
  // route has for other methods only is answered 405, any other 404.
  void Handle(std::string method, std::string pattern, HttpHandler handler, std::string chars = "");

  // Runs before routing for every request that was read whole; answers the request itself when it
  // returns false.
  std::function<bool(const HttpRequest&, HttpResponse&)> BeforeRouting;
  // Fills in the answer when a handler throws (default: a bare 500).
  std::function<void(HttpResponse&)> OnException;

  // Binds and starts serving; fails when the address cannot be had (the port is in use by anyone:
  // a listening port is never shared). `bound` runs once the port is known, before any request
  // is served (what the handlers need to know of the port is set there).
  platform::Status Start(const std::function<void(int port)>& bound = {});
  // Ends every connection and waits for their threads; open streams see the connection end.
  void Stop();

  int Port() const;
  // Connections open and not admitted.
  int WaitingConnections() const;
  // Connections whose threads have not ended.
  int RunningConnections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::net
