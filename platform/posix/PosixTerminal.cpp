/*
 * Tells whether standard streams are terminals and reads answers from the user. ReadSecretLine
 * takes a line from standard input, with echo off if that is a terminal; AskTerminal talks to the
 * controlling terminal directly, so it works while standard input and output are redirected.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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
    // The user's Enter was not echoed, so the cursor is still on the prompt's line.
    std::fputc('\n', stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

bool AskTerminal(const std::string& question, std::string& answer,
                 const std::function<bool()>& stopped) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  (void)!::write(fd, question.data(), question.size());
  answer.clear();
  bool ended = false;  // a line end or the end of input
  bool gotAny = false;
  while (!ended) {
    if (stopped && stopped()) {
      ::close(fd);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    // Waking every 200 ms lets `stopped` end the wait though no key is pressed.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    gotAny = true;
    if (c == '\n') {
      ended = true;
    } else {
      answer.push_back(c);
    }
  }
  ::close(fd);
  // A bare Enter gives true with an empty answer; input that ends after "yes" gives true, and
  // input that ends before any character gives false.
  return ended || (gotAny && !answer.empty());
}

}  // namespace ombrel::platform
