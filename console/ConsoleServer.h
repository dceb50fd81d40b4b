// The web console: the stand-in of the tray icon and the console window on this host. An HTTP
// server on a loopback address serves the page (resources/console/), streams every change of the
// console's state to open pages, and turns the page's clicks into the console's commands, which
// run in the service thread.
//
// Access: a random token, new at every start, is written to the file Console.token (mode 0600)
// in the program folder with the console's address; the user who wants the same token over
// restarts sets "keep": true in that file. The token never travels: the page (`GET /` and its
// files, which hold no secret) gets it from a one-time code in its address ("#code=...", made by
// `ctl console-url` over the control socket) or from the user, keeps it in the tab's session
// storage and proves that it knows it in a handshake:
//
//   POST /hello {clientNonce}            -> {serverNonce, serverProof}
//   POST /login {serverNonce, clientProof} -> {ok}
//
// Each proof is ConsoleProof(token, "server" / "client", clientNonce, serverNonce); the nonces
// are 32 random bytes in hex from each side. The page checks the server's proof before it sends
// anything more, so a program that took the port while the service was stopped learns nothing
// and the page says it is not the service. Both sides then derive the session's credential,
// ConsoleProof(token, "session", ...), which the page sends in X-Console-Session with each
// request; sessions live in the service's memory only and end after 10 minutes unused (the page
// then does the handshake again). Browsers share cookies between ports, so no cookie carries
// anything. A request without a session may fetch only the page (401 otherwise); a Host header
// other than the listening address (or localhost with its port) is refused, and so is a POST
// from another origin. GET /metrics also takes the separate metrics token of the file as a bearer
// token: it opens nothing else, and is kept over restarts for a scraper's credentials file.
//
// Lock-out: each connection has its own thread. Until a connection shows a session it must send
// its request within the header time limit, gets one answer and is closed, and at most
// `maxWaitingConnections` such connections stay open (the oldest gives way); at most 16 event
// streams are open at once (more are answered 503 "too many consoles open"). The port is bound
// without SO_REUSEPORT, so a second console on the same port fails to start instead of sharing
// it.
//
// Threads: the server runs threads of its own (the listener, one a connection, a publisher that
// watches the state). Start and the destructor are called from the service thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/ConsoleCommands.h"
#include "console/pMang.h"

namespace ombrel {

// The file in the program folder that holds the token and the address of the running console.
inline constexpr std::string_view kConsoleTokenFileName = "Console.token";
// The setting when none is given: loopback, a port of our own.
inline constexpr std::string_view kDefaultConsoleSetting = "127.0.0.1:47701";
inline constexpr std::string_view kConsoleSettingEnv = "OMBREL_CONSOLE";

// Where the console listens: a loopback address and a port (0: any free port).
struct ConsoleEndpoint {
  std::string host;  // "127.0.0.1", another 127.x.y.z, or "::1"
  int port = 0;
};

// Parses the console setting: "off" (no console server, any case), "PORT", "HOST:PORT" or
// "[::1]:PORT". Throws std::invalid_argument with a message for anything else, and for an address
// that is not a loopback address in its canonical form (127.x.y.z without leading zeros, "::1" in
// brackets, or "localhost" for 127.0.0.1): the console must not be reachable from other machines,
// and the Host header a browser sends must match the address bound.
// `what` names the setting in errors ("console", "metrics").
std::optional<ConsoleEndpoint> ParseConsoleSetting(std::string_view setting, std::string_view what = "console");

// A message box waiting for its answer (the next-disk question of a job, the writer's boxes).
struct ConsolePrompt {
  std::string id;
  std::string caption;
  std::string text;
  std::string icon;                  // "information", "warning", "error", "question" or empty
  std::vector<std::string> buttons;  // "ok", "cancel", "yes", "no", in the box's order
};

// Where the console finds open prompts and sends their answers. Both may be called from any
// thread; both may be left empty (no prompts).
struct ConsolePromptSource {
  std::function<std::vector<ConsolePrompt>()> OpenPrompts;
  // False when no prompt `id` is open or `answer` is not one of its buttons.
  std::function<bool(const std::string& id, const std::string& answer)> Answer;
};

// A request of the further pages' JSON interface (GET or POST /api/NAME), made with the token and,
// for a POST, from the console's own origin.
struct ConsoleApiRequest {
  std::string method;  // "GET" or "POST"
  std::string name;    // after "/api/": "tasks", "task/save", ...
  std::map<std::string, std::string> query;
  std::string body;
};
struct ConsoleApiReply {
  int status = 200;
  std::string body;  // JSON
};
// Runs `work` in the service thread and waits for it; false, without running it, when the
// service or the console has stopped.
using ConsoleServiceCall = std::function<bool(const std::function<void()>& work)>;
// Answers in the connection's thread; may be called from several at once.
using ConsoleApi = std::function<ConsoleApiReply(const ConsoleApiRequest&, const ConsoleServiceCall&)>;

struct ConsoleServerOptions {
  std::string programFolder;  // ending in "/"; holds the token file
  ConsoleEndpoint endpoint;
  // Hands work to the service thread and returns at once; false when that thread has ended. Empty:
  // commands run in the server's own thread (tests).
  std::function<bool(std::function<void()>)> postToServiceThread;
  ConsolePromptSource prompts;
  // The service's remembered runs (missed, caught up), a JSON object by task name; may be empty.
  std::function<std::string()> runsJson;
  // The Prometheus text of GET /metrics (with a session, or "Authorization: Bearer
  // METRICS-TOKEN"); empty: no /metrics.
  std::function<std::string()> metricsText;
  // Further pages: GET /NAME serves the resource console/NAME.html (which holds no secret, as
  // the console's page), and their JSON interface under /api/. Empty: none.
  std::vector<std::string> pages;
  ConsoleApi api;
  // How long a connection without the token may take to send its request and get its answer.
  std::chrono::milliseconds headerTimeout{5000};
  // How many connections without the token may be open at once.
  int maxWaitingConnections = 64;
};

class ConsoleServer {
 public:
  // Starts serving and writes the token file. Throws std::runtime_error with the address when the
  // port cannot be had (in use by anyone, another console included), or the token file cannot be
  // written.
  // REQUIRES: `slot` and `commands` outlive the server.
  static std::unique_ptr<ConsoleServer> Start(ConsoleServerOptions options, ConsoleSlot& slot,
                                              ConsoleCommands& commands);
  // Stops serving (open pages see the connection end); the token file stays (its metrics token,
  // and its token when it is to be kept, serve the next start).
  ~ConsoleServer();

  // "http://127.0.0.1:47701/".
  std::string Address() const;
  // The address with a new one-time code ("#code=..."), which opens the console once within two
  // minutes.
  std::string OneTimeAddress();
  int Port() const;
  const std::string& Token() const;
  const std::string& MetricsToken() const;
  // Connections open without the token, and connection threads not ended (tests).
  int WaitingConnections();
  int RunningConnections();
  // Tells the publisher to look at the state now rather than at its next round.
  void Notify();

  class Impl;

 private:
  explicit ConsoleServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A proof of the handshake (see above): HMAC-SHA256 under the token's text of
// "ombrel-console WHAT\nCLIENT-NONCE\nSERVER-NONCE", in lower-case hex.
std::string ConsoleProof(std::string_view token, std::string_view what, std::string_view clientNonce,
                         std::string_view serverNonce);

}  // namespace ombrel
