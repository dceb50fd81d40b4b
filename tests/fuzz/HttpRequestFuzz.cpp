// Feeds arbitrary client bytes to the HTTP request parser, cut at odd places: it must never crash,
// never keep more than its limits, and never hand out a request without a method and a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/HttpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombrel::net::HttpRequestParser;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the piece size, so requests are also cut at odd places.
  std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  ombrel::net::HttpLimits limits;
  limits.maxRequestLine = 512;
  limits.maxHeaderBytes = 1024;
  limits.maxHeaderCount = 16;
  limits.maxBody = 256;
  HttpRequestParser parser(limits);
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pending.append(bytes.substr(at, step));
    for (;;) {
      std::size_t consumed = 0;
      HttpRequestParser::Result result = parser.Feed(pending, consumed);
      if (consumed > pending.size()) std::abort();
      pending.erase(0, consumed);
      if (result == HttpRequestParser::Result::kComplete) {
        ombrel::net::HttpRequest request = parser.Take();
        if (request.method.empty() || request.path.empty() || request.target.front() != '/') std::abort();
        if (request.body.size() > limits.maxBody || request.headers.size() > limits.maxHeaderCount) std::abort();
        if (request.target.size() > limits.maxRequestLine) std::abort();
        continue;
      }
      if (result == HttpRequestParser::Result::kError) {
        int status = parser.ErrorStatus();
        if (status < 400 || status > 505) std::abort();
        return 0;
      }
      break;
    }
  }
  return 0;
}
