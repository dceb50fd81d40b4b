// The loopback scrape port: Prometheus text over HTTP, answered only at its own address.
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/SocketHandle.h"
#include "service/Metrics.h"

namespace ombrel {

class MetricsServer::Impl {
 public:
  Impl(const ConsoleEndpoint& endpoint, std::function<std::string()> text) : text_(std::move(text)) {
    // Without SO_REUSEPORT: a second server on a port in use must fail to bind, not share it.
    server_.set_socket_options([](socket_t sock) { platform::SetReuseAddressOnly(sock); });
    server_.set_read_timeout(5, 0);
    server_.set_keep_alive_max_count(10);
    server_.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = req.get_header_value("Host");
      if (host != expected_ && host != localhost_) {
        res.status = 403;
        res.set_content("Forbidden: this port answers only at " + expected_ + "\n", "text/plain");
        return;
      }
      res.set_content(text_(), "text/plain; version=0.0.4; charset=utf-8");
    });
    int port = endpoint.port;
    const bool bound = port == 0 ? (port = server_.bind_to_any_port(endpoint.host)) > 0
                                 : server_.bind_to_port(endpoint.host, port);
    const bool v6 = endpoint.host.find(':') != std::string::npos;
    const std::string shown = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
    if (!bound) throw std::runtime_error("the metrics port cannot listen on " + shown + " (is the port in use?)");
    port_ = port;
    expected_ = (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(port_);
    localhost_ = "localhost:" + std::to_string(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Impl() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::function<std::string()> text_;
  httplib::Server server_;
  int port_ = 0;
  std::string expected_;
  std::string localhost_;
  std::thread thread_;
};

MetricsServer::MetricsServer(const ConsoleEndpoint& endpoint, std::function<std::string()> text)
    : impl_(std::make_unique<Impl>(endpoint, std::move(text))) {}
MetricsServer::~MetricsServer() = default;
int MetricsServer::Port() const { return impl_->Port(); }

}  // namespace ombrel
