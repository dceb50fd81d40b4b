#include "net/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
constexpr milliseconds kMinWaitingAge{200};
// The listener waits this long for a connection at a time (Stop wakes it sooner), so that an idle
// server does not wake up.
constexpr milliseconds kListenWait{10000};
// The pause after an accept that failed (no descriptors left): connections end meanwhile.
constexpr milliseconds kAcceptPause{200};

struct Connection {
  std::unique_ptr<platform::Socket> socket;
  Clock::time_point accepted;
  Clock::time_point deadline;  // for a waiting connection: its whole request and answer
  bool trusted = false;        // its request showed a token; under the gate's mutex
  bool admitted = false;       // trusted, and kept for more requests; under the gate's mutex
  bool closed = false;         // under the gate's mutex
};

// Which connections may stay open, and for how long (see the header).
class ConnectionGate {
 public:
  ConnectionGate(milliseconds headerTimeout, int maxWaiting, int maxAdmitted)
      : headerTimeout_(headerTimeout), maxWaiting_(maxWaiting), maxAdmitted_(maxAdmitted) {}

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
    // Room for the new one: the oldest give way, once they have had their fair chance (a burst
    // of new ones waits in the system's backlog once the server runs as many threads as it may).
    std::vector<Connection*> waiting;
    for (const auto& other : open_) {
      if (!other->trusted && !other->closed) waiting.push_back(other.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](Connection* a, Connection* b) { return a->accepted < b->accepted; });
    std::size_t left = waiting.size();
    for (std::size_t i = 0; i < waiting.size() && left >= static_cast<std::size_t>(maxWaiting_); ++i) {
      if (c->accepted - waiting[i]->accepted < kMinWaitingAge) break;
      waiting[i]->closed = true;
      waiting[i]->socket->Interrupt();  // its thread ends now, not at its next slice
      --left;
    }
    open_.push_back(c);
    return c;
  }

  // Closes the oldest waiting connection that has had its fair chance, to make room for a new
  // one while the server runs as many threads as it may.
  void MakeRoom() {
    std::lock_guard lock(mutex_);
    Connection* oldest = nullptr;
    for (const auto& other : open_) {
      if (!other->trusted && !other->closed && (!oldest || other->accepted < oldest->accepted)) oldest = other.get();
    }
    if (oldest && Clock::now() - oldest->accepted >= kMinWaitingAge) {
      oldest->closed = true;
      oldest->socket->Interrupt();
    }
  }

  void Forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
  }

  // A trusted connection never gives way to waiting ones; it is kept for more requests while
  // fewer than maxAdmitted are, and otherwise closed after its answer.
  void Admit(Connection& c) {
    std::lock_guard lock(mutex_);
    c.trusted = true;
    if (c.admitted) return;
    int admitted = 0;
    for (const auto& other : open_) admitted += other->admitted && !other->closed;
    if (admitted < maxAdmitted_) c.admitted = true;
  }

  bool Closed(const Connection& c) {
    std::lock_guard lock(mutex_);
    return c.closed;
  }

  bool Admitted(const Connection& c) {
    std::lock_guard lock(mutex_);
    return c.admitted;
  }

  // How long a read or write on `c` may wait now (at most `usual`); zero once it is to end.
  milliseconds WaitLimit(const Connection& c, milliseconds usual) {
    std::lock_guard lock(mutex_);
    if (c.closed || closing_) return milliseconds(0);
    if (c.trusted) return std::max(milliseconds(0), usual);
    auto left = std::chrono::duration_cast<milliseconds>(c.deadline - Clock::now());
    return std::max(milliseconds(0), std::min(usual, left));
  }

  void CloseAll() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& c : open_) {
      c->closed = true;
      c->socket->Interrupt();
    }
  }

  int Waiting() const {
    std::lock_guard lock(mutex_);
    int waiting = 0;
    for (const auto& c : open_) waiting += !c->trusted && !c->closed;
    return waiting;
  }

 private:
  const milliseconds headerTimeout_;
  const int maxWaiting_;
  const int maxAdmitted_;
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
        gate_(options_.headerTimeout, options_.maxWaitingConnections, options_.maxAdmittedConnections) {}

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
    if (listening_.joinable()) {
      {
        std::lock_guard lock(threadsMutex_);
        threadsChanged_.notify_all();  // a listener pausing after a failed accept
      }
      // A connection of our own ends the listener's wait.
      (void)network_.Connect(listener_->Address(), milliseconds(1000));
      listening_.join();
    }
    {
      std::unique_lock lock(threadsMutex_);
      threadsChanged_.wait(lock, [this] { return running_ == 0; });
    }
    listener_.reset();
  }

  int Port() const { return port_; }
  int Waiting() const { return gate_.Waiting(); }
  int Running() {
    std::lock_guard lock(threadsMutex_);
    return running_;
  }

 private:
  // Each connection's thread ends by itself (none waits to be joined, so a burst leaves no
  // threads behind); Stop waits until none runs.
  void Listen() {
    while (!stopping_.load()) {
      for (;;) {
        // However connections come and go, no more threads than may be open at once (the rest
        // wait in the system's backlog, without a descriptor of ours); the oldest waiting
        // connection gives way to them.
        {
          std::unique_lock lock(threadsMutex_);
          if (threadsChanged_.wait_for(lock, kMinWaitingAge / 4,
                                       [this] { return stopping_.load() || running_ < maxThreads_; })) {
            break;
          }
        }
        gate_.MakeRoom();
      }
      if (stopping_.load()) break;
      const auto started = Clock::now();
      auto accepted = listener_->Accept(kListenWait);
      if (stopping_.load()) break;
      if (!accepted.ok()) {
        // A failure other than the wait running out (no descriptors left): a pause rather than
        // a busy loop, while connections end.
        if (Clock::now() - started < kListenWait / 2) {
          std::unique_lock lock(threadsMutex_);
          threadsChanged_.wait_for(lock, kAcceptPause, [this] { return stopping_.load(); });
        }
        continue;
      }
      std::shared_ptr<Connection> c = gate_.Open(std::move(accepted.value()));
      if (gate_.Closed(*c)) continue;  // the server is stopping
      {
        std::lock_guard lock(threadsMutex_);
        ++running_;
      }
      try {
        std::thread([this, c]() mutable {
          Serve(c);
          c.reset();
          std::lock_guard lock(threadsMutex_);
          --running_;
          threadsChanged_.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the connection is ended at once.
        gate_.Forget(c);
        std::lock_guard lock(threadsMutex_);
        --running_;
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
  std::condition_variable threadsChanged_;
  int running_ = 0;  // connection threads, under threadsMutex_
  const int maxThreads_ = options_.maxWaitingConnections + options_.maxAdmittedConnections + 16;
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
int HttpServer::RunningConnections() const { return impl_->Running(); }

}  // namespace ombrel::net
