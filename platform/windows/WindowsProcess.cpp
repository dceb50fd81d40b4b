// Starting other programs with CreateProcess, the command line built by the Windows rules.
#include <cwchar>
#include <cwctype>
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

namespace {

// The process's environment block with `variables` put in place of any of the same name (names
// compare without regard to case, as Windows does), ending in two NULs.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& variables) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [name, value] : variables) added.emplace_back(windows::Widen(name), windows::Widen(value));
  auto sameName = [](std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
    }
    return true;
  };
  std::wstring block;
  if (wchar_t* own = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      bool replaced = false;
      for (const auto& variable : added) replaced = replaced || sameName(text, variable.first);
      if (!replaced) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : added) block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

StatusOr<int> SpawnWithin(const std::vector<std::string>& args, const SpawnOptions& options) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  const std::string context = "start " + args[0];
  // The program and every process it starts run in a job object, so that the time-out ends the
  // whole tree, as does closing the job when this call returns.
  windows::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return windows::Win32Status(context + ": create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return windows::Win32Status(context + ": set up the job object");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  windows::Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) return windows::Win32Status(context + ": open NUL");
  // Output goes where ours goes (nowhere for a service); inheritable copies, since ours may not be.
  auto inheritableCopy = [](DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      return windows::Handle();
    }
    return windows::Handle(copy);
  };
  windows::Handle output = inheritableCopy(STD_OUTPUT_HANDLE);
  windows::Handle error = inheritableCopy(STD_ERROR_HANDLE);
  // Only these three are handed down, not every inheritable handle the service holds.
  std::vector<HANDLE> handed{input.get()};
  if (output.valid()) handed.push_back(output.get());
  if (error.valid()) handed.push_back(error.get());
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeBuffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return windows::Win32Status(context + ": prepare its attributes");
  }
  struct AttributeListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListEnd() { ::DeleteProcThreadAttributeList(list); }
  } attributeListEnd{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed.data(),
                                   handed.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return windows::Win32Status(context + ": prepare its attributes");
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  startup.lpAttributeList = attributes;
  std::wstring line = windows::Widen(JoinCommandLine(args));
  std::wstring environment = EnvironmentBlock(options.environment);
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &startup.StartupInfo, &process)) {
    return windows::Win32Status(context);
  }
  windows::Handle thread(process.hThread);
  windows::Handle handle(process.hProcess);
  if (!::AssignProcessToJobObject(job.get(), handle.get())) {
    Status failed = windows::Win32Status(context + ": put it in a job object");
    ::TerminateProcess(handle.get(), 1);
    return failed;
  }
  ::ResumeThread(thread.get());
  const auto ms = options.timeout.count() < 0 ? 0 : options.timeout.count();
  const DWORD waited = ::WaitForSingleObject(handle.get(), ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
  if (waited == WAIT_TIMEOUT) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(handle.get(), 5000);
    return Status::Error(args[0] + " did not end within " + std::to_string(options.timeout.count() / 1000) +
                         " s and was stopped");
  }
  if (waited != WAIT_OBJECT_0) return windows::Win32Status("wait for " + args[0]);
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

// Windows files take the folder's access list; there is no mode to narrow.
bool RestoresOwnerOnly() { return false; }

}  // namespace ombrel::platform
