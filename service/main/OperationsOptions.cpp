// The service's settings for notices, the stale-backup watchdog and metrics.
#include "service/main/Commands.h"
#include "tasks/pStru.h"

namespace ombrel::cli {

// Each option is bound to its field in options, which is filled when the app parses; options must
// therefore outlive the parse. An environment variable counts only when its option is absent from
// the command line.
void AddOperationsOptions(CLI::App& app, CommonOptions& options) {
  app.add_option("--notify-url", options.notifyUrl,
                 "Ping address told of every task's starts, successes and failures (http:// or https://)")
      ->envname("OMBREL_NOTIFY_URL");
  app.add_option("--notify-command", options.notifyCommand,
                 "Command run with the facts of every task's failures, cancels and stale backups in OMBREL_* "
                 "variables (never through a shell)")
      ->envname("OMBREL_NOTIFY_COMMAND");
  // A CLI11 check accepts the value when it returns an empty string; any other text is the error
  // shown to the user.
  app.add_option("--notify-on", options.notifyOn,
                 "Events the service-wide address and command tell of: start,success,fail,cancel,stale")
      ->envname("OMBREL_NOTIFY_ON")
      ->check([](const std::string& value) { return NotifyOnProblem(value); });
  // Both ends of the range are allowed: 1 and 3600 pass, 0 does not. capture_default_str puts the
  // field's present value, 30, into the help text.
  app.add_option("--notify-timeout", options.notifyTimeout, "Seconds a notice may take")
      ->envname("OMBREL_NOTIFY_TIMEOUT")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  // The range starts at 0 because 0 is the value that turns the watchdog off.
  app.add_option("--stale-hours", options.staleHours,
                 "Tell when a scheduled task has had no complete run for this many hours (0: off)")
      ->envname("OMBREL_STALE_HOURS")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--metrics", options.metrics,
                 "Serve Prometheus metrics without a token on this loopback address (PORT, 127.x.y.z:PORT, "
                 "[::1]:PORT); the console's /metrics needs its token")
      ->envname("OMBREL_METRICS");
  app.add_option("--metrics-textfile", options.metricsTextfile,
                 "Keep Prometheus metrics in this file for node-exporter's textfile collector")
      ->envname("OMBREL_METRICS_TEXTFILE");
}

}  // namespace ombrel::cli
