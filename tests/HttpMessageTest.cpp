// The HTTP request parser: good and bad requests cut at every place (limits, framing, the
// request's parts), and the next request read after a complete one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/HttpMessage.h"

namespace ombrel::net {
namespace {

struct ParseCase {
  const char* name;
  std::string bytes;
  int status;  // 0: parsed
};

// Feeds `bytes` in pieces of `step`; the status of the error, or 0 with `out` filled.
int Parse(const std::string& bytes, std::size_t step, HttpRequest& out, HttpLimits limits = {}) {
  // A new parser for each call, so an error in one case cannot affect the next.
  HttpRequestParser parser(limits);
  std::string pending;
  // Feed is called once for each piece and the first complete request ends the loop; bytes behind
  // that request are dropped with `pending`.
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pending += bytes.substr(at, step);
    std::size_t consumed = 0;
    auto result = parser.Feed(pending, consumed);
    // Only what the parser took is removed; the rest is offered again in front of the next piece.
    pending.erase(0, consumed);
    if (result == HttpRequestParser::Result::kError) return parser.ErrorStatus();
    if (result == HttpRequestParser::Result::kComplete) {
      out = parser.Take();
      return 0;
    }
  }
  return -1;  // incomplete
}

TEST(HttpRequestParserTest, GoodAndBadRequestsInPiecesOfEverySize) {
  // 71680 bytes, enough to pass the default limits for the request line (414), a header (431) and
  // a body (413), each in its own case.
  const std::string big(70 * 1024, 'x');
  // A chunked body alone is answered 411, but together with Content-Length it is 400, because two
  // framings leave the end of the body open to doubt. The twenty nines do not fit 64 bits and
  // count as malformed (400), not as too large (413). "%00" becomes a NUL only after decoding, so
  // the check has to look at the decoded path.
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
    // Single bytes, sevens and the whole request must give the same status; single bytes also part
    // each CR from its LF.
    for (std::size_t step : {std::size_t(1), std::size_t(7), c.bytes.size()}) {
      HttpRequest request;
      EXPECT_EQ(Parse(c.bytes, step, request), c.status) << c.name << ", pieces of " << step;
    }
  }
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  // With Host this makes 101 fields in less than 1 KB, so the 431 is due to their number and not
  // to their size.
  for (int i = 0; i < 100; ++i) many += "X" + std::to_string(i) + ": 1\r\n";
  HttpRequest request;
  EXPECT_EQ(Parse(many + "\r\n", 5, request), 431) << "too many fields";
  // Without the empty line the request is neither complete nor wrong, and the parser goes on
  // waiting.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: a\r\n", 3, request), -1) << "no end of header";
}

TEST(HttpRequestParserTest, TheRequestsPartsAndTheNextRequestAfterIt) {
  // Both requests lie in one buffer with nothing between them: only Content-Length 4 tells that
  // "body" ends where "GET" begins.
  const std::string two =
      "POST /api/task%2Fsave?name=a+b&x=%41&flag HTTP/1.1\r\nHost: h:1\r\nX-Console-Token:  t1 \r\n"
      "Content-Length: 4\r\n\r\nbodyGET /next HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  HttpRequestParser parser;
  std::size_t consumed = 0;
  // Feed stops at the end of the first request, and `consumed` is then the offset of the second.
  ASSERT_EQ(parser.Feed(two, consumed), HttpRequestParser::Result::kComplete);
  HttpRequest first = parser.Take();
  EXPECT_EQ(first.method, "POST");
  // `path` is decoded, so "%2F" has become a slash, while `target` keeps the bytes as sent.
  EXPECT_EQ(first.path, "/api/task/save");
  EXPECT_EQ(first.target, "/api/task%2Fsave?name=a+b&x=%41&flag");
  // In the query '+' stands for a blank, and a name without '=' such as "flag" is still entered.
  EXPECT_EQ(first.query.find("name")->second, "a b");
  EXPECT_EQ(first.query.find("x")->second, "A");
  EXPECT_EQ(first.query.count("flag"), 1u);
  // Header names match in any case, and the blanks around the value are cut off.
  EXPECT_EQ(first.Header("x-console-token"), "t1");
  EXPECT_EQ(first.body, "body");
  // HTTP/1.1 keeps the connection unless told otherwise; the HTTP/1.0 request below needs its
  // "keep-alive" header for the same answer.
  EXPECT_TRUE(first.KeepAlive());
  std::size_t more = 0;
  // After Take() the same parser starts on the next request, given only the bytes not yet
  // consumed.
  ASSERT_EQ(parser.Feed(std::string_view(two).substr(consumed), more), HttpRequestParser::Result::kComplete);
  EXPECT_EQ(consumed + more, two.size());
  HttpRequest second = parser.Take();
  EXPECT_EQ(second.path, "/next");
  EXPECT_EQ(second.minorVersion, 0);
  EXPECT_TRUE(second.KeepAlive());
}

}  // namespace
}  // namespace ombrel::net
