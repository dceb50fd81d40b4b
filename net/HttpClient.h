// A small HTTP/1.1 client over the platform's sockets (and its TLS for https): one request per
// connection, GET or POST with headers and a body, basic authentication, a time-out on every
// wait, and no redirects followed (a 3xx is handed back as it came). For ping notices, the
// console's command line and tests.
//
// Thread-safety: a client belongs to one thread at a time; requests may run on several clients
// at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/HttpMessage.h"
#include "platform/Network.h"
#include "platform/Status.h"

namespace ombrel::net {

struct HttpClientResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when a receiver took it

  std::string Header(std::string_view name) const { return headers.Get(name); }
  bool HasHeader(std::string_view name) const { return headers.Has(name); }
};

// A response, or why there is none.
class HttpResult {
 public:
  HttpResult(HttpClientResponse response) : value_(std::move(response)) {}  // NOLINT: implicit by design
  HttpResult(platform::Status failure) : value_(std::move(failure)) {}      // NOLINT
  explicit operator bool() const { return value_.ok(); }
  // REQUIRES: a response
  HttpClientResponse* operator->() { return &value_.value(); }
  HttpClientResponse& operator*() { return value_.value(); }
  platform::Status status() const { return value_.status(); }

 private:
  platform::StatusOr<HttpClientResponse> value_;
};

// Takes a piece of the body as it arrives; false ends the request.
using HttpReceiver = std::function<bool(const char* data, std::size_t size)>;

class HttpClient {
 public:
  // `host`: a name or a numeric address (IPv6 without brackets). With `tls` the connection is
  // https, the server's certificate checked against the system's trusted ones and `host`.
  HttpClient(std::string host, int port, bool tls = false,
             platform::Network& network = platform::Network::Default());

  // The longest time connecting, sending or receiving may pass without progress (default 10 s).
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // The instant by which the whole exchange (resolving, connecting, sending, the complete answer)
  // is over, however the server drips its bytes; past it, the request fails.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void SetBasicAuth(std::string user, std::string password);
  // The largest body taken (default 16 MiB); a longer one fails the request.
  void SetMaxBody(std::size_t bytes) { maxBody_ = bytes; }

  // Sends one request. `headers` may set Host (the default: the host and port as given).
  HttpResult Send(const std::string& method, const std::string& path, const HttpHeaders& headers,
                  const std::string& body, const std::string& contentType, const HttpReceiver& receiver = {});

  HttpResult Get(const std::string& path, const HttpHeaders& headers = {}) { return Send("GET", path, headers, "", ""); }
  HttpResult Get(const std::string& path, const HttpHeaders& headers, const HttpReceiver& receiver) {
    return Send("GET", path, headers, "", "", receiver);
  }
  HttpResult Post(const std::string& path, const HttpHeaders& headers, const std::string& body,
                  const std::string& contentType) {
    return Send("POST", path, headers, body, contentType);
  }
  HttpResult Post(const std::string& path, const std::string& body, const std::string& contentType) {
    return Send("POST", path, {}, body, contentType);
  }

 private:
  std::string host_;
  int port_;
  bool tls_;
  platform::Network& network_;
  std::chrono::milliseconds timeout_{10000};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string authorization_;
  std::size_t maxBody_ = 16 * 1024 * 1024;
};

// "QWxhZGRpbjpvcGVuIHNlc2FtZQ==" for "Aladdin:open sesame".
std::string Base64(std::string_view bytes);

}  // namespace ombrel::net
