// The service's state in the Prometheus text format (version 0.0.4), for a scraper (the console's
// /metrics, or a scrape port of its own) and for node-exporter's textfile collector.
//
// Thread-safety: the functions are pure; MetricsServer runs threads of its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "console/ConsoleServer.h"
#include "platform/Status.h"

namespace ombrel {

// The metrics text: `records` is the schedule (Scheduler::RecordsJson), `runs` what the service
// remembers of each task (Scheduler::RunsJson), `state` the service's state name ("running",
// "paused", "start pending", ...; shown with "_" for the blank). `up` false: the last text of a
// service that stops (its textfile).
std::string PrometheusText(const nlohmann::json& records, const nlohmann::json& runs, const std::string& state,
                           bool tickEnabled, bool up = true);

// A label value as the text format needs it: backslash, double quote and line feed escaped, as
// valid UTF-8 (a byte that is no part of a UTF-8 character is read as Latin-1).
std::string PrometheusLabel(const std::string& value);

// A sample value: the shortest text that reads back as the same double ("0.022991765", "1e+20").
std::string PrometheusNumber(double value);

// Writes `text` to `path` whole or not at all (a temporary file beside it, renamed over it),
// readable by everyone (mode 0644), as node-exporter's textfile collector needs.
platform::Status WriteMetricsFile(const std::string& path, const std::string& text);

// A scrape port of its own: serves GET /metrics, without a token, on a loopback address only,
// and refuses a Host header other than its address (or localhost with its port).
class MetricsServer {
 public:
  // Throws std::runtime_error when the port cannot be had. `text` is called for each scrape, in
  // a thread of the server.
  MetricsServer(const ConsoleEndpoint& endpoint, std::function<std::string()> text);
  ~MetricsServer();
  int Port() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel
