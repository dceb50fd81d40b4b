/*
 * Turns a command line into its arguments and back, with the quoting rules Windows programs use.
 * Both directions treat the first argument, the program name, apart: quotes may enclose it, but
 * backslashes in it are ordinary characters. In later arguments backslashes are special only in a
 * run that ends at a quote, so the two functions must keep the same counting rule for arguments to
 * survive the round trip.
 */
#include "platform/Process.h"

namespace ombrel::platform {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return args;

  // The program name: no escapes.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  args.push_back(program);

  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    // Quotes can open and close in the middle of an argument, and blanks split only outside them.
    // An unclosed quote runs to the end of the line.
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // An odd run escapes the quote: three backslashes and a quote give one backslash and a
          // literal quote.
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the code below.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes a doubled quote stands for one, and the quoted stretch goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t n = 0; n < args.size(); ++n) {
    const std::string& arg = args[n];
    if (n > 0) line += ' ';
    // An empty argument needs quotes, or it would vanish between two blanks.
    const bool quote = arg.empty() || arg.find_first_of(" \t\"") != std::string::npos;
    if (n == 0) {
      // The program name knows no escapes.
      line += quote ? "\"" + arg + "\"" : arg;
      continue;
    }
    if (!quote) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote, backslashes are doubled.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace ombrel::platform
