#include "console/ConsoleServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "lang/pLang.h"
#include "platform/Crypto.h"
#include "platform/PathText.h"
#include "platform/ProgramStart.h"
#include "platform/Resources.h"
#include "platform/SecureRandom.h"
#include "net/HttpServer.h"

namespace ombrel {

namespace {

using json = nlohmann::json;

constexpr std::string_view kSessionHeader = "X-Console-Session";
constexpr std::string_view kResourcePrefix = "console/";
// How often the publisher looks at the state while a page follows it and nobody asks it to.
constexpr auto kPublishInterval = std::chrono::milliseconds(50);
// An open page hears at least this often from the server (a comment line): the second write to
// a tab that was closed fails, so its stream and its slot are given up within a few seconds.
constexpr auto kKeepAliveInterval = std::chrono::seconds(2);
constexpr int kMaxEventStreams = 16;
// Handshakes begun and not finished, and sessions, kept at most (the oldest give way), and how
// long each lasts.
constexpr std::size_t kMaxHandshakes = 64;
constexpr auto kHandshakeLifetime = std::chrono::seconds(30);
constexpr std::size_t kMaxSessions = 64;
constexpr auto kSessionIdleLifetime = std::chrono::minutes(10);
// The body of the answer to a stream beyond kMaxEventStreams: the page tells it from a stopped
// service.
constexpr std::string_view kTooManyConsoles = R"({"ok":false,"error":"too many consoles open"})";

// A loopback address in its one canonical form: "::1", or 127.x.y.z in decimal without leading
// zeros (so that the address bound and the Host text the browser sends are the same).
bool IsCanonicalLoopback(const std::string& host) {
  if (host == "::1") return true;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t dot = host.find('.', pos);
    if (dot == std::string::npos) dot = host.size();
    std::string_view part(host.data() + pos, dot - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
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

std::string HexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// 32 random bytes in hex: a token, a nonce.
std::string NewToken() {
  unsigned char bytes[32];
  if (platform::Status random = platform::SecureRandomBytes(bytes, sizeof bytes); !random.ok()) {
    throw std::runtime_error("cannot make the console's token: " + random.message());
  }
  return HexOf(bytes, sizeof bytes);
}

// 64 lower-case hex digits, as NewToken makes them.
bool IsTokenText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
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

// One-time codes that open the console once: what `ctl console-url` prints, so that the token
// itself never stands on a command line.
class EntryCodes {
 public:
  std::string Make() {
    std::lock_guard lock(mutex_);
    Expire();
    if (codes_.size() >= kMaxCodes) codes_.erase(codes_.begin());
    std::string code = NewToken().substr(0, 32);
    codes_.push_back({code, std::chrono::steady_clock::now() + kLifetime});
    return code;
  }

  // True once for a code that was made and has not expired.
  bool Redeem(std::string_view code) {
    std::lock_guard lock(mutex_);
    Expire();
    for (auto it = codes_.begin(); it != codes_.end(); ++it) {
      if (SameSecret(it->code, code)) {
        codes_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  struct Code {
    std::string code;
    std::chrono::steady_clock::time_point expires;
  };
  void Expire() {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  }
  static constexpr std::size_t kMaxCodes = 16;
  static constexpr auto kLifetime = std::chrono::minutes(2);
  std::mutex mutex_;
  std::vector<Code> codes_;
};

// What an earlier run left in the token file, when the file is still there and private.
struct KeptTokens {
  std::string token;         // only when the user asked to keep it ("keep": true)
  std::string metricsToken;  // kept while the file is there: a scraper's credentials file holds it
  bool keep = false;
};

KeptTokens ReadKeptTokens(const std::string& programFolder) {
  KeptTokens kept;
  std::error_code ec;
  auto path = TokenFilePath(programFolder);
  auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
  if (ec || !std::filesystem::is_regular_file(status)) return kept;
  // A file others could read holds nothing worth keeping (Windows: its access list, which the
  // service writes; the mode bits the C library makes up there say nothing).
  if (!platform::IsPrivateFile(path)) return kept;
  std::ifstream in(platform::PathFromUtf8(path));
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return kept;
  auto field = [&](const char* name) {
    return doc.contains(name) && doc[name].is_string() && IsTokenText(doc[name].get<std::string>())
               ? doc[name].get<std::string>()
               : std::string();
  };
  kept.keep = doc.contains("keep") && doc["keep"].is_boolean() && doc["keep"].get<bool>();
  if (kept.keep) kept.token = field("token");
  kept.metricsToken = field("metricsToken");
  return kept;
}

// The nonces of the handshakes under way, and the sessions they opened. Thread-safe.
class Sessions {
 public:
  // Keeps `clientNonce` for the server nonce it is answered with.
  void Begin(const std::string& serverNonce, const std::string& clientNonce) {
    std::lock_guard lock(mutex_);
    Expire();
    if (handshakes_.size() >= kMaxHandshakes) handshakes_.erase(handshakes_.begin());
    handshakes_.push_back({serverNonce, clientNonce, Clock::now() + kHandshakeLifetime});
  }

  // The client nonce of the handshake answered with `serverNonce`, once; empty when there is
  // none (never begun, finished already, or expired).
  std::string Finish(std::string_view serverNonce) {
    std::lock_guard lock(mutex_);
    Expire();
    for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
      if (SameSecret(it->serverNonce, serverNonce)) {
        std::string clientNonce = it->clientNonce;
        handshakes_.erase(it);
        return clientNonce;
      }
    }
    return {};
  }

  void Open(std::string credential) {
    std::lock_guard lock(mutex_);
    Expire();
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const Session& a, const Session& b) { return a.lastUsed < b.lastUsed; });
      sessions_.erase(oldest);
    }
    sessions_.push_back({std::move(credential), Clock::now()});
  }

  // Whether `credential` opens a session that is still alive; a use keeps it alive.
  bool Use(std::string_view credential) {
    if (credential.empty()) return false;
    std::lock_guard lock(mutex_);
    Expire();
    bool found = false;
    for (Session& s : sessions_) {
      if (SameSecret(s.credential, credential)) {
        s.lastUsed = Clock::now();
        found = true;
      }
    }
    return found;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Handshake {
    std::string serverNonce;
    std::string clientNonce;
    Clock::time_point expires;
  };
  struct Session {
    std::string credential;
    Clock::time_point lastUsed;
  };
  void Expire() {
    const auto now = Clock::now();
    std::erase_if(handshakes_, [&](const Handshake& h) { return h.expires <= now; });
    std::erase_if(sessions_, [&](const Session& s) { return now - s.lastUsed > kSessionIdleLifetime; });
  }
  std::mutex mutex_;
  std::vector<Handshake> handshakes_;
  std::vector<Session> sessions_;
};

// A request that is not JSON of the expected shape.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string StringField(const json& body, const char* name) {
  if (!body.contains(name)) return {};
  if (!body[name].is_string()) throw BadRequest(std::string(name) + " must be a string");
  return body[name].get<std::string>();
}

// An integer field in [low, high]; `fallback` when it is missing.
int IntField(const json& body, const char* name, int low, int high, int fallback) {
  if (!body.contains(name)) return fallback;
  const json& v = body[name];
  bool whole = v.is_number_integer() ||
               (v.is_number_float() && std::isfinite(v.get<double>()) &&
                v.get<double>() == std::floor(v.get<double>()));
  if (!whole) throw BadRequest(std::string(name) + " must be a whole number");
  double value = v.get<double>();
  if (value < low || value > high) {
    throw BadRequest(std::string(name) + " must be from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return static_cast<int>(value);
}

}  // namespace

std::optional<ConsoleEndpoint> ParseConsoleSetting(std::string_view setting, std::string_view what) {
  std::string text(setting);
  if (Lower(text) == "off") return std::nullopt;
  const std::string name(what);
  const std::string forms = "the " + name + " setting \"" + text +
                            "\" is not \"off\", PORT, ADDRESS:PORT or [::1]:PORT";
  ConsoleEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  std::string portText = text;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument(forms);
    }
    endpoint.host = text.substr(1, close - 1);
    if (endpoint.host.find(':') == std::string::npos) throw std::invalid_argument(forms);
    portText = text.substr(close + 2);
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    throw std::invalid_argument("the " + name + " setting \"" + text +
                                "\" names an IPv6 address without brackets: write [::1]:PORT");
  } else if (std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    endpoint.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  try {
    endpoint.port = ParsePort(portText);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(forms);
  }
  if (Lower(endpoint.host) == "localhost") endpoint.host = "127.0.0.1";
  if (!IsCanonicalLoopback(endpoint.host)) {
    throw std::invalid_argument("the " + name + " address " + endpoint.host +
                                " is not a loopback address written as 127.x.y.z (no leading "
                                "zeros) or [::1]");
  }
  return endpoint;
}

std::string ConsoleProof(std::string_view token, std::string_view what, std::string_view clientNonce,
                         std::string_view serverNonce) {
  const std::string message = "ombrel-console " + std::string(what) + "\n" + std::string(clientNonce) + "\n" +
                              std::string(serverNonce);
  unsigned char mac[platform::kSha256Size];
  if (platform::Status made = platform::HmacSha256(token, message, mac); !made.ok()) {
    throw std::runtime_error("the console cannot compute its proof: " + made.message());
  }
  return HexOf(mac, sizeof mac);
}

class ConsoleServer::Impl {
 public:
  Impl(ConsoleServerOptions options, ConsoleSlot& slot, ConsoleCommands& commands)
      : options_(std::move(options)),
        slot_(slot),
        commands_(commands),
        kept_(ReadKeptTokens(options_.programFolder)),
        token_(kept_.token.empty() ? NewToken() : kept_.token),
        metricsToken_(kept_.metricsToken.empty() ? NewToken() : kept_.metricsToken),
        server_(ServerOptions(options_)) {}

  ~Impl() { Stop(); }

  void Start() {
    server_.BeforeRouting = [this](const net::HttpRequest& req, net::HttpResponse& res) { return Admit(req, res); };
    using Req = net::HttpRequest;
    using Res = net::HttpResponse;
    server_.Handle("GET", "/", [](Req&, Res& res) { res.SetContent(ResourceText("index.html"), "text/html; charset=utf-8"); });
    for (const std::string& page : options_.pages) {
      server_.Handle("GET", "/" + page, [page](Req&, Res& res) {
        res.SetContent(ResourceText(page + ".html"), "text/html; charset=utf-8");
      });
    }
    const std::string apiChars = "abcdefghijklmnopqrstuvwxyz/-";
    server_.Handle("GET", "/api/*", [this](Req& req, Res& res) { Api(req, res); }, apiChars);
    server_.Handle("POST", "/api/*", [this](Req& req, Res& res) { Api(req, res); }, apiChars);
    server_.Handle("GET", "/console/*", [this](Req& req, Res& res) { Static(req, res); },
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-/");
    server_.Handle("GET", "/state", [this](Req&, Res& res) { res.SetContent(StateText(), "application/json"); });
    server_.Handle("GET", "/events", [this](Req&, Res& res) { Events(res); });
    server_.Handle("GET", "/metrics", [this](Req&, Res& res) {
      if (!options_.metricsText) {
        res.status = 404;
        return;
      }
      res.SetContent(options_.metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_.Handle("GET", "/help", [this](Req&, Res& res) { Help(res); });
    server_.Handle("POST", "/entry", [this](Req& req, Res& res) { Entry(req, res); });
    server_.Handle("POST", "/hello", [this](Req& req, Res& res) { Hello(req, res); });
    server_.Handle("POST", "/login", [this](Req& req, Res& res) { Login(req, res); });
    server_.Handle("POST", "/command/*", [this](Req& req, Res& res) { Command(req, res); },
                   "abcdefghijklmnopqrstuvwxyz");
    // Whatever escapes a handler is answered without the words of what failed.
    server_.OnException = [](Res& res) {
      res.status = 500;
      res.SetContent(R"({"ok":false,"error":"the console could not do that"})", "application/json");
    };

    const ConsoleEndpoint& endpoint = options_.endpoint;
    auto bound = [&](int port) {
      port_ = port;
      expectedHost_ = Lower(HostPort(endpoint.host, port_));
      // "localhost" is the loopback address in every browser, never a name a page can rebind.
      localHost_ = "localhost:" + std::to_string(port_);
    };
    if (platform::Status listening = server_.Start(bound); !listening.ok()) {
      // The platform's message names the address and why (a port in use, no networking).
      throw std::runtime_error("the console cannot start: " + listening.message());
    }
    publisher_ = std::thread([this] { Publish(); });

    // "keep" is the user's: true keeps the token over restarts (the file is written anew with it).
    json file{{"address", Address()}, {"token", token_}, {"metricsToken", metricsToken_}, {"keep", kept_.keep}};
    platform::Status written = platform::WritePrivateFile(TokenFilePath(options_.programFolder),
                                                          file.dump(2) + "\n");
    if (!written.ok()) {
      Stop();
      throw std::runtime_error("the console's token file cannot be written: " + written.message());
    }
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
    server_.Stop();
    if (publisher_.joinable()) publisher_.join();
  }

  std::string Address() const { return "http://" + HostPort(options_.endpoint.host, port_) + "/"; }
  std::string OneTimeAddress() { return Address() + "#code=" + codes_.Make(); }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  int WaitingConnections() { return server_.WaitingConnections(); }
  int RunningConnections() { return server_.RunningConnections(); }
  const std::string& MetricsToken() const { return metricsToken_; }

  void Notify() {
    {
      std::lock_guard lock(mutex_);
      lookNow_ = true;
    }
    changed_.notify_all();
  }

 private:
  static net::HttpServerOptions ServerOptions(const ConsoleServerOptions& options) {
    net::HttpServerOptions server;
    server.address = {options.endpoint.host, static_cast<std::uint16_t>(options.endpoint.port)};
    server.headerTimeout = options.headerTimeout;
    server.maxWaitingConnections = options.maxWaitingConnections;
    return server;
  }

  static std::string HostPort(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }

  static void SetCommonHeaders(net::HttpResponse& res) {
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("Content-Security-Policy",
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                   "frame-ancestors 'none'; form-action 'self'");
  }

  // What anyone may fetch: the page and its files, which hold no secret, and the entry with a
  // one-time code.
  bool Public(const net::HttpRequest& req) const {
    if (req.method == "GET" || req.method == "HEAD") {
      // The pages' texts hold no secret: a page asks for the token in the user's language.
      return req.path == "/" || req.path.starts_with("/console/") || IsPage(req.path) || req.path == "/api/texts";
    }
    if (req.method != "POST") return false;
    return req.path == "/entry" || req.path == "/hello" || req.path == "/login";
  }

  bool OwnHost(const std::string& host) const {
    const std::string lower = Lower(host);
    return lower == expectedHost_ || lower == localHost_;
  }

  // Host check and token check for every request; answers the refused ones itself. A request
  // with the token lets its connection stay open for more.
  bool Admit(const net::HttpRequest& req, net::HttpResponse& res) {
    SetCommonHeaders(res);
    if (!OwnHost(req.Header("Host"))) {
      res.status = 403;
      res.SetContent("Forbidden: this console answers only at " + Address() + "\n", "text/plain");
      return false;
    }
    // A page shows its session; a scraper sends the metrics token (which opens /metrics only) as
    // a bearer token.
    const std::string authorization = req.Header("Authorization");
    const bool hasSession = sessions_.Use(req.Header(kSessionHeader));
    const bool metrics = req.path == "/metrics" && (req.method == "GET" || req.method == "HEAD") &&
                         authorization.rfind("Bearer ", 0) == 0 &&
                         SameSecret(authorization.substr(7), metricsToken_);
    if (hasSession || metrics) res.admitConnection = true;
    if (!hasSession && !metrics) res.SetHeader("Connection", "close");
    if (req.method != "GET" && req.method != "HEAD") {
      std::string origin = req.Header("Origin");
      if (!origin.empty() && !OwnHost(origin.rfind("http://", 0) == 0 ? origin.substr(7) : std::string("-"))) {
        res.status = 403;
        res.SetContent("Forbidden: commands come only from the console's own page\n", "text/plain");
        return false;
      }
    }
    if (hasSession || metrics || Public(req)) return true;
    // The page then proves again that it knows the token (a session ends with the service, or
    // after a while unused).
    res.status = 401;
    res.SetContent(R"({"ok":false,"error":"this needs a session of the console's token"})", "application/json");
    return false;
  }

  bool IsPage(const std::string& path) const {
    return path.size() > 1 && std::find(options_.pages.begin(), options_.pages.end(), path.substr(1)) !=
                                  options_.pages.end();
  }

  void Api(const net::HttpRequest& req, net::HttpResponse& res) {
    if (!options_.api) {
      res.status = 404;
      res.SetContent(R"({"ok":false,"error":"no such page"})", "application/json");
      return;
    }
    ConsoleApiRequest request;
    request.method = req.method;
    request.name = req.match;
    for (const auto& [key, value] : req.query) request.query.emplace(key, value);
    request.body = req.body;
    ConsoleServiceCall call = [this](const std::function<void()>& work) {
      json done = InServiceThread([&work] {
        work();
        return json{{"ok", true}};
      });
      return done.value("ok", false);
    };
    ConsoleApiReply reply = options_.api(request, call);
    res.status = reply.status;
    res.SetContent(reply.body, "application/json");
  }

  // The first half of the handshake: the page's nonce in, the server's nonce and its proof that
  // it knows the token out. A page that cannot check the proof has reached another program on
  // this port, and sends it nothing more.
  void Hello(const net::HttpRequest& req, net::HttpResponse& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string clientNonce;
    if (body.is_object() && body.contains("clientNonce") && body["clientNonce"].is_string()) {
      clientNonce = body["clientNonce"].get<std::string>();
    }
    if (!IsTokenText(clientNonce)) {
      res.status = 400;
      res.SetContent(R"({"ok":false,"error":"bad request: clientNonce must be 64 hex digits"})", "application/json");
      return;
    }
    std::string serverNonce = NewToken();
    sessions_.Begin(serverNonce, clientNonce);
    res.SetContent(Dump({{"serverNonce", serverNonce},
                         {"serverProof", ConsoleProof(token_, "server", clientNonce, serverNonce)}}),
                   "application/json");
  }

  // The second half: the page's proof for the nonces of its hello opens a session, whose key
  // both sides derive from the token and the nonces; it is never sent by the service.
  void Login(const net::HttpRequest& req, net::HttpResponse& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string serverNonce;
    std::string clientProof;
    if (body.is_object() && body.contains("serverNonce") && body["serverNonce"].is_string() &&
        body.contains("clientProof") && body["clientProof"].is_string()) {
      serverNonce = body["serverNonce"].get<std::string>();
      clientProof = body["clientProof"].get<std::string>();
    }
    const std::string clientNonce = serverNonce.empty() ? std::string() : sessions_.Finish(serverNonce);
    if (clientNonce.empty() ||
        !SameSecret(clientProof, ConsoleProof(token_, "client", clientNonce, serverNonce))) {
      res.status = 403;
      res.SetContent(R"({"ok":false,"error":"the proof does not show the console's token"})", "application/json");
      return;
    }
    sessions_.Open(ConsoleProof(token_, "session", clientNonce, serverNonce));
    res.SetContent(R"({"ok":true})", "application/json");
  }

  void Entry(const net::HttpRequest& req, net::HttpResponse& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string code;
    if (body.is_object() && body.contains("code") && body["code"].is_string()) {
      code = body["code"].get<std::string>();
    }
    if (code.empty() || !codes_.Redeem(code)) {
      res.status = 403;
      res.SetContent(R"({"ok":false,"error":"this entry link was used or has expired"})",
                      "application/json");
      return;
    }
    res.SetContent(Dump({{"ok", true}, {"token", token_}}), "application/json");
  }

  void Static(const net::HttpRequest& req, net::HttpResponse& res) {
    std::string name = req.match;
    if (name.find("..") != std::string::npos || name == "index.html") {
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
    res.SetContent(std::string(reinterpret_cast<const char*>(data->data()), data->size()), ContentType(name));
  }

  void Help(net::HttpResponse& res) {
    std::string path = commands_.View().helpFile;
    if (path.empty()) path = CurrentTexts()->HelpFilePath;
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    std::error_code ec;
    if (path.empty() || !in || !std::filesystem::is_regular_file(platform::PathFromUtf8(path), ec)) {
      res.status = 404;
      res.SetContent("<!DOCTYPE html><meta charset=\"utf-8\"><title>Help</title>"
                      "<p>The help file <code>" + HtmlEscape(path) + "</code> is missing.</p>\n",
                      "text/html; charset=utf-8");
      return;
    }
    std::stringstream data;
    data << in.rdbuf();
    std::string type = ContentType(path);
    if (type == "application/octet-stream") {
      std::string name = platform::Utf8FromPath(platform::PathFromUtf8(path).filename());
      res.SetHeader("Content-Disposition", "attachment; filename=\"" + HtmlEscape(name) + "\"");
    }
    res.SetContent(data.str(), type);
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
    json runs = json::object();
    if (options_.runsJson) {
      json parsed = json::parse(options_.runsJson(), nullptr, false);
      if (parsed.is_object()) runs = std::move(parsed);
    }
    state["runs"] = runs;
    state["pages"] = options_.pages;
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
      // With no page open nothing is looked at until a page opens or a command asks for it.
      if (streams_.load() > 0) {
        changed_.wait_for(lock, kPublishInterval, [this] { return stopping_ || lookNow_; });
      } else {
        changed_.wait(lock, [this] { return stopping_ || lookNow_; });
      }
      lookNow_ = false;
    }
  }

  void Events(net::HttpResponse& res) {
    if (streams_.fetch_add(1) >= kMaxEventStreams) {
      streams_.fetch_sub(1);
      res.status = 503;
      res.SetContent(std::string(kTooManyConsoles), "application/json");
      return;
    }
    Notify();  // the publisher follows the state while a page is open
    auto seen = std::make_shared<std::uint64_t>(0);
    res.SetHeader("X-Accel-Buffering", "no");
    res.SetStream(
        "text/event-stream",
        [this, seen](const net::HttpSink& write) {
          std::string message;
          {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kKeepAliveInterval, [&] { return stopping_ || version_ != *seen; });
            if (stopping_) return false;
            if (version_ != *seen) {
              *seen = version_;
              message = "id: " + std::to_string(version_) + "\ndata: " + published_ + "\n\n";
            } else {
              message = ": keep-alive\n\n";
            }
          }
          return write(message);
        },
        [this] { streams_.fetch_sub(1); });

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

  void Command(const net::HttpRequest& req, net::HttpResponse& res) {
    std::string name = req.match;
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    json reply{{"ok", true}};
    try {
      if (!body.is_object()) throw BadRequest("the body must be a JSON object");
      if (name == "answer") {
        std::string id = StringField(body, "id");
        std::string answer = StringField(body, "answer");
        reply["ok"] = options_.prompts.Answer && options_.prompts.Answer(id, answer);
      } else {
        std::function<json()> work = CommandWork(name, body);
        if (!work) {
          res.status = 404;
          res.SetContent(R"({"ok":false,"error":"unknown command"})", "application/json");
          return;
        }
        reply.update(InServiceThread(work));
      }
    } catch (const BadRequest& e) {
      res.status = 400;
      res.SetContent(Dump({{"ok", false}, {"error", std::string("bad request: ") + e.what()}}),
                      "application/json");
      return;
    } catch (const json::exception&) {
      reply = json{{"ok", false}, {"error", "the command could not be done"}};
    } catch (const std::exception& e) {
      // The service's own failures name what went wrong (a task file that cannot be read).
      reply = json{{"ok", false}, {"error", e.what()}};
    }
    Notify();
    reply["state"] = StateJson();
    res.SetContent(Dump(reply), "application/json");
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
      int message = IntField(body, "message", 0, 0xFFFF, 0);
      return [&c, message] { return json{{"menu", c.TrayIconMessage(message)}}; };
    }
    return {};
  }

  ConsoleServerOptions options_;
  ConsoleSlot& slot_;
  ConsoleCommands& commands_;
  const KeptTokens kept_;
  const std::string token_;
  const std::string metricsToken_;
  net::HttpServer server_;
  EntryCodes codes_;
  Sessions sessions_;
  int port_ = 0;
  std::string expectedHost_;
  std::string localHost_;
  std::thread publisher_;
  bool stopped_ = false;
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
std::string ConsoleServer::OneTimeAddress() { return impl_->OneTimeAddress(); }
int ConsoleServer::Port() const { return impl_->Port(); }
int ConsoleServer::WaitingConnections() { return impl_->WaitingConnections(); }
int ConsoleServer::RunningConnections() { return impl_->RunningConnections(); }
const std::string& ConsoleServer::MetricsToken() const { return impl_->MetricsToken(); }
const std::string& ConsoleServer::Token() const { return impl_->Token(); }
void ConsoleServer::Notify() { impl_->Notify(); }

}  // namespace ombrel
