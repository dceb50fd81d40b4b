#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/Terminal.h"

namespace ombrel::platform {

bool IsTerminal(StandardStream stream) {
  int fd = stream == StandardStream::kInput ? STDIN_FILENO
           : stream == StandardStream::kOutput ? STDOUT_FILENO
                                                : STDERR_FILENO;
  return isatty(fd) == 1;
}

bool ReadSecretLine(std::string& line) {
  termios saved{};
  bool restore = false;
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

bool AskTerminal(const std::string& question, std::string& answer) {
  std::FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  std::fputs(question.c_str(), tty);
  std::fflush(tty);
  answer.clear();
  int c;
  while ((c = std::fgetc(tty)) != EOF && c != '\n') answer.push_back(static_cast<char>(c));
  bool ok = c != EOF || !answer.empty();
  std::fclose(tty);
  return ok;
}

}  // namespace ombrel::platform
