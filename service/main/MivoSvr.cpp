// MivoSvr: the service, and the commands a user runs around it.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <iostream>

#include "service/main/Commands.h"

namespace ombrel::cli {

std::string ProgramFolderFrom(const CommonOptions& options) {
  std::filesystem::path folder;
  if (!options.home.empty()) {
    folder = std::filesystem::absolute(options.home);
  } else {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    folder = n > 0 ? std::filesystem::path(std::string(self, n)).parent_path()
                   : std::filesystem::current_path();
  }
  std::string text = folder.lexically_normal().string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

}  // namespace ombrel::cli

int main(int argc, char** argv) {
  using namespace ombrel::cli;
  CLI::App app{"Ombrel Service: unattended backups"};
  app.fallthrough();
  CommonOptions options;
  app.add_option("--home", options.home, "The program folder (default: the folder of MivoSvr)")
      ->envname("OMBREL_HOME");
  AddServiceCommand(app, options);
  AddCtlCommand(app, options);
  AddConsoleCommands(app, options);
  AddEventsCommand(app, options);
  AddTaskCommands(app, options);
  AddRunCommand(app, options);
  argc = TakeServiceSwitches(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return options.exitCode;
}
