// HTTP/1.1 messages for the web console, the metrics port and ping notices: headers with names
// compared without regard to case, requests and responses, and the incremental request parser
// the server feeds with what it reads from a connection.
//
// The parser takes what a small loopback server needs and refuses the rest with the status to
// answer: bodies only by Content-Length (no chunked request bodies), bounded request line, header
// count, header size and body.
//
// Thread-safety: plain values; a parser belongs to one connection's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::net {

// Header fields in the order they came or were set; names compare without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The value of the first field named `name`; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one.
  void Set(std::string_view name, std::string value);
  // Adds a field, keeping the ones of the same name.
  void emplace(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Remove(std::string_view name);
  std::size_t Count(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool SameHeaderName(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent (methods are case-sensitive)
  std::string target;  // as sent: "/api/tasks?x=1"
  std::string path;    // the target's path, percent-decoded
  std::multimap<std::string, std::string> query;  // the target's query, decoded ("+" is a blank)
  int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
  HttpHeaders headers;
  std::string body;
  // After routing: what the route's "*" stood for ("tasks" of "/api/*" and "/api/tasks").
  std::string match;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // Whether the client wants the connection kept after the answer.
  bool KeepAlive() const;
};

// Writes one chunk of a streamed body; false once the connection has gone.
using HttpSink = std::function<bool(std::string_view data)>;
// Produces a streamed body: called again and again until it returns false (the body ends).
using HttpStreamer = std::function<bool(const HttpSink& write)>;

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // A streamed body (sent chunked, for as long as it goes on), instead of `body`.
  HttpStreamer streamer;
  // Called once when the stream has ended, however it ended.
  std::function<void()> streamDone;
  // Set while answering: the connection has proved itself and may stay open (see HttpServer).
  bool admitConnection = false;

  void SetHeader(std::string_view name, std::string value) { headers.Set(name, std::move(value)); }
  void SetContent(std::string content, std::string contentType);
  void SetStream(std::string contentType, HttpStreamer produce, std::function<void()> done = {});
};

// "OK", "Not Found", ...; "Unknown" for a code without a text here.
std::string_view HttpStatusText(int status);

// Percent-decoding; with `plusIsBlank`, "+" stands for a blank (query strings).
std::string PercentDecode(std::string_view text, bool plusIsBlank);

struct HttpLimits {
  std::size_t maxRequestLine = 8192;
  std::size_t maxHeaderCount = 100;
  std::size_t maxHeaderBytes = 64 * 1024;  // every header line together, line ends included
  std::size_t maxBody = 64 * 1024;
};

// Reads one request from bytes that arrive in pieces of any size. Lines end in CRLF (a bare LF
// is taken too).
class HttpRequestParser {
 public:
  enum class Result { kNeedMore, kComplete, kError };

  explicit HttpRequestParser(HttpLimits limits = {}) : limits_(limits) {}

  // Takes bytes from the front of `data` and says how many in `consumed`; bytes after a complete
  // request are left for the next one.
  // REQUIRES: the last result was kNeedMore (or none yet).
  Result Feed(std::string_view data, std::size_t& consumed);

  // REQUIRES: Feed returned kComplete. Moves the request out and readies the parser for the next.
  HttpRequest Take();
  // After kError: the status to answer (400, 411, 413, 414, 431, 501, 505) and why.
  int ErrorStatus() const { return errorStatus_; }
  const std::string& ErrorText() const { return errorText_; }
  // Whether some of a request has arrived (a connection closed now broke off a request).
  bool Started() const { return state_ != State::kRequestLine || !line_.empty(); }

 private:
  enum class State { kRequestLine, kHeaders, kBody, kDone, kFailed };
  Result Fail(int status, std::string text);
  bool ParseRequestLine(std::string_view line);
  bool ParseHeaderLine(std::string_view line);
  bool EndOfHeaders();

  HttpLimits limits_;
  State state_ = State::kRequestLine;
  std::string line_;
  std::size_t headerBytes_ = 0;
  std::size_t bodyLength_ = 0;
  HttpRequest request_;
  int errorStatus_ = 0;
  std::string errorText_;
};

}  // namespace ombrel::net
