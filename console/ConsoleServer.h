// The web console: the stand-in of the tray icon and the console window on this host. An HTTP
// server on a loopback address serves the page (resources/console/), streams every change of the
// console's state to open pages, and turns the page's clicks into the console's commands, which
// run in the service thread.
//
// Access: a random token is kept in the file Console.token (mode 0600) in the program folder,
// with the address to open; the next start takes the same token again while that file is there
// and private, so that an open page goes on working over a restart. The page itself (`GET /` and
// its files) holds no secret; it gets the token from the fragment of its address ("#token=..."),
// from a one-time code ("#code=...", see POST /entry-code) or from the user, keeps it in the
// tab's session storage and sends it in the X-Console-Token header with every request. Browsers
// share cookies between ports, so no cookie carries it. A request without the token may fetch
// only the page; a Host header other than the listening address is refused, and so is a POST
// from another origin.
//
// Lock-out: each connection has its own thread. Until a connection shows the token it must send
// its request within the header time limit, gets one answer and is closed, and at most
// `maxWaitingConnections` such connections stay open (the oldest gives way); connections with
// the token are not limited by either. The port is bound without SO_REUSEPORT, so a second
// console on the same port fails to start instead of sharing it.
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
  // The Prometheus text of GET /metrics (with the token, in X-Console-Token or as
  // "Authorization: Bearer TOKEN"); empty: no /metrics.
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
  // Stops serving (open pages see the connection end); the token file stays for the next start.
  ~ConsoleServer();

  // "http://127.0.0.1:47701/", and the same with "#token=..." to open the page at once.
  std::string Address() const;
  std::string EntryAddress() const;
  int Port() const;
  const std::string& Token() const;
  // Connections open without the token (tests).
  int WaitingConnections();
  // Tells the publisher to look at the state now rather than at its next round.
  void Notify();

  class Impl;

 private:
  explicit ConsoleServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The address with the token of the console of `programFolder`, read from its token file; nothing
// when there is none. The console may have stopped since.
std::optional<std::string> ReadConsoleEntryAddress(const std::string& programFolder);

}  // namespace ombrel
