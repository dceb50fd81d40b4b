// The HTTP server and client against each other on loopback: routing, errors, basic
// authentication, keep-alive only for admitted connections, streams, time limits and stopping.
// Runs under ThreadSanitizer
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/HttpClient.h"
#include "net/HttpMessage.h"
#include "net/HttpServer.h"

namespace ombrel::net {
namespace {

using namespace std::chrono_literals;

// A server on a free loopback port with a few routes.
struct Loopback {
  explicit Loopback(HttpServerOptions options = {}) {
    // Port 0 lets the system pick a free port, which Port() gives after Start. This replaces an
    // address passed in by the test.
    options.address = {"127.0.0.1", 0};
    server = std::make_unique<HttpServer>(options);
    // The routes and BeforeRouting are set before Start, so no request can arrive while they are
    // still changing.
    server->Handle("GET", "/hello", [](HttpRequest&, HttpResponse& res) { res.SetContent("hi", "text/plain"); });
    server->Handle("POST", "/echo", [](HttpRequest& req, HttpResponse& res) {
      res.SetContent(req.method + " " + req.body + " " + req.Header("Authorization"), "text/plain");
    });
    // The last argument lists the characters the '*' part may hold. "a.txt" fits; "A" and the
    // slash decoded from "a%2Fb" do not and give 404, as does an empty rest.
    server->Handle("GET", "/files/*", [](HttpRequest& req, HttpResponse& res) { res.SetContent(req.match, "text/plain"); },
                   "abcdefghijklmnopqrstuvwxyz.");
    // The exception becomes a 500, and the word "secret" lets the test check that its text stays
    // out of the answer.
    server->Handle("GET", "/throw", [](HttpRequest&, HttpResponse&) { throw std::runtime_error("secret detail"); });
    server->Handle("GET", "/stream", [](HttpRequest&, HttpResponse& res) {
      // The counter is shared because the handler has returned by the time it no longer owns its
      // locals, and a lambda cannot change a plain captured copy. Each request gets its own.
      auto count = std::make_shared<int>(0);
      res.SetStream("text/event-stream", [count](const HttpSink& write) {
        // Returning false ends the stream: the fourth call finds 4 <= 3 false and writes nothing,
        // and a failed write ends it as well.
        return ++*count <= 3 && write("data: " + std::to_string(*count) + "\n\n");
      });
    });
    server->BeforeRouting = [](const HttpRequest& req, HttpResponse& res) {
      // Only a request with this key has its connection kept for another one; returning true lets
      // every request go on to its route.
      if (req.Header("X-Key") == "k") res.admitConnection = true;
      return true;
    };
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(server->Start().ok());
    client = std::make_unique<HttpClient>("127.0.0.1", server->Port());
    client->SetTimeout(10s);
  }
  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<HttpClient> client;
};

TEST(HttpServerTest, RoutesErrorsAndStreamsAgainstTheClient) {
  Loopback l;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // A null body means that the text is not compared. POST to a path that exists only for GET is
  // 405, not 404.
  for (const Case& c : {Case{"GET", "/hello", 200, "hi"}, Case{"HEAD", "/hello", 200, ""},
                        Case{"POST", "/hello", 405, nullptr}, Case{"GET", "/nothing", 404, nullptr},
                        Case{"GET", "/files/a.txt", 200, "a.txt"}, Case{"GET", "/files/", 404, nullptr},
                        Case{"GET", "/files/A", 404, nullptr}, Case{"GET", "/files/a%2Fb", 404, nullptr},
                        Case{"GET", "/throw", 500, nullptr}}) {
    auto res = l.client->Send(c.method, c.path, {}, "", "");
    ASSERT_TRUE(res) << c.path << ": " << res.status().message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body) << c.path;
    }
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
  // HEAD sends no body but still gives the length that GET would have, 2 for "hi".
  EXPECT_EQ(l.client->Send("HEAD", "/hello", {}, "", "")->Header("Content-Length"), "2");

  l.client->SetBasicAuth("Aladdin", "open sesame");
  auto echo = l.client->Post("/echo", "payload", "text/plain");
  ASSERT_TRUE(echo);
  // The route echoes method, body and Authorization header; the last is the Base64 form of user
  // and password joined by a colon.
  EXPECT_EQ(echo->body, "POST payload Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  std::string streamed;
  // The callback receives the body with the chunk framing already removed, and returns true to go
  // on reading.
  auto stream = l.client->Get("/stream", {}, [&](const char* data, std::size_t size) {
    streamed.append(data, size);
    return true;
  });
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  // Too large a body: the client stops reading it.
  l.client->SetMaxBody(1);
  EXPECT_FALSE(l.client->Get("/hello"));
}

// Sends raw bytes on one connection and reads until the server closes it.
std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds wait = 5s) {
  // A bare socket is used so that broken or joined requests can be sent byte for byte.
  auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(port)}, 2000ms);
  // These texts contain no status line, so a failed connection shows up as a failed check in tests
  // that expect an answer.
  if (!s.ok()) return "no connection";
  if (!(*s)->Write(bytes, 2000ms).ok()) return "not sent";
  std::string got;
  char buffer[4096];
  for (;;) {
    // `wait` bounds each read, not the whole exchange.
    auto n = (*s)->Read(buffer, sizeof buffer, wait);
    // Zero bytes mean the server has closed; an error or a time-out also ends here, with whatever
    // came before it.
    if (!n.ok() || *n == 0) return got;
    got.append(buffer, *n);
  }
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HttpServerTest, OnlyAdmittedConnectionsAreKeptAndBadFramingIsAnswered) {
  Loopback l;
  // The first request carries the key and keeps the connection; the second asks for its end, so
  // the reader need not wait out its 5 s.
  const std::string twice = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Key: k\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n"
                            "Connection: close\r\n\r\n";
  std::string kept = RawExchange(l.server->Port(), twice);
  EXPECT_EQ(CountOf(kept, "HTTP/1.1 200 OK"), 2) << kept;
  // Without the key: one answer, then the connection ends.
  std::string plain = RawExchange(l.server->Port(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(CountOf(plain, "HTTP/1.1 200 OK"), 1) << plain;
  EXPECT_NE(plain.find("Connection: close"), std::string::npos);
  // The 413 request announces 100000 bytes and sends none, so the answer has to come from the
  // header alone.
  for (const auto& [bytes, status] :
       std::vector<std::pair<std::string, std::string>>{
           {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "411"},
           {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", "431"},
           {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", "413"},
           {"BAD\r\n\r\n", "400"}}) {
    std::string answer = RawExchange(l.server->Port(), bytes);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status)) << answer.substr(0, 60);
  }
}

TEST(HttpServerTest, AConnectionThatNeverFinishesItsRequestIsClosedAtTheHeaderTimeOut) {
  HttpServerOptions options;
  // Far below the 10 s that the reader waits, so an end within 5 s must come from the server.
  options.headerTimeout = 600ms;
  Loopback l(options);
  auto start = std::chrono::steady_clock::now();
  // The empty line that ends a header is left out, and the server closes without sending an
  // answer.
  std::string answer = RawExchange(l.server->Port(), "GET /hello HTTP/1.1\r\nHost: a\r\n", 10s);
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Stopping ends an idle kept connection and the stream of a client at once.
  auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(l.server->Port())}, 2000ms);
  ASSERT_TRUE(s.ok());
  // The key keeps this connection open after its answer, which is what makes it idle when the
  // server stops.
  ASSERT_TRUE((*s)->Write("GET /hello HTTP/1.1\r\nHost: a\r\nX-Key: k\r\n\r\n", 2000ms).ok());
  char buffer[512];
  // Waiting for the answer makes sure the request was served before the server is destroyed.
  ASSERT_TRUE((*s)->Read(buffer, sizeof buffer, 5000ms).ok());
  start = std::chrono::steady_clock::now();
  l.server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClientTest, FailuresAreStatusesWithAReason) {
  Loopback l;
  // The port is read before the server goes; afterwards nothing listens there and the connection
  // fails.
  int port = l.server->Port();
  l.server.reset();
  HttpClient gone("127.0.0.1", port);
  gone.SetTimeout(2s);
  auto res = gone.Get("/hello");
  EXPECT_FALSE(res);
  EXPECT_FALSE(res.status().message().empty());
  EXPECT_FALSE(HttpClient("127.0.0.1", 1).Get("bad path"));
  // Sent as it is, the line break would turn the value into a second header line.
  EXPECT_FALSE(HttpClient("127.0.0.1", 1).Get("/", {{"X", "a\r\nInjected: 1"}}));
  EXPECT_EQ(Base64(""), "");
  // One byte left over gives two '=' signs, two bytes give one.
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace ombrel::net
