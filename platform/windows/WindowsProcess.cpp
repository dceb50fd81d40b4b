// Starting other programs with CreateProcess, the command line built by the Windows rules.
#include <vector>

#include "platform/Process.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {

StatusOr<int> SpawnAndWait(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  std::wstring line = windows::Widen(JoinCommandLine(args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No application name: the program is looked up as the command line's first word is, in the
  // program's folder, the current folder, the system folders and PATH.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return windows::Win32Status("start " + args[0]);
  }
  windows::Handle thread(process.hThread);
  windows::Handle handle(process.hProcess);
  if (::WaitForSingleObject(handle.get(), INFINITE) != WAIT_OBJECT_0) {
    return windows::Win32Status("wait for " + args[0]);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle.get(), &code)) return windows::Win32Status("read the exit code of " + args[0]);
  return static_cast<int>(code);
}

std::string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return windows::Slashed(windows::Narrow(std::wstring_view(buffer.data(), n)));
    buffer.resize(buffer.size() * 2);
  }
}

bool ProgramExists(const std::string& name) {
  if (name.empty()) return false;
  const std::wstring wide = windows::Widen(name);
  wchar_t found[MAX_PATH];
  // SearchPath adds ".exe" to a name without an extension.
  const DWORD n = ::SearchPathW(nullptr, wide.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return false;
  const DWORD attributes = ::GetFileAttributesW(found);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace ombrel::platform
