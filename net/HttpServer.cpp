#include "net/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ombrel::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reads and waits are cut into slices this long, so that a connection the gate closes, or one
// past its time limit, ends promptly even while its peer keeps quiet.
constexpr milliseconds kSlice{250};
// A waiting connection gives way to newer ones only after it has had this long.
constexpr milliseconds kMinWaitingAge{500};

struct Connection {
  std::unique_ptr<platform::Socket> socket;
  Clock::time_point accepted;
  Clock::time_point deadline;  // for a waiting connection: its whole request and answer
  bool admitted = false;       // under the gate's mutex
  bool closed = false;         // under the gate's mutex
};

// Which connections may stay open, and for how long (see the header).
class ConnectionGate {
 public:
  ConnectionGate(milliseconds headerTimeout, int maxWaiting) : headerTimeout_(headerTimeout), maxWaiting_(maxWaiting) {}

  std::shared_ptr<Connection> Open(std::unique_ptr<platform::Socket> socket) {
    auto c = std::make_shared<Connection>();
    c->socket = std::move(socket);
    c->accepted = Clock::now();
    c->deadline = c->accepted + headerTimeout_;
    std::lock_guard lock(mutex_);
    if (closing_) {
      c->closed = true;
      return c;
    }
    // Room for the new one: the oldest give way, once they have had their fair chance.
    std::vector<Connection*> waiting;
    for (const auto& other : open_) {
      if (!other->admitted && !other->closed) waiting.push_back(other.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](Connection* a, Connection* b) { return a->accepted < b->accepted; });
    for (std::size_t i = 0; i < waiting.size() && waiting.size() - i >= static_cast<std::size_t>(maxWaiting_); ++i) {
      if (c->accepted - waiting[i]->accepted < kMinWaitingAge) break;
      waiting[i]->closed = true;
    }
    open_.push_back(c);
    return c;
  }

  void Forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
  }

  void Admit(Connection& c) {
    std::lock_guard lock(mutex_);
    c.admitted = true;
  }

  bool Admitted(const Connection& c) {
    std::lock_guard lock(mutex_);
    return c.admitted;
  }

  // How long a read or write on `c` may wait now (at most `usual`); zero once it is to end.
  milliseconds WaitLimit(const Connection& c, milliseconds usual) {
    std::lock_guard lock(mutex_);
    if (c.closed || closing_) return milliseconds(0);
    if (c.admitted) return std::max(milliseconds(0), usual);
    auto left = std::chrono::duration_cast<milliseconds>(c.deadline - Clock::now());
    return std::max(milliseconds(0), std::min(usual, left));
  }

  void CloseAll() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& c : open_) c->closed = true;
  }

  int Waiting() const {
    std::lock_guard lock(mutex_);
    int waiting = 0;
    for (const auto& c : open_) waiting += !c->admitted && !c->closed;
    return waiting;
  }

 private:
  const milliseconds headerTimeout_;
  const int maxWaiting_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> open_;
  bool closing_ = false;
};

struct Route {
  std::string method;
  std::string path;  // without the "*"
  bool prefix = false;
  std::string chars;
  HttpHandler handler;

  // Whether `path` is this route's; `match` gets what the "*" stood for.
  bool Matches(const std::string& requestPath, std::string& match) const {
    if (!prefix) return requestPath == path;
    if (requestPath.size() <= path.size() || !requestPath.starts_with(path)) return false;
    std::string_view rest(requestPath);
    rest.remove_prefix(path.size());
    if (!chars.empty() && rest.find_first_not_of(chars) != std::string_view::npos) return false;
    match = std::string(rest);
    return true;
  }
};

std::string Hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpServer& owner, HttpServerOptions options, platform::Network& network)
      : owner_(owner), options_(std::move(options)), network_(network),
        gate_(options_.headerTimeout, options_.maxWaitingConnections) {}

  ~Impl() { Stop(); }

  std::vector<Route> routes;

  platform::Status Start(const std::function<void(int port)>& bound) {
    auto listener = network_.ListenOn(options_.address, options_.backlog);
    if (!listener.ok()) return listener.status();
    listener_ = std::move(listener.value());
    port_ = listener_->Address().port;
    if (bound) bound(port_);
    listening_ = std::thread([this] { Listen(); });
    return platform::Status::Ok();
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    gate_.CloseAll();
    if (listening_.joinable()) listening_.join();
    std::vector<Running> threads;
    {
      std::lock_guard lock(threadsMutex_);
      threads = std::move(threads_);
    }
    for (Running& t : threads) t.thread.join();
    listener_.reset();
  }

  int Port() const { return port_; }
  int Waiting() const { return gate_.Waiting(); }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Listen() {
    while (!stopping_.load()) {
      const auto started = Clock::now();
      auto accepted = listener_->Accept(kSlice);
      if (!accepted.ok()) {
        // A failure other than the slice running out (no descriptors left): a pause rather than
        // a busy loop, until connections have ended.
        if (Clock::now() - started < kSlice / 2) std::this_thread::sleep_for(kSlice / 5);
        continue;
      }
      std::shared_ptr<Connection> c = gate_.Open(std::move(accepted.value()));
      std::lock_guard lock(threadsMutex_);
      std::erase_if(threads_, [](Running& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        threads_.push_back({std::thread([this, c, done] {
                              Serve(c);
                              done->store(true);
                            }),
                            done});
      } catch (const std::system_error&) {
        // No thread to be had: the connection is ended at once.
        gate_.Forget(c);
      }
    }
  }

  // Reads some bytes within `usual` (and the gate's limit); 0 bytes: the peer closed, or the
  // time is up, or the connection is to end (then `ended` is set).
  std::size_t ReadSome(Connection& c, char* buffer, std::size_t size, milliseconds usual, bool& ended) {
    const auto end = Clock::now() + usual;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      auto limit = gate_.WaitLimit(c, left);
      if (limit.count() <= 0) {
        ended = true;
        return 0;
      }
      const auto slice = std::min(limit, kSlice);
      const auto started = Clock::now();
      auto n = c.socket->Read(buffer, size, slice);
      if (n.ok()) {
        ended = *n == 0;
        return *n;
      }
      // A failure before the slice is up is the connection's own; otherwise the slice ran out.
      if (Clock::now() - started < slice - milliseconds(20)) {
        ended = true;
        return 0;
      }
    }
  }

  bool Send(Connection& c, std::string_view data) {
    auto limit = gate_.WaitLimit(c, options_.ioTimeout);
    if (limit.count() <= 0) return false;
    return c.socket->Write(data, limit).ok();
  }

  void Serve(const std::shared_ptr<Connection>& c) {
    HttpRequestParser parser(options_.limits);
    std::string pending;
    char buffer[16 * 1024];
    for (int served = 0; served < options_.maxRequestsPerConnection; ++served) {
      HttpRequestParser::Result result = HttpRequestParser::Result::kNeedMore;
      for (;;) {
        std::size_t consumed = 0;
        result = parser.Feed(pending, consumed);
        pending.erase(0, consumed);
        if (result != HttpRequestParser::Result::kNeedMore) break;
        bool ended = false;
        const bool idle = served > 0 && !parser.Started();
        std::size_t n = ReadSome(*c, buffer, sizeof buffer, idle ? options_.keepAlive : options_.ioTimeout, ended);
        if (ended || n == 0) {
          gate_.Forget(c);
          return;
        }
        pending.append(buffer, n);
      }
      if (result == HttpRequestParser::Result::kError) {
        HttpResponse error;
        error.status = parser.ErrorStatus();
        error.SetContent(std::string(HttpStatusText(error.status)) + ": " + parser.ErrorText() + "\n", "text/plain");
        Write(*c, "GET", error, false);
        break;
      }
      HttpRequest request = parser.Take();
      HttpResponse response;
      Answer(*c, request, response);
      const bool keep = request.KeepAlive() && gate_.Admitted(*c) && !stopping_.load() &&
                        served + 1 < options_.maxRequestsPerConnection &&
                        !SameHeaderName(response.headers.Get("Connection"), "close") && !response.streamer;
      if (!Write(*c, request.method, response, keep) || !keep) break;
    }
    // Lets the peer read the last answer before the socket goes.
    (void)c->socket->Finish(milliseconds(1000));
    gate_.Forget(c);
  }

  void Answer(Connection& c, HttpRequest& request, HttpResponse& response) {
    try {
      bool go = !owner_.BeforeRouting || owner_.BeforeRouting(request, response);
      if (response.admitConnection) gate_.Admit(c);
      if (!go) return;
      const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
      bool otherMethod = false;
      for (const Route& route : routes) {
        std::string match;
        if (!route.Matches(request.path, match)) continue;
        if (route.method != method) {
          otherMethod = true;
          continue;
        }
        request.match = std::move(match);
        route.handler(request, response);
        if (response.admitConnection) gate_.Admit(c);
        return;
      }
      response.status = otherMethod ? 405 : 404;
      if (response.body.empty()) response.SetContent(std::string(HttpStatusText(response.status)) + "\n", "text/plain");
    } catch (...) {
      response.streamer = nullptr;
      if (response.streamDone) std::exchange(response.streamDone, nullptr)();
      response.status = 500;
      response.body.clear();
      response.headers.Remove("Content-Type");
      if (owner_.OnException) owner_.OnException(response);
    }
  }

  // Writes the answer; false when the connection has gone.
  bool Write(Connection& c, const std::string& method, HttpResponse& response, bool keep) {
    const bool head = method == "HEAD";
    const bool streamed = static_cast<bool>(response.streamer);
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(HttpStatusText(response.status)) + "\r\n";
    response.headers.Remove("Content-Length");
    response.headers.Remove("Transfer-Encoding");
    if (!keep) response.SetHeader("Connection", "close");
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
    if (streamed) {
      text += "Transfer-Encoding: chunked\r\n";
    } else {
      text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    text += "\r\n";
    if (!streamed) {
      if (!head) text += response.body;
      return Send(c, text);
    }
    bool sent = Send(c, text);
    if (sent && !head) {
      HttpSink sink = [&](std::string_view data) {
        if (data.empty()) return true;
        return Send(c, Hex(data.size()) + "\r\n" + std::string(data) + "\r\n");
      };
      while (sent && gate_.WaitLimit(c, kSlice).count() > 0 && response.streamer(sink)) {
      }
      sent = Send(c, "0\r\n\r\n");
    }
    if (response.streamDone) std::exchange(response.streamDone, nullptr)();
    return sent;
  }

  HttpServer& owner_;
  HttpServerOptions options_;
  platform::Network& network_;
  ConnectionGate gate_;
  std::unique_ptr<platform::Listener> listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread listening_;
  std::mutex threadsMutex_;
  std::vector<Running> threads_;
};

HttpServer::HttpServer(HttpServerOptions options, platform::Network& network)
    : impl_(std::make_unique<Impl>(*this, std::move(options), network)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(std::string method, std::string pattern, HttpHandler handler, std::string chars) {
  Route route;
  route.method = std::move(method);
  route.prefix = pattern.ends_with('*');
  if (route.prefix) pattern.pop_back();
  route.path = std::move(pattern);
  route.chars = std::move(chars);
  route.handler = std::move(handler);
  impl_->routes.push_back(std::move(route));
}

platform::Status HttpServer::Start(const std::function<void(int port)>& bound) { return impl_->Start(bound); }
void HttpServer::Stop() { impl_->Stop(); }
int HttpServer::Port() const { return impl_->Port(); }
int HttpServer::WaitingConnections() const { return impl_->Waiting(); }

}  // namespace ombrel::net
