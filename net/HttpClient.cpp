/*
 * Sends one HTTP/1.1 request over a fresh connection and parses the answer, collecting the body or
 * passing it to the caller's receiver piece by piece. Send checks the path and headers, resolves
 * the host, tries its addresses in turn, adds TLS if wanted and writes the request. It then reads
 * through one Reader, whose buffer carries bytes that came with the header over to the body. The
 * body passes through a BodySink, whether it is chunked, has a length or runs to the close. Every
 * network wait takes its time from the same budget function, so a deadline covers the whole
 * exchange.
 */
#include "net/HttpClient.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/Tls.h"

namespace ombrel::net {
namespace {

using platform::Status;

constexpr std::size_t kMaxHeaderLine = 16 * 1024;
// Bounds the header fields of an answer and, separately, the trailer fields after a chunked body.
constexpr std::size_t kMaxHeaderFields = 200;

// Reads a response's lines and bytes from a socket through a buffer.
class Reader {
 public:
  // `budget` gives the time the next read may take, or why no more time is left.
  Reader(platform::Socket& socket, std::function<platform::StatusOr<std::chrono::milliseconds>()> budget)
      : socket_(socket), budget_(std::move(budget)) {}

  // One line without its line end; fails at the end of the stream or beyond `max` bytes.
  Status ReadLine(std::string& line, std::size_t max) {
    // Looks in the buffer before reading, since one read may have brought several lines.
    for (;;) {
      std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Status::Ok();
      }
      // Reached only while the buffer holds no line end, so bytes of later lines or of the body do
      // not count against `max`.
      if (buffer_.size() > max) return Status::Error("the server's answer has a line too long");
      bool end = false;
      Status more = Fill(end);
      if (!more.ok()) return more;
      if (end) return Status::Error("the server closed the connection in the middle of its answer");
    }
  }

  // Up to `size` bytes, at least one; none at the end of the stream (`end`).
  Status ReadSome(std::size_t size, std::string& out, bool& end) {
    end = false;
    // Bytes left over from ReadLine go out first, without a read. The caller may get fewer than
    // `size` bytes and has to loop.
    if (buffer_.empty()) {
      Status more = Fill(end);
      if (!more.ok() || end) return more;
    }
    std::size_t take = std::min(size, buffer_.size());
    out.assign(buffer_, 0, take);
    buffer_.erase(0, take);
    return Status::Ok();
  }

 private:
  Status Fill(bool& end) {
    char chunk[16 * 1024];
    // Asked anew before each read, so many small reads together still run into the deadline.
    auto left = budget_();
    if (!left.ok()) return left.status();
    auto n = socket_.Read(chunk, sizeof chunk, *left);
    if (!n.ok()) return n.status();
    // A read of zero bytes is the end of the stream, which is no failure here: the callers decide
    // whether it came too early.
    end = *n == 0;
    buffer_.append(chunk, *n);
    return Status::Ok();
  }

  platform::Socket& socket_;
  std::function<platform::StatusOr<std::chrono::milliseconds>()> budget_;
  std::string buffer_;
};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Hands the body's pieces to `take`; false from it stops reading (not a failure).
class BodySink {
 public:
  BodySink(std::size_t max, const HttpReceiver& receiver, std::string& body)
      : max_(max), receiver_(receiver), body_(body) {}
  // False when reading is to stop; `failure` says why when it is a failure.
  bool Take(const std::string& piece, Status& failure) {
    // Counts the bytes a receiver takes as well, so the limit holds for streamed bodies too. The
    // piece that crosses it is not delivered.
    total_ += piece.size();
    if (total_ > max_) {
      failure = Status::Error("the server's answer is larger than " + std::to_string(max_) + " bytes");
      return false;
    }
    if (receiver_) return receiver_(piece.data(), piece.size());
    body_ += piece;
    return true;
  }

 private:
  std::size_t max_;
  const HttpReceiver& receiver_;
  std::string& body_;
  std::size_t total_ = 0;
};

// Reads size line, data and line end in turn until a chunk of size 0. Returns Ok as well when the
// receiver stopped early, so the caller still gets its response.
Status ReadChunked(Reader& reader, BodySink& sink) {
  for (;;) {
    std::string line;
    Status read = reader.ReadLine(line, kMaxHeaderLine);
    if (!read.ok()) return read;
    // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 bytes.
    std::string size = line.substr(0, line.find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.pop_back();
    // 15 hex digits are at most 60 bits, so stoull below can neither overflow nor meet a character
    // it does not know.
    if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return Status::Error("the server's answer has a malformed chunk");
    }
    std::size_t left = std::stoull(size, nullptr, 16);
    if (left == 0) {
      // Trailer fields, up to an empty line.
      for (std::size_t fields = 0; fields <= kMaxHeaderFields; ++fields) {
        // Trailer fields are read and dropped. The loop allows one line more than the field limit,
        // for the empty line that ends them.
        read = reader.ReadLine(line, kMaxHeaderLine);
        if (!read.ok() || line.empty()) return read;
      }
      return Status::Error("the server's answer has too many trailer fields");
    }
    while (left > 0) {
      std::string piece;
      bool end = false;
      read = reader.ReadSome(left, piece, end);
      if (!read.ok()) return read;
      if (end) return Status::Error("the server closed the connection in the middle of its answer");
      left -= piece.size();
      Status failure = Status::Ok();
      // `failure` is still Ok when the receiver asked to stop, and an error when the body grew too
      // large.
      if (!sink.Take(piece, failure)) return failure;
    }
    // Only the line end may follow the data; anything else means that the size and the data
    // disagree.
    read = reader.ReadLine(line, 2);
    if (!read.ok()) return read;
    if (!line.empty()) return Status::Error("the server's answer has a malformed chunk");
  }
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four groups of 6 bits: "Man" gives "TWFu".
// Empty input gives an empty string.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // its neighbours' bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==" ("M" is "TQ=="); two left give three and "=" ("Ma"
  // is "TWE="). With none left, neither branch runs.
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// The network is held by reference and must outlive the client.
HttpClient::HttpClient(std::string host, int port, bool tls, platform::Network& network)
    : host_(std::move(host)), port_(port), tls_(tls), network_(network) {}

// The value stays for all later requests, except those whose headers carry their own
// Authorization.
void HttpClient::SetBasicAuth(std::string user, std::string password) {
  authorization_ = "Basic " + Base64(user + ":" + password);
}

HttpResult HttpClient::Send(const std::string& method, const std::string& path, const HttpHeaders& headers,
                            const std::string& body, const std::string& contentType, const HttpReceiver& receiver) {
  const bool v6 = host_.find(':') != std::string::npos;
  // An IPv6 address needs brackets in the Host field, or its colons would run into the port: "::1"
  // and 8080 give "[::1]:8080".
  const std::string hostPort = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
  // The path is not quoted: it often carries a secret (a token, a key in the query).
  if (path.empty() || path.front() != '/' || path.find_first_of("\r\n ") != std::string::npos) {
    return Status::Error("the request path is not valid (a blank or a line break in it, or no leading /)");
  }
  // The time the next step may take: the per-step time-out, and no more than is left to the
  // deadline.
  auto budget = [this]() -> platform::StatusOr<std::chrono::milliseconds> {
    if (!deadline_) return timeout_;
    // The cast cuts fractions off, so 0.9 ms left becomes 0 and counts as past the deadline; no
    // step is started with a time-out of zero from here.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return Status::Error("the exchange took longer than its time limit");
    return std::min(left, timeout_);
  };
  for (const auto& [name, value] : headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) return Status::Error("a header with a line break");
  }

  auto step = budget();
  if (!step.ok()) return step.status();
  auto addresses = network_.Resolve(host_, *step);
  if (!addresses.ok()) return addresses.status();
  // Stands if the name resolves to an empty list; otherwise each failed attempt replaces it, and
  // the last one is reported.
  Status failure = Status::Error("no address for " + host_);
  std::unique_ptr<platform::Socket> socket;
  for (const std::string& ip : *addresses) {
    // Each address gets a fresh time-out, but all attempts share the deadline.
    step = budget();
    if (!step.ok()) return step.status();
    auto connected = network_.Connect({ip, static_cast<std::uint16_t>(port_)}, *step);
    if (connected.ok()) {
      socket = std::move(connected.value());
      break;
    }
    failure = connected.status();
  }
  if (!socket) return failure;
  if (tls_) {
    auto client = platform::NewTlsClient({host_, ""});
    if (!client.ok()) return client.status();
    step = budget();
    if (!step.ok()) return step.status();
    // The handshake takes over the plain socket and hands back the one to use from here on, so the
    // code below is the same with and without TLS.
    auto secured = (*client)->Handshake(std::move(socket), *step);
    if (!secured.ok()) return secured.status();
    socket = std::move(secured.value());
  }

  std::string request = method + " " + path + " HTTP/1.1\r\n";
  // The caller's own fields win: a default is added only where `headers` has none of that name.
  if (!headers.Has("Host")) request += "Host: " + hostPort + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!authorization_.empty() && !headers.Has("Authorization")) request += "Authorization: " + authorization_ + "\r\n";
  if (!headers.Has("User-Agent")) request += "User-Agent: OmbrelService\r\n";
  if (!headers.Has("Accept")) request += "Accept: */*\r\n";
  if (!contentType.empty() && !headers.Has("Content-Type")) request += "Content-Type: " + contentType + "\r\n";
  // A POST or PUT with an empty body still says "Content-Length: 0", so the server need not guess
  // whether a body follows.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asking for the close fits the one request per connection and lets a body without a length end
  // with the stream.
  request += "Connection: close\r\n\r\n" + body;
  step = budget();
  if (!step.ok()) return step.status();
  Status written = socket->Write(request, *step);
  if (!written.ok()) return written;

  // The same Reader must serve header and body, as its buffer may already hold the body's first
  // bytes.
  Reader reader(*socket, budget);
  HttpClientResponse response;
  std::string line;
  // Interim answers (100 Continue) come before the real one.
  do {
    Status read = reader.ReadLine(line, kMaxHeaderLine);
    if (!read.ok()) return read;
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
        line.find_first_not_of("0123456789", 9) != 12 || (line.size() > 12 && line[12] != ' ')) {
      return Status::Error("the server did not answer in HTTP/1.x");
    }
    // The check above leaves three digits at positions 9 to 11, so stoi cannot throw: "HTTP/1.1
    // 200 OK" gives 200.
    response.status = std::stoi(line.substr(9, 3));
    // Drops the fields of an interim answer, which would otherwise mix with those of the final
    // one.
    response.headers = {};
    for (;;) {
      read = reader.ReadLine(line, kMaxHeaderLine);
      if (!read.ok()) return read;
      if (line.empty()) break;
      if (response.headers.size() >= kMaxHeaderFields) return Status::Error("the server's answer has too many fields");
      std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return Status::Error("the server's answer has a malformed field");
      std::string value = line.substr(colon + 1);
      // For a value of blanks alone the search gives npos, and erase then empties the whole
      // string.
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      response.headers.emplace(line.substr(0, colon), value);
    }
  } while (response.status >= 100 && response.status < 200);

  // These answers have no body even if they name a Content-Length; waiting for one would end in a
  // time-out or a false error.
  if (method == "HEAD" || response.status == 204 || response.status == 304) return response;
  BodySink sink(maxBody_, receiver, response.body);
  const std::string encoding = Lower(response.Header("Transfer-Encoding"));
  // Looked at before Content-Length, because a transfer coding overrides the length when both are
  // sent.
  if (!encoding.empty() && encoding != "identity") {
    if (encoding != "chunked") return Status::Error("the server's answer has an unknown transfer coding: " + encoding);
    Status read = ReadChunked(reader, sink);
    if (!read.ok()) return read;
    return response;
  }
  const std::string lengthText = response.Header("Content-Length");
  const bool hasLength = !lengthText.empty();
  // 18 digits fit into 64 bits, so stoull below cannot throw.
  if (hasLength && (lengthText.size() > 18 || lengthText.find_first_not_of("0123456789") != std::string::npos)) {
    return Status::Error("the server's answer has a malformed Content-Length");
  }
  // Without a length, `left` is the largest value and is not counted down: the loop runs until the
  // server closes.
  std::size_t left = hasLength ? std::stoull(lengthText) : static_cast<std::size_t>(-1);
  while (left > 0) {
    std::string piece;
    bool end = false;
    Status read = reader.ReadSome(std::min<std::size_t>(left, 64 * 1024), piece, end);
    if (!read.ok()) return read;
    if (end) {
      // With a length, an early close means a cut-off body; without one, it is the normal end.
      if (hasLength) return Status::Error("the server closed the connection in the middle of its answer");
      break;
    }
    if (hasLength) left -= piece.size();
    Status stop = Status::Ok();
    if (!sink.Take(piece, stop)) {
      if (!stop.ok()) return stop;
      break;
    }
  }
  return response;
}

}  // namespace ombrel::net
