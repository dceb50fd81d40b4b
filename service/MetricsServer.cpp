// The loopback scrape port: Prometheus text over HTTP, answered only at its own address.
#include <stdexcept>

#include "net/HttpServer.h"
#include "service/Metrics.h"

namespace ombrel {

class MetricsServer::Impl {
 public:
  Impl(const ConsoleEndpoint& endpoint, std::function<std::string()> text)
      : text_(std::move(text)), server_(Options(endpoint)) {
    server_.Handle("GET", "/metrics", [this](net::HttpRequest& req, net::HttpResponse& res) {
      const std::string host = req.Header("Host");
      if (host != expected_ && host != localhost_) {
        res.status = 403;
        res.SetContent("Forbidden: this port answers only at " + expected_ + "\n", "text/plain");
        return;
      }
      res.SetContent(text_(), "text/plain; version=0.0.4; charset=utf-8");
    });
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + endpoint.host + "]" : endpoint.host;
    auto bound = [&](int port) {
      expected_ = host + ":" + std::to_string(port);
      localhost_ = "localhost:" + std::to_string(port);
    };
    if (platform::Status listening = server_.Start(bound); !listening.ok()) {
      // The platform's message names the address and why (a port in use, no networking).
      throw std::runtime_error("the metrics port cannot start: " + listening.message());
    }
  }
  int Port() const { return server_.Port(); }

 private:
  static net::HttpServerOptions Options(const ConsoleEndpoint& endpoint) {
    net::HttpServerOptions options;
    options.address = {endpoint.host, static_cast<std::uint16_t>(endpoint.port)};
    options.ioTimeout = std::chrono::seconds(5);
    return options;
  }

  std::function<std::string()> text_;
  // Set when the server has bound its port, before it serves.
  std::string expected_;
  std::string localhost_;
  net::HttpServer server_;
};

MetricsServer::MetricsServer(const ConsoleEndpoint& endpoint, std::function<std::string()> text)
    : impl_(std::make_unique<Impl>(endpoint, std::move(text))) {}
MetricsServer::~MetricsServer() = default;
int MetricsServer::Port() const { return impl_->Port(); }

}  // namespace ombrel
