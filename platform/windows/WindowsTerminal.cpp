// The console a command-line tool runs in.
#include <io.h>

#include <cstdio>
#include <iostream>

#include "platform/Terminal.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {

bool IsTerminal(StandardStream stream) {
  const DWORD which = stream == StandardStream::kInput    ? STD_INPUT_HANDLE
                      : stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                          : STD_ERROR_HANDLE;
  DWORD mode = 0;
  // A console handle has a console mode; files and pipes have none.
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

bool ReadSecretLine(std::string& line) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // Echo is switched off only if the input is a console. With piped input reading the mode fails,
  // the line is read all the same, and there is nothing to restore.
  const bool restore = ::GetConsoleMode(input, &saved) != 0 &&
                       ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  const bool ok = static_cast<bool>(std::getline(std::cin, line));
  if (restore) {
    ::SetConsoleMode(input, saved);
    // The user's Enter was not echoed either, so the line break is supplied here, on stderr to
    // keep it out of the tool's output.
    std::fputc('\n', stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ok;
}

// Opens the console by name rather than using the standard streams, so a question can be asked
// while those are redirected. False means no console, a stop request, or input that ended without
// an answer.
bool AskTerminal(const std::string& question, std::string& answer, const std::function<bool()>& stopped) {
  windows::Handle input(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  windows::Handle output(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!input.valid() || !output.valid()) return false;
  DWORD written = 0;
  ::WriteFile(output.get(), question.data(), static_cast<DWORD>(question.size()), &written, nullptr);
  answer.clear();
  bool gotAny = false;
  for (;;) {
    if (stopped && stopped()) return false;
    // The console's line input: wait for it a few times a second, so that `stopped` is seen.
    if (::WaitForSingleObject(input.get(), 200) != WAIT_OBJECT_0) continue;
    char c;
    DWORD got = 0;
    if (!::ReadFile(input.get(), &c, 1, &got, nullptr) || got == 0) break;
    gotAny = true;
    // Enter completes the answer even when nothing was typed: the result is then true with an
    // empty `answer`.
    if (c == '\n') return true;
    if (c != '\r') answer.push_back(c);
  }
  // Reached when a read fails or the input ends before a line break; text typed up to then still
  // counts as an answer.
  return gotAny && !answer.empty();
}

}  // namespace ombrel::platform
