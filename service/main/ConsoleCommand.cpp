// The web console's setting (--console, OMBREL_CONSOLE) and MivoSvr ctl console-url, which prints
// a one-time link that opens the console of the service running in the program folder.
#include <iostream>
#include <nlohmann/json.hpp>

#include "console/ConsoleServer.h"
#include "platform/ControlChannel.h"
#include "platform/ServiceHost.h"
#include "service/main/Commands.h"

namespace ombrel::cli {

void AddConsoleCommands(CLI::App& app, CommonOptions& options) {
  app.add_option("--console", options.console,
                 "Where the web console listens: PORT, ADDRESS:PORT on a loopback address, [::1]:PORT, or "
                 "\"off\" (default " + std::string(kDefaultConsoleSetting) + ")")
      ->envname(std::string(kConsoleSettingEnv));
  CLI::App* ctl = app.get_subcommand("ctl");
  auto* sub = ctl->add_subcommand(
      "console-url", "Print a link that opens the web console once (valid for two minutes)");
  sub->callback([&options] {
    // The code comes over the control socket, which serves only the service's own user and root:
    // nothing is sent to whatever listens on the console's port.
    std::string folder = ProgramFolderFrom(options);
    bool refused = false;
    auto answer = platform::SendControlRequest(folder + std::string(platform::kControlSocketName), "console-url",
                                               30000, &refused);
    nlohmann::json parsed =
        answer.ok() ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json();
    if (parsed.is_object() && parsed.value("ok", false) && parsed.contains("entry") && parsed["entry"].is_string()) {
      std::cout << parsed["entry"].get<std::string>() << "\n";
      options.exitCode = 0;
      return;
    }
    if (refused) {
      std::cerr << "The service in " << folder
                << " refused access: only its own account and the administrators (root) may ask it\n";
    } else if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      std::cerr << "No web console in " << folder << ": " << parsed["error"].get<std::string>() << "\n";
    } else {
      std::cerr << "No web console is running in " << folder
                << " (the service is not running, or its console is off)\n";
    }
    options.exitCode = 3;
  });
}

}  // namespace ombrel::cli
