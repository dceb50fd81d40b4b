// Starting other programs. Command lines are split into arguments by the Windows rules and the
// program is started directly (posix_spawn), never through a shell.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

// Splits a command line as the Windows C runtime does:
// - the program name runs to the first blank or tab, or, when it starts with a double quote, to
//   the next double quote (backslashes are plain characters there);
// - the other arguments are separated by blanks and tabs outside double quotes; 2n backslashes
//   before a double quote give n backslashes and the quote opens or closes a quoted part; 2n+1
//   backslashes before a double quote give n backslashes and a literal quote; backslashes before
//   anything else stand as they are; inside a quoted part two double quotes give one literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The command line that SplitCommandLine splits into `args` again: the program name in double
// quotes when it holds a blank or tab (it cannot hold a double quote), every other argument quoted
// when it is empty or holds a blank, tab or double quote, with its backslashes and quotes escaped.
std::string JoinCommandLine(const std::vector<std::string>& args);

// Starts `args[0]` (looked up in PATH when it holds no "/") with `args`, waits until it ends and
// gives its exit code (128 + the signal number when a signal ended it). An error when the program
// cannot be started.
StatusOr<int> SpawnAndWait(const std::vector<std::string>& args);

// How SpawnWithin runs a program.
struct SpawnOptions {
  // Variables set for the program in addition to (or in place of) the process's own.
  std::vector<std::pair<std::string, std::string>> environment;
  // How long the program may run; then it and every process of its group are killed.
  std::chrono::milliseconds timeout{60000};
};

// Starts `args[0]` as SpawnAndWait does, with standard input from /dev/null, the default signal
// mask and dispositions and a process group of its own, and waits for it at most
// `options.timeout`. Its exit code; an error when it cannot be started or ran too long.
StatusOr<int> SpawnWithin(const std::vector<std::string>& args, const SpawnOptions& options);

// The path of the running program.
std::string ExecutablePath();

// Whether `name` is an executable file in a folder of PATH (or, with a "/", at that path).
bool ProgramExists(const std::string& name);

// Whether what a restore creates from an archive that keeps no modes is to be its owner's alone
// (files 0600, folders 0700): when the process runs as root (POSIX), since such a restore must
// not make a user's private file readable by all. False on Windows, where new files take the
// folder's access list.
bool RestoresOwnerOnly();

}  // namespace ombrel::platform
