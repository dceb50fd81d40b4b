// MivoSvr: the service, and the commands a user runs around it.
#include <clocale>
#include <filesystem>
#include <iostream>

#include "archive/ListPassword.h"
#include "platform/PathText.h"
#include "platform/Process.h"
#include "service/main/Commands.h"

namespace ombrel::cli {

std::string ProgramFolderFrom(const CommonOptions& options) {
  std::filesystem::path folder;
  if (!options.home.empty()) {
    folder = std::filesystem::absolute(platform::PathFromUtf8(options.home));
  } else {
    const std::string self = ombrel::platform::ExecutablePath();
    folder = !self.empty() ? platform::PathFromUtf8(self).parent_path() : std::filesystem::current_path();
  }
  std::string text = platform::Utf8FromPath(folder.lexically_normal());
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

}  // namespace ombrel::cli

int main(int argc, char** argv) {
  using namespace ombrel::cli;
  // Weekday and month names in archive names follow the machine's time locale ("C" without one).
  std::setlocale(LC_TIME, "");
  // The list password of every archive the jobs write; zar and the restore program read the same
  // variable, so a site that replaces it sets it for all three.
  if (!ombrel::SetListPasswordFromEnvironment()) {
    std::cerr << "MivoSvr: " << ombrel::ListPasswordSettingError() << "\n";
    return 2;
  }
  CLI::App app{"Ombrel Service: unattended backups"};
  app.fallthrough();
  app.footer("Environment: OMBREL_LIST_PASSWORD replaces the list password of the archives (32 upper-case\n"
             "hexadecimal characters; zar and the restore program need the same value).");
  CommonOptions options;
  app.add_option("--home", options.home, "The program folder (default: the folder of MivoSvr)")
      ->envname("OMBREL_HOME");
  AddServiceCommand(app, options);
  AddOperationsOptions(app, options);
  AddCtlCommand(app, options);
  AddConsoleCommands(app, options);
  AddEventsCommand(app, options);
  AddTaskCommands(app, options);
  AddRunCommand(app, options);
  argc = TakeServiceSwitches(argc, argv, app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return options.exitCode;
}
