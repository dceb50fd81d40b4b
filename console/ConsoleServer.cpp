#include "console/ConsoleServer.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lang/pLang.h"
#include "platform/ProgramStart.h"
#include "platform/Resources.h"

namespace ombrel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kTokenHeader = "X-Console-Token";
constexpr std::string_view kTokenParameter = "token";
constexpr std::string_view kResourcePrefix = "console/";
constexpr std::string_view kTokenPlaceholder = "{{TOKEN}}";
// How often the publisher looks at the state when nobody asks it to.
constexpr auto kPublishInterval = std::chrono::milliseconds(50);
// An open page hears at least this often from the server (a comment line), so that a dead
// connection is noticed.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr int kMaxEventStreams = 16;
constexpr int kWorkerThreads = kMaxEventStreams + 8;

bool IsLoopback(const std::string& host) {
  if (host == "::1") return true;
  // 127.0.0.0/8, in dotted-quad form only.
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 127 && b < 256 && c < 256 && d < 256;
}

int ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) throw std::invalid_argument("bad console port");
  int port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') throw std::invalid_argument("bad console port");
    port = port * 10 + (ch - '0');
  }
  if (port > 65535) throw std::invalid_argument("bad console port");
  return port;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Compares without an early exit, so that the time taken tells nothing about the token.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string NewToken() {
  unsigned char bytes[32];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    throw std::runtime_error("cannot read /dev/urandom for the console's token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string ContentType(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() &&
           Lower(path.substr(path.size() - suffix.size())) == suffix;
  };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  if (ends(".pdf")) return "application/pdf";
  return "application/octet-stream";
}

std::string ResourceText(std::string_view name) {
  auto data = platform::FindResource(std::string(kResourcePrefix) + std::string(name));
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data->data()), data->size());
}

std::string HexColour(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFF);
  return text;
}

json ViewJson(const ConsoleView& v) {
  return json{
      {"applicationTitle", v.applicationTitle},
      {"btnPause", v.btnPause},
      {"btnContinue", v.btnContinue},
      {"btnMivo", v.btnMivo},
      {"btnReload", v.btnReload},
      {"btnManager", v.btnManager},
      {"btnStop", v.btnStop},
      {"btnOK", v.btnOK},
      {"btnHelp", v.btnHelp},
      {"mMivo", v.mMivo},
      {"mReload", v.mReload},
      {"mPause", v.mPause},
      {"mContinue", v.mContinue},
      {"mManager", v.mManager},
      {"mHelp", v.mHelp},
      {"mConsole", v.mConsole},
      {"mStop", v.mStop},
      {"caption", v.caption},
      {"fontName", v.fontName},
      {"fontSize", v.fontSize},
      {"fontCharset", v.fontCharset},
      {"capFontName", v.capFontName},
      {"capFontSize", v.capFontSize},
      {"capFontCharset", v.capFontCharset},
      {"labCaption", v.labCaption},
      {"labVersion", v.labVersion},
      {"labBuild", v.labBuild},
      {"labBuildVal", v.labBuildVal},
      {"labAuthor", v.labAuthor},
      {"labAuthorVal", v.labAuthorVal},
      {"labTranslator", v.labTranslator},
      {"labTransVal", v.labTransVal},
      {"labMail", v.labMail},
      {"labMailVal", v.labMailVal},
      {"labHome", v.labHome},
      {"labHomeVal", v.labHomeVal},
      {"labCopyright", v.labCopyright},
      {"helpContext", v.helpContext},
  };
}

std::string Dump(const json& value) {
  // Texts of a language file in another code page must not stop the console: bytes that are not
  // UTF-8 show as replacement characters.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string TokenFilePath(const std::string& programFolder) {
  return programFolder + std::string(kConsoleTokenFileName);
}

}  // namespace

std::optional<ConsoleEndpoint> ParseConsoleSetting(std::string_view setting) {
  std::string text(setting);
  if (Lower(text) == "off") return std::nullopt;
  ConsoleEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  std::string portText = text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("the console setting \"" + text + "\" is not [ADDRESS]:PORT");
    }
    endpoint.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    endpoint.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  try {
    endpoint.port = ParsePort(portText);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("the console setting \"" + text +
                                "\" is not \"off\", PORT or ADDRESS:PORT");
  }
  if (Lower(endpoint.host) == "localhost") endpoint.host = "127.0.0.1";
  if (!IsLoopback(endpoint.host)) {
    throw std::invalid_argument("the console address " + endpoint.host +
                                " is not a loopback address (127.x.y.z or ::1)");
  }
  return endpoint;
}

std::optional<std::string> ReadConsoleEntryAddress(const std::string& programFolder) {
  std::ifstream in(TokenFilePath(programFolder));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("entry") || !doc["entry"].is_string()) return std::nullopt;
  return doc["entry"].get<std::string>();
}

class ConsoleServer::Impl {
 public:
  Impl(ConsoleServerOptions options, ConsoleSlot& slot, ConsoleCommands& commands)
      : options_(std::move(options)), slot_(slot), commands_(commands), token_(NewToken()) {}

  ~Impl() { Stop(); }

  void Start() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(10, 0);
    server_.set_payload_max_length(64 * 1024);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) { Entry(req, res); });
    server_.Get(R"(/console/([A-Za-z0-9_.\-/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { Static(req, res); });
    server_.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(StateText(), "application/json");
    });
    server_.Get("/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
    server_.Get("/help", [this](const httplib::Request&, httplib::Response& res) { Help(res); });
    server_.Post(R"(/command/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
      Command(req, res);
    });

    const ConsoleEndpoint& endpoint = options_.endpoint;
    int port = endpoint.port;
    bool bound = port == 0 ? (port = server_.bind_to_any_port(endpoint.host)) > 0
                           : server_.bind_to_port(endpoint.host, port);
    if (!bound) {
      throw std::runtime_error("the console cannot listen on " + HostPort(endpoint.host, endpoint.port) +
                               " (is the port in use?)");
    }
    port_ = port;
    expectedHost_ = Lower(HostPort(endpoint.host, port_));
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop asked before the listener runs would be missed, and the listener would never end.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    publisher_ = std::thread([this] { Publish(); });

    json file{{"address", Address()}, {"entry", EntryAddress()}, {"token", token_}};
    platform::Status written = platform::WritePrivateFile(TokenFilePath(options_.programFolder),
                                                          file.dump(2) + "\n");
    if (!written.ok()) {
      Stop();
      throw std::runtime_error("the console's token file cannot be written: " + written.message());
    }
    tokenFileWritten_ = true;
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    alive_->store(false);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    if (listener_.joinable()) listener_.join();
    if (publisher_.joinable()) publisher_.join();
    if (tokenFileWritten_) {
      std::error_code ignored;
      std::filesystem::remove(TokenFilePath(options_.programFolder), ignored);
    }
  }

  std::string Address() const { return "http://" + HostPort(options_.endpoint.host, port_) + "/"; }
  std::string EntryAddress() const { return Address() + "?" + std::string(kTokenParameter) + "=" + token_; }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  void Notify() {
    {
      std::lock_guard lock(mutex_);
      lookNow_ = true;
    }
    changed_.notify_all();
  }

 private:
  static std::string HostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }

  std::string CookieName() const { return "OmbrelConsole" + std::to_string(port_); }

  bool HasCookie(const httplib::Request& req) const {
    std::string cookies = req.get_header_value("Cookie");
    std::string wanted = CookieName() + "=";
    std::size_t pos = 0;
    while (pos < cookies.size()) {
      std::size_t end = cookies.find(';', pos);
      if (end == std::string::npos) end = cookies.size();
      std::string_view part(cookies.data() + pos, end - pos);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.substr(0, wanted.size()) == wanted && SameSecret(part.substr(wanted.size()), token_)) {
        return true;
      }
      pos = end + 1;
    }
    return false;
  }

  static void SetCommonHeaders(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "frame-ancestors 'none'; form-action 'self'");
  }

  // Host check and token check for every request; answers the refused ones itself.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    SetCommonHeaders(res);
    if (Lower(req.get_header_value("Host")) != expectedHost_) {
      res.status = 403;
      res.set_content("Forbidden: this console answers only at " + Address() + "\n", "text/plain");
      return false;
    }
    if (req.method == "GET" && req.path == "/" && req.has_param(std::string(kTokenParameter))) {
      return true;  // the entry with the token; checked there
    }
    if (!HasCookie(req)) {
      res.status = 403;
      if (req.method == "GET" && req.path == "/") {
        res.set_content(ResourceText("login.html"), "text/html; charset=utf-8");
      } else {
        res.set_content("Forbidden: open the console with its token first\n", "text/plain");
      }
      return false;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      std::string origin = req.get_header_value("Origin");
      bool sameOrigin = origin.empty() || Lower(origin) == "http://" + expectedHost_;
      if (!sameOrigin || !SameSecret(req.get_header_value(std::string(kTokenHeader).c_str()), token_)) {
        res.status = 403;
        res.set_content("Forbidden: commands need the console's token\n", "text/plain");
        return false;
      }
    }
    return true;
  }

  void Entry(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param(std::string(kTokenParameter))) {
      if (!SameSecret(req.get_param_value(std::string(kTokenParameter).c_str()), token_)) {
        res.status = 403;
        res.set_content(ResourceText("login.html"), "text/html; charset=utf-8");
        return;
      }
      // The token moves into a cookie and out of the address bar.
      res.set_header("Set-Cookie",
                     CookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect("/", 303);
      return;
    }
    std::string page = ResourceText("index.html");
    if (std::size_t at = page.find(kTokenPlaceholder); at != std::string::npos) {
      page.replace(at, kTokenPlaceholder.size(), token_);
    }
    res.set_content(page, "text/html; charset=utf-8");
  }

  void Static(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name.find("..") != std::string::npos || name == "index.html" || name == "login.html") {
      res.status = 404;
      return;
    }
    std::string path = std::string(kResourcePrefix) + name;
    auto data = platform::FindResource(path);
    if (!data) {
      // Icon resources are named without regard to case ("RunBack", "RUNBACK").
      for (const platform::EmbeddedResource& r : platform::EmbeddedResources()) {
        if (Lower(r.path) == Lower(path)) data = r.data;
      }
    }
    if (!data) {
      res.status = 404;
      return;
    }
    res.set_content(reinterpret_cast<const char*>(data->data()), data->size(), ContentType(name));
  }

  void Help(httplib::Response& res) {
    std::string path = commands_.View().helpFile;
    if (path.empty()) path = CurrentTexts()->HelpFilePath;
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (path.empty() || !in || !std::filesystem::is_regular_file(path, ec)) {
      res.status = 404;
      res.set_content("<!DOCTYPE html><meta charset=\"utf-8\"><title>Help</title>"
                      "<p>The help file <code>" + HtmlEscape(path) + "</code> is missing.</p>\n",
                      "text/html; charset=utf-8");
      return;
    }
    std::stringstream data;
    data << in.rdbuf();
    std::string type = ContentType(path);
    if (type == "application/octet-stream") {
      std::string name = std::filesystem::path(path).filename().string();
      res.set_header("Content-Disposition", "attachment; filename=\"" + HtmlEscape(name) + "\"");
    }
    res.set_content(data.str(), type);
  }

  // The state as the page sees it.
  json StateJson() {
    json state;
    std::optional<ConsoleState> console = slot_.Snapshot();
    state["exists"] = console.has_value();
    ConsoleState s = console.value_or(ConsoleState{});
    state["trayIcon"] = s.trayIcon;
    state["tip"] = s.tip;
    state["picture"] = s.imgStatus.pictureIndex;
    state["pictureBackground"] = HexColour(s.imgStatus.background);
    state["statusText"] = s.statusText;
    state["progress"] = s.progress;
    state["btnPauseEnabled"] = s.btnPauseEnabled;
    state["btnContinueEnabled"] = s.btnContinueEnabled;
    state["mPauseEnabled"] = s.mPauseEnabled;
    state["mContinueEnabled"] = s.mContinueEnabled;
    state["mPauseChecked"] = s.mPauseChecked;
    state["visible"] = s.visible;
    state["allowClose"] = AllowConsoleClose.load();
    state["view"] = ViewJson(commands_.View());
    json prompts = json::array();
    if (options_.prompts.OpenPrompts) {
      for (const ConsolePrompt& p : options_.prompts.OpenPrompts()) {
        prompts.push_back({{"id", p.id},
                           {"caption", p.caption},
                           {"text", p.text},
                           {"icon", p.icon},
                           {"buttons", p.buttons}});
      }
    }
    state["prompts"] = prompts;
    return state;
  }

  std::string StateText() { return Dump(StateJson()); }

  // Watches the state and wakes the event streams when it has changed. Building the state takes
  // the console's lock only for a copy, so a job that reports progress never waits on a page.
  void Publish() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      std::string text = StateText();
      lock.lock();
      if (text != published_) {
        published_ = std::move(text);
        ++version_;
        changed_.notify_all();
      }
      changed_.wait_for(lock, kPublishInterval, [this] { return stopping_ || lookNow_; });
      lookNow_ = false;
    }
  }

  void Events(httplib::Response& res) {
    if (streams_.fetch_add(1) >= kMaxEventStreams) {
      streams_.fetch_sub(1);
      res.status = 503;
      res.set_content("Too many open consoles\n", "text/plain");
      return;
    }
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
          std::string message;
          {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kKeepAliveInterval,
                              [&] { return stopping_ || version_ != *seen; });
            if (stopping_) {
              lock.unlock();
              sink.done();
              return false;
            }
            if (version_ != *seen) {
              *seen = version_;
              message = "id: " + std::to_string(version_) + "\ndata: " + published_ + "\n\n";
            } else {
              message = ": keep-alive\n\n";
            }
          }
          return sink.write(message.data(), message.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  }

  // Runs `work` in the service thread and waits for it, or gives up when the server stops.
  json InServiceThread(const std::function<json()>& work) {
    if (!options_.postToServiceThread) return work();
    struct Call {
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
      json result;
      std::exception_ptr error;
    };
    auto call = std::make_shared<Call>();
    auto alive = alive_;
    bool posted = options_.postToServiceThread([call, alive, work] {
      json result;
      std::exception_ptr error;
      if (alive->load()) {
        try {
          result = work();
        } catch (...) {
          error = std::current_exception();
        }
      } else {
        result = json{{"ok", false}, {"error", "the console has closed"}};
      }
      {
        std::lock_guard lock(call->mutex);
        call->result = std::move(result);
        call->error = error;
        call->finished = true;
      }
      call->done.notify_all();
    });
    if (!posted) return json{{"ok", false}, {"error", "the service has stopped"}};
    std::unique_lock lock(call->mutex);
    while (!call->done.wait_for(lock, std::chrono::milliseconds(100), [&] { return call->finished; })) {
      if (!alive_->load()) return json{{"ok", false}, {"error", "the console has closed"}};
    }
    if (call->error) std::rethrow_exception(call->error);
    return call->result;
  }

  void Command(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"ok":false,"error":"bad request"})", "application/json");
      return;
    }
    json reply{{"ok", true}};
    try {
      if (name == "answer") {
        std::string id = body.value("id", std::string());
        std::string answer = body.value("answer", std::string());
        reply["ok"] = options_.prompts.Answer && options_.prompts.Answer(id, answer);
      } else {
        std::function<json()> work = CommandWork(name, body);
        if (!work) {
          res.status = 404;
          res.set_content(R"({"ok":false,"error":"unknown command"})", "application/json");
          return;
        }
        reply.update(InServiceThread(work));
      }
    } catch (const std::exception& e) {
      reply = json{{"ok", false}, {"error", e.what()}};
    }
    Notify();
    reply["state"] = StateJson();
    res.set_content(Dump(reply), "application/json");
  }

  // The work of command `name`, run in the service thread; empty for an unknown command.
  std::function<json()> CommandWork(const std::string& name, const json& body) {
    ConsoleCommands& c = commands_;
    auto plain = [](std::function<void()> f) {
      return [f = std::move(f)] {
        f();
        return json::object();
      };
    };
    auto opening = [](std::function<std::string()> f) {
      return [f = std::move(f)] { return json{{"open", f()}}; };
    };
    if (name == "pause") return plain([&c] { c.mPauseClick(); });
    if (name == "continue") return plain([&c] { c.mContinueClick(); });
    if (name == "reload") return plain([&c] { c.mReloadClick(); });
    if (name == "stop") return plain([&c] { c.mStopClick(); });
    if (name == "mivo") return plain([&c] { c.mMivoClick(); });
    if (name == "manager") return plain([&c] { c.mManagerClick(); });
    if (name == "console") return plain([&c] { c.mConsoleClick(); });
    if (name == "ok") return plain([&c] { c.btnOKClick(); });
    if (name == "close") return [&c] { return json{{"closed", c.CloseQuery()}}; };
    if (name == "help") return opening([&c] { return c.mHelpClick(); });
    if (name == "home") return opening([&c] { return c.labHomeValClick(); });
    if (name == "mail") return opening([&c] { return c.labMailValClick(); });
    if (name == "popup") {
      return [&c] {
        c.PopupMenu();
        return json{{"menu", true}};
      };
    }
    if (name == "tray") {
      int message = body.value("message", 0);
      return [&c, message] { return json{{"menu", c.TrayIconMessage(message)}}; };
    }
    return {};
  }

  ConsoleServerOptions options_;
  ConsoleSlot& slot_;
  ConsoleCommands& commands_;
  const std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::string expectedHost_;
  std::thread listener_;
  std::thread publisher_;
  bool stopped_ = false;
  bool tokenFileWritten_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<int> streams_{0};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool lookNow_ = false;
  std::uint64_t version_ = 0;
  std::string published_;
};

ConsoleServer::ConsoleServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleServer::~ConsoleServer() = default;

std::unique_ptr<ConsoleServer> ConsoleServer::Start(ConsoleServerOptions options, ConsoleSlot& slot,
                                                    ConsoleCommands& commands) {
  auto impl = std::make_unique<Impl>(std::move(options), slot, commands);
  impl->Start();
  return std::unique_ptr<ConsoleServer>(new ConsoleServer(std::move(impl)));
}

std::string ConsoleServer::Address() const { return impl_->Address(); }
std::string ConsoleServer::EntryAddress() const { return impl_->EntryAddress(); }
int ConsoleServer::Port() const { return impl_->Port(); }
const std::string& ConsoleServer::Token() const { return impl_->Token(); }
void ConsoleServer::Notify() { impl_->Notify(); }

}  // namespace ombrel
