/*
 * Holds the header list and body setters that requests and responses share, and the parser that
 * builds an HttpRequest from bytes arriving in pieces. Feed collects a line at a time and moves
 * from the request line through the header fields to the body; ParseRequestLine, ParseHeaderLine
 * and EndOfHeaders check each part and fill the request. A refusal goes through Fail, which
 * records the status to answer and stops the parser. Once Feed reports a complete request, Take
 * must be called to move it out and reset the state before the next one on the same connection.
 */
#include "net/HttpMessage.h"

#include <algorithm>

namespace ombrel::net {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale and negative char values
// are harmless.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters of a token (method and header names).
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Blank and colon are not in the set, which is what lets ParseHeaderLine refuse "Host : x".
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  // The test for empty is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Returns a view into the same characters, so it is valid only as long as they are.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// -1 marks a character that is no hex digit; PercentDecode tests for it before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a header value holds only visible characters, blanks and tabs (no control bytes).
bool IsFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // As unsigned values, bytes from 0x80 up lie above the control range and pass, as UTF-8 text
    // needs; a signed char would be negative and be refused.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  // Equal sizes are also what makes indexing `b` with positions of `a` valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A missing field and one with an empty value look the same here; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameHeaderName(n, name)) return v;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const { return Count(name) > 0; }

std::size_t HttpHeaders::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) { return SameHeaderName(f.first, name); }));
}

// The new field goes to the end of the list, whatever place the old one had. `name` must not point
// into a field of this object, because Remove may erase it before it is copied.
void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameHeaderName(f.first, name); });
}

// HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless asked for
// keep-alive. "close" wins if both words are present.
bool HttpRequest::KeepAlive() const {
  std::string connection = headers.Get("Connection");
  for (char& c : connection) c = LowerAscii(c);
  if (connection.find("close") != std::string::npos) return false;
  return minorVersion >= 1 || connection.find("keep-alive") != std::string::npos;
}

void HttpResponse::SetContent(std::string content, std::string contentType) {
  body = std::move(content);
  // A response has either a body or a streamer, so this setter and SetStream each clear what the
  // other one set.
  streamer = nullptr;
  SetHeader("Content-Type", std::move(contentType));
}

void HttpResponse::SetStream(std::string contentType, HttpStreamer produce, std::function<void()> done) {
  body.clear();
  streamer = std::move(produce);
  streamDone = std::move(done);
  SetHeader("Content-Type", std::move(contentType));
}

// The texts are literals, so the returned view stays valid for the whole run.
std::string_view HttpStatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Decodes in one pass: "%2541" becomes "%41" and is not decoded again. An incomplete or malformed
// escape such as "%zz" or a final "%" is kept as it is. With `plusIsBlank`, "a+b%2Bc" gives "a
// b+c".
std::string PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (plusIsBlank && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns kError so that Feed can pass it straight on; the parsing methods call it for its effect
// and return false.
HttpRequestParser::Result HttpRequestParser::Fail(int status, std::string text) {
  state_ = State::kFailed;
  errorStatus_ = status;
  errorText_ = std::move(text);
  return Result::kError;
}

HttpRequestParser::Result HttpRequestParser::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  // The test for kDone gives the loop one more turn when the last byte of `data` completed the
  // request, so kComplete is reported at once and not at the next call.
  while (consumed < data.size() || state_ == State::kDone) {
    if (state_ == State::kDone) return Result::kComplete;
    if (state_ == State::kFailed) return Result::kError;
    std::string_view rest = data.substr(consumed);
    if (state_ == State::kBody) {
      // Takes no more than the body still lacks; what follows belongs to the next request and
      // stays unconsumed.
      std::size_t take = std::min(rest.size(), bodyLength_ - request_.body.size());
      request_.body.append(rest.substr(0, take));
      consumed += take;
      if (request_.body.size() == bodyLength_) state_ = State::kDone;
      continue;
    }
    // A line: up to its LF, within the limit of what it is.
    const std::size_t limit = state_ == State::kRequestLine ? limits_.maxRequestLine
                                                            : limits_.maxHeaderBytes - std::min(headerBytes_, limits_.maxHeaderBytes);
    std::size_t lf = rest.find('\n');
    std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
    // Checked before appending, so `line_` stays bounded even if no line end ever comes. The 2
    // makes room for CRLF: with a limit of 8192, 8194 bytes pass and 8195 fail. It also lets the
    // closing empty line through when the header bytes are used up.
    if (line_.size() + take > limit + 2) {
      return state_ == State::kRequestLine ? Fail(414, "the request line is too long")
                                           : Fail(431, "the request's header is too large");
    }
    line_.append(rest.substr(0, take));
    consumed += take;
    // The part of a line stays in `line_`, and the next call continues it.
    if (lf == std::string_view::npos) return Result::kNeedMore;
    // A view into `line_`, so the parsing methods copy what they keep, and `line_` is cleared only
    // after them.
    std::string_view line(line_);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (state_ == State::kRequestLine) {
      // Empty lines before a request are allowed (a client's stray CRLF after a body).
      if (line.empty()) {
        // Without clearing, the stray line end would become part of the next line, and Started
        // would report a request.
        line_.clear();
        continue;
      }
      if (!ParseRequestLine(line)) return Result::kError;
      state_ = State::kHeaders;
    } else {
      // Counts the line with its line end; the limit for the next header line shrinks by as much.
      headerBytes_ += line_.size();
      if (line.empty()) {
        // EndOfHeaders chooses the next state itself, kBody or kDone.
        if (!EndOfHeaders()) return Result::kError;
      } else if (!ParseHeaderLine(line)) {
        return Result::kError;
      }
    }
    line_.clear();
  }
  if (state_ == State::kDone) return Result::kComplete;
  return state_ == State::kFailed ? Result::kError : Result::kNeedMore;
}

bool HttpRequestParser::ParseRequestLine(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  // A missing first blank is carried on as npos, so the one test below covers none, one and more
  // than two blanks.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    Fail(400, "a malformed request line");
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) {
    Fail(400, "a malformed method");
    return false;
  }
  // The size is tested first, so the fixed positions are valid: in "HTTP/1.1" the digits are at 5
  // and 7 and the dot at 6.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    Fail(400, "a malformed protocol version");
    return false;
  }
  if (version[5] != '1') {
    Fail(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
    return false;
  }
  // Only the origin form ("/path?query"): this server is nobody's proxy.
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      })) {
    Fail(400, "a malformed request target");
    return false;
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  request_.minorVersion = version[7] - '0';
  std::string_view path = target;
  // The fragment is cut off before the query is looked for, so a "?" behind the "#" starts no
  // query.
  if (std::size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string_view query;
  if (std::size_t mark = path.find('?'); mark != std::string_view::npos) {
    query = path.substr(mark + 1);
    path = path.substr(0, mark);
  }
  // Decoded only after the split, so an escaped "%3F" becomes a "?" within the path and does not
  // begin the query.
  request_.path = PercentDecode(path, false);
  // A raw zero byte was refused above; this one can come only from "%00", so it shows only after
  // decoding.
  if (request_.path.find('\0') != std::string::npos) {
    Fail(400, "a malformed request target");
    return false;
  }
  // Pairs are split before decoding, so "%26" and "%3D" stay data. "a=1&&b&c=x=y" gives a="1",
  // b="" and c="x=y"; a repeated name keeps all its values.
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    request_.query.emplace(PercentDecode(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true));
  }
  return true;
}

bool HttpRequestParser::ParseHeaderLine(std::string_view line) {
  // `line` must not be empty here: Feed sends empty lines to EndOfHeaders. A line that continues
  // the field before it is refused, not joined.
  if (line.front() == ' ' || line.front() == '\t') {
    Fail(400, "a folded header line");
    return false;
  }
  // Tested before adding, so with a limit of 100 the 101st field fails.
  if (request_.headers.size() >= limits_.maxHeaderCount) {
    Fail(431, "too many header fields");
    return false;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    Fail(400, "a malformed header field");
    return false;
  }
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (!IsFieldValue(value)) {
    Fail(400, "a control character in a header field");
    return false;
  }
  request_.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

// Checks what can be judged only with all fields present, then decides whether a body follows.
bool HttpRequestParser::EndOfHeaders() {
  const HttpHeaders& h = request_.headers;
  // HTTP/1.0 may leave Host out, later minor versions may not, and two are refused in any version.
  if (h.Count("Host") > 1 || (request_.minorVersion >= 1 && h.Count("Host") == 0)) {
    Fail(400, "a request needs one Host field");
    return false;
  }
  const bool hasLength = h.Has("Content-Length");
  if (h.Has("Transfer-Encoding")) {
    // With both, the body's end is ambiguous (a smuggled request); without a length, the body
    // would be chunked, which this server does not take.
    if (hasLength) {
      Fail(400, "Transfer-Encoding with Content-Length");
    } else {
      Fail(411, "a request body needs a Content-Length");
    }
    return false;
  }
  bodyLength_ = 0;
  if (hasLength) {
    std::string length;
    for (const auto& [name, value] : h) {
      if (!SameHeaderName(name, "Content-Length")) continue;
      // Repeated lengths are accepted if their text is the same: "5" and "5" pass, "5" and "05" do
      // not.
      if (!length.empty() && value != length) {
        Fail(400, "differing Content-Length fields");
        return false;
      }
      length = value;
    }
    // At most 18 digits keep the number within 64 bits, so stoull cannot throw.
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Fail(400, "a malformed Content-Length");
      return false;
    }
    bodyLength_ = std::stoull(length);
    // Refused from the header alone, before a byte of the body is stored.
    if (bodyLength_ > limits_.maxBody) {
      Fail(413, "the request body is too large");
      return false;
    }
  }
  // A length of 0 must go straight to kDone: in kBody, Feed would wait for a byte that need not
  // come.
  state_ = bodyLength_ == 0 ? State::kDone : State::kBody;
  return true;
}

HttpRequest HttpRequestParser::Take() {
  HttpRequest done = std::move(request_);
  // A moved-from request has unspecified contents, so a fresh one replaces it; otherwise old
  // fields could show up in the next request.
  request_ = HttpRequest{};
  state_ = State::kRequestLine;
  line_.clear();
  headerBytes_ = 0;
  bodyLength_ = 0;
  return done;
}

}  // namespace ombrel::net
