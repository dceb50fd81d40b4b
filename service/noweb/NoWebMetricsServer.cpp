// Builds without the web console's HTTP stack have no scrape port; the metrics textfile works.
#include <stdexcept>

#include "service/Metrics.h"

namespace ombrel {

class MetricsServer::Impl {};

MetricsServer::MetricsServer(const ConsoleEndpoint&, std::function<std::string()>) {
  throw std::runtime_error("this build has no metrics port (use the metrics textfile)");
}
MetricsServer::~MetricsServer() = default;
int MetricsServer::Port() const { return 0; }

}  // namespace ombrel
