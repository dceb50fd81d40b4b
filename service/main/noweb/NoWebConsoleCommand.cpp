// The web console's setting and MivoSvr ctl console-url in builds without a web console: the
// setting is taken (so that service units and scripts stay the same), and console-url says why
// there is no link.
#include <iostream>

#include "console/ConsoleServer.h"
#include "service/main/Commands.h"

namespace ombrel::cli {

void AddConsoleCommands(CLI::App& app, CommonOptions& options) {
  app.add_option("--console", options.console,
                 "Where the web console listens; this build has none, so \"off\" is the only useful value")
      ->envname(std::string(kConsoleSettingEnv));
  CLI::App* ctl = app.get_subcommand("ctl");
  auto* sub = ctl->add_subcommand("console-url", "Print a link that opens the web console (none in this build)");
  sub->callback([&options] {
    std::cerr << "This build of MivoSvr has no web console\n";
    options.exitCode = 3;
  });
}

}  // namespace ombrel::cli
