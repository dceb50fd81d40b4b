// The commands of MivoSvr. Each Add*Command registers one subcommand (or a group) on the app;
// its callback runs the command and leaves the process's exit code in `options.exitCode`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace ombrel::cli {

struct CommonOptions {
  std::string home;  // the program folder; empty: the folder of the executable
  int exitCode = 0;
};

// The program folder from --home / OMBREL_HOME, or the executable's folder; ends in "/".
std::string ProgramFolderFrom(const CommonOptions& options);

}  // namespace ombrel::cli
