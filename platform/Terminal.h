// The terminal a command-line tool runs on: whether a standard stream is one, and switching the
// echo of typed characters off while a secret is read.
//
// Thread-safety: for the main thread of a tool.
#pragma once

#include <functional>
#include <string>

namespace ombrel::platform {

enum class StandardStream { kInput, kOutput, kError };

bool IsTerminal(StandardStream stream);

// Reads one line from standard input without its line end; with echo off when the input is a
// terminal. False at end of input with nothing read.
bool ReadSecretLine(std::string& line);

// Asks a question on the controlling terminal and reads the answer line from it (so that it works
// while standard input carries other data). False when there is no terminal, or when `stopped`
// (tested a few times a second while waiting) turns true before the answer is complete.
bool AskTerminal(const std::string& question, std::string& answer,
                 const std::function<bool()>& stopped = {});

}  // namespace ombrel::platform
