// The HTTP layer: the request parser on good and bad requests cut at every place, and the server
// and client against each other on loopback (routing, errors, keep-alive, streams, the gate).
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

// One raw request and the result Parse must give for it; the name shows up in failure messages
// only.
struct ParseCase {
  const char* name;
  std::string bytes;
  int status;  // 0: parsed
};

// Feeds `bytes` in pieces of `step`; the status of the error, or 0 with `out` filled.
int Parse(const std::string& bytes, std::size_t step, HttpRequest& out, HttpLimits limits = {}) {
  // Each call gets its own parser, so no state carries over from one case or piece size to the
  // next.
  HttpRequestParser parser(limits);
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // substr clamps the last piece: 10 bytes in steps of 7 arrive as 7 and then 3.
    pending += bytes.substr(at, step);
    std::size_t consumed = 0;
    auto result = parser.Feed(pending, consumed);
    // The parser may take less than it was offered. What it left stays at the front of pending and
    // is offered again together with the next piece.
    pending.erase(0, consumed);
    // The first error ends the loop and later bytes are never fed, so the status is that of the
    // first rule the request broke.
    if (result == HttpRequestParser::Result::kError) return parser.ErrorStatus();
    if (result == HttpRequestParser::Result::kComplete) {
      out = parser.Take();
      return 0;
    }
  }
  // Also the result for empty input, since the loop body never runs. Here and after an error, out
  // keeps what the caller passed in.
  return -1;  // incomplete
}

TEST(HttpRequestParserTest, GoodAndBadRequestsInPiecesOfEverySize) {
  // 71680 bytes, used as body, request target and header value in turn. The three cases must give
  // different statuses (413, 414, 431), depending on which part is too long.
  const std::string big(70 * 1024, 'x');
  const std::vector<ParseCase> cases = {
      {"plain GET", "GET /state HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", 0},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
      {"POST with a body", "POST /x HTTP/1.1\r\nHost: a\r\ncontent-LENGTH: 5\r\n\r\nhello", 0},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad request line", "GET /\r\nHost: a\r\n\r\n", 400},
      {"extra blank", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad version", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"control byte in value", std::string("GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n"), 400},
      {"NUL in path", "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"both framings", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"length with sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc", 400},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + big, 413},
      {"long request line", "GET /" + big + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"long header", "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", 431},
  };
  for (const ParseCase& c : cases) {
    // Single bytes cut the request at every place, sevens cut it at shifting offsets within lines,
    // and the full size delivers it in one Feed. The status must be the same for all three.
    for (std::size_t step : {std::size_t(1), std::size_t(7), c.bytes.size()}) {
      HttpRequest request;
      EXPECT_EQ(Parse(c.bytes, step, request), c.status) << c.name << ", pieces of " << step;
    }
  }
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  // With Host this makes 101 fields in roughly 800 bytes, so the expected 431 comes from the
  // number of fields and not from their size.
  for (int i = 0; i < 100; ++i) many += "X" + std::to_string(i) + ": 1\r\n";
  HttpRequest request;
  EXPECT_EQ(Parse(many + "\r\n", 5, request), 431) << "too many fields";
  // The empty line that ends the header is absent, so the parser must go on waiting: neither an
  // error nor a complete request.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: a\r\n", 3, request), -1) << "no end of header";
}

TEST(HttpRequestParserTest, TheRequestsPartsAndTheNextRequestAfterIt) {
  // Two requests back to back in one buffer. Only the Content-Length of 4 separates the first
  // one's body from the GET that follows it directly.
  const std::string two =
      "POST /api/task%2Fsave?name=a+b&x=%41&flag HTTP/1.1\r\nHost: h:1\r\nX-Console-Token:  t1 \r\n"
      "Content-Length: 4\r\n\r\nbodyGET /next HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  HttpRequestParser parser;
  std::size_t consumed = 0;
  ASSERT_EQ(parser.Feed(two, consumed), HttpRequestParser::Result::kComplete);
  HttpRequest first = parser.Take();
  EXPECT_EQ(first.method, "POST");
  // The path is decoded, so %2F has become a slash, while target keeps the bytes as they were
  // sent.
  EXPECT_EQ(first.path, "/api/task/save");
  EXPECT_EQ(first.target, "/api/task%2Fsave?name=a+b&x=%41&flag");
  // In the query a plus reads as a blank and %41 as A; a name without an equals sign is still
  // present as a key.
  EXPECT_EQ(first.query.find("name")->second, "a b");
  EXPECT_EQ(first.query.find("x")->second, "A");
  EXPECT_EQ(first.query.count("flag"), 1u);
  // Header names are found in any case, and the blanks around the value are gone.
  EXPECT_EQ(first.Header("x-console-token"), "t1");
  EXPECT_EQ(first.body, "body");
  // HTTP/1.1 keeps the connection without being asked. The second request is HTTP/1.0 and does so
  // only through its Connection header.
  EXPECT_TRUE(first.KeepAlive());
  std::size_t more = 0;
  // After Take the same parser goes on with the next request, starting at the first byte that the
  // earlier Feed did not consume.
  ASSERT_EQ(parser.Feed(std::string_view(two).substr(consumed), more), HttpRequestParser::Result::kComplete);
  // Together both calls account for the whole input: no byte is lost or read twice.
  EXPECT_EQ(consumed + more, two.size());
  HttpRequest second = parser.Take();
  EXPECT_EQ(second.path, "/next");
  EXPECT_EQ(second.minorVersion, 0);
  EXPECT_TRUE(second.KeepAlive());
}

// A server on a free loopback port with a few routes.
struct Loopback {
  explicit Loopback(HttpServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so Port() is asked only after Start. An address
    // passed in by a test is replaced; its other options stay.
    options.address = {"127.0.0.1", 0};
    server = std::make_unique<HttpServer>(options);
    server->Handle("GET", "/hello", [](HttpRequest&, HttpResponse& res) { res.SetContent("hi", "text/plain"); });
    // Sends back what the handler received, so that a test can check the method, body and
    // Authorization header as they arrived.
    server->Handle("POST", "/echo", [](HttpRequest& req, HttpResponse& res) {
      res.SetContent(req.method + " " + req.body + " " + req.Header("Authorization"), "text/plain");
    });
    // The last argument lists the characters the wildcard part may contain. That is why /files/A
    // and /files/a%2Fb, which decodes to a slash, are expected to be 404.
    server->Handle("GET", "/files/*", [](HttpRequest& req, HttpResponse& res) { res.SetContent(req.match, "text/plain"); },
                   "abcdefghijklmnopqrstuvwxyz.");
    server->Handle("GET", "/throw", [](HttpRequest&, HttpResponse&) { throw std::runtime_error("secret detail"); });
    server->Handle("GET", "/stream", [](HttpRequest&, HttpResponse& res) {
      // A counter for each request, held by pointer so that the producer can change it between
      // calls. Calls one to three write an event; the fourth finds 4 and returns false, which ends
      // the stream.
      auto count = std::make_shared<int>(0);
      res.SetStream("text/event-stream", [count](const HttpSink& write) {
        return ++*count <= 3 && write("data: " + std::to_string(*count) + "\n\n");
      });
    });
    // Runs before the route is chosen. Only a request with the right X-Key marks its connection as
    // one to keep; returning true lets every request go on to its route.
    server->BeforeRouting = [](const HttpRequest& req, HttpResponse& res) {
      if (req.Header("X-Key") == "k") res.admitConnection = true;
      return true;
    };
    // EXPECT and not ASSERT, because the return inside ASSERT does not compile in a constructor.
    EXPECT_TRUE(server->Start().ok());
    client = std::make_unique<HttpClient>("127.0.0.1", server->Port());
    client->SetTimeout(10s);
  }
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<HttpClient> client;
};

TEST(HttpServerTest, RoutesErrorsAndStreamsAgainstTheClient) {
  Loopback l;
  // A null body means that only the status is compared.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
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
    // The text of the exception thrown in /throw must not reach the client.
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
  // HEAD sends no body but still announces the length that GET would send, here the 2 bytes of
  // "hi".
  EXPECT_EQ(l.client->Send("HEAD", "/hello", {}, "", "")->Header("Content-Length"), "2");

  l.client->SetBasicAuth("Aladdin", "open sesame");
  auto echo = l.client->Post("/echo", "payload", "text/plain");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "POST payload Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  std::string streamed;
  // The receiver gets the data with the chunk framing removed. It is appended because nothing here
  // relies on one call per event.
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
  auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(port)}, 2000ms);
  // Failures come back as text in place of an answer, so the caller's comparison fails and names
  // the cause.
  if (!s.ok()) return "no connection";
  if (!(*s)->Write(bytes, 2000ms).ok()) return "not sent";
  std::string got;
  char buffer[4096];
  for (;;) {
    auto n = (*s)->Read(buffer, sizeof buffer, wait);
    // A read error or time-out ends the exchange just as a close does, and whatever had arrived
    // until then is returned.
    if (!n.ok() || *n == 0) return got;
    got.append(buffer, *n);
  }
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the last hit, so overlapping matches count too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HttpServerTest, OnlyAdmittedConnectionsAreKeptAndBadFramingIsAnswered) {
  Loopback l;
  // The key in the first request keeps the connection for the second, whose Connection: close then
  // lets RawExchange finish without waiting for its time-out.
  const std::string twice = "GET /hello HTTP/1.1\r\nHost: a\r\nX-Key: k\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n"
                            "Connection: close\r\n\r\n";
  std::string kept = RawExchange(l.server->Port(), twice);
  EXPECT_EQ(CountOf(kept, "HTTP/1.1 200 OK"), 2) << kept;
  // Without the key: one answer, then the connection ends.
  std::string plain = RawExchange(l.server->Port(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(CountOf(plain, "HTTP/1.1 200 OK"), 1) << plain;
  EXPECT_NE(plain.find("Connection: close"), std::string::npos);
  // The 411 and 413 requests stop after their headers, so the server must answer from the headers
  // alone, without waiting for a body.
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
  options.headerTimeout = 600ms;
  Loopback l(options);
  auto start = std::chrono::steady_clock::now();
  // The empty line that ends the header is missing, so the request stays unfinished and the
  // time-out closes the connection without any answer.
  std::string answer = RawExchange(l.server->Port(), "GET /hello HTTP/1.1\r\nHost: a\r\n", 10s);
  EXPECT_EQ(answer, "");
  // The read itself would wait 10 s, so finishing within 5 s shows that the server ended the
  // connection and not the client's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Stopping ends an idle kept connection and the stream of a client at once.
  auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(l.server->Port())}, 2000ms);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write("GET /hello HTTP/1.1\r\nHost: a\r\nX-Key: k\r\n\r\n", 2000ms).ok());
  char buffer[512];
  // Waiting for the answer makes sure that the request is done and the connection sits idle before
  // the server is destroyed.
  ASSERT_TRUE((*s)->Read(buffer, sizeof buffer, 5000ms).ok());
  start = std::chrono::steady_clock::now();
  l.server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClientTest, FailuresAreStatusesWithAReason) {
  Loopback l;
  // The port has to be read while the server still exists; after the reset nothing of this test
  // listens there.
  int port = l.server->Port();
  l.server.reset();
  HttpClient gone("127.0.0.1", port);
  gone.SetTimeout(2s);
  auto res = gone.Get("/hello");
  EXPECT_FALSE(res);
  EXPECT_FALSE(res.status().message().empty());
  // A blank would split the request line, and in the next check a line break in a header value
  // would begin a header of its own.
  EXPECT_FALSE(HttpClient("127.0.0.1", 1).Get("bad path"));
  EXPECT_FALSE(HttpClient("127.0.0.1", 1).Get("/", {{"X", "a\r\nInjected: 1"}}));
  // Lengths 0, 1 and 2 cover the padding: nothing for empty input, two signs after one byte, one
  // sign after two.
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
}

}  // namespace
}  // namespace ombrel::net
