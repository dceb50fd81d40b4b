// The web console's setting (--console, OMBREL_CONSOLE) and MivoSvr ctl console-url, which prints
// the address that opens the console of the service running in the program folder.
#include <httplib.h>

#include <iostream>

#include "console/ConsoleServer.h"
#include "service/main/Commands.h"

namespace ombrel::cli {
namespace {

// Whether a console answers at `entry` (a token file may outlive a service that was killed).
bool ConsoleAnswers(const std::string& entry) {
  // entry: "http://HOST:PORT/?token=..."
  std::string rest = entry.substr(entry.find("//") + 2);
  std::string hostPort = rest.substr(0, rest.find('/'));
  httplib::Client client("http://" + hostPort);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  auto res = client.Get("/state");
  return res && (res->status == 403 || res->status == 200);
}

}  // namespace

void AddConsoleCommands(CLI::App& app, CommonOptions& options) {
  app.add_option("--console", options.console,
                 "Where the web console listens: PORT, ADDRESS:PORT on a loopback address, or "
                 "\"off\" (default " + std::string(kDefaultConsoleSetting) + ")")
      ->envname(std::string(kConsoleSettingEnv));
  CLI::App* ctl = app.get_subcommand("ctl");
  auto* sub = ctl->add_subcommand("console-url", "Print the address that opens the web console");
  sub->callback([&options] {
    std::string folder = ProgramFolderFrom(options);
    auto entry = ReadConsoleEntryAddress(folder);
    if (!entry || !ConsoleAnswers(*entry)) {
      std::cerr << "No web console is running in " << folder
                << " (the service is not running, or its console is off)\n";
      options.exitCode = 3;
      return;
    }
    std::cout << *entry << "\n";
    options.exitCode = 0;
  });
}

}  // namespace ombrel::cli
