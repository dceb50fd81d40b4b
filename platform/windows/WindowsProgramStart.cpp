// Programs the service starts for the user, and private files, on Windows.
#include "platform/ProgramStart.h"
#include "platform/Process.h"
#include "platform/SecureRandom.h"
#include "platform/windows/WindowsText.h"
// After <windows.h>, which it needs.
#include <aclapi.h>

namespace ombrel::platform {

// Starts programs apart from the service, and writes and checks files that are kept to the system
// and the administrators. StartProgram does not wait: success means that the process was created,
// not that it did its work. WritePrivateFile fills a temporary file under a private access list
// and moves it over the target, and IsPrivateFile reads such a list back from a file. The
// functions share no state.
Status StartProgram(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return Status::Error("no program to start");
  // CreateProcessW may write into the command line it is given, so this has to be a modifiable
  // string of our own.
  std::wstring line = windows::Widen(JoinCommandLine(args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
    return windows::Win32Status("start " + args[0]);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return Status::Ok();
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  unsigned char bytes[6];
  if (Status random = SecureRandomBytes(bytes, sizeof bytes); !random.ok()) return random;
  std::string temp = path + ".";
  // One hex digit from the low four bits of each byte: 0x3a gives "a", so six bytes make a
  // six-digit suffix.
  for (unsigned char byte : bytes) temp += "0123456789abcdef"[byte & 15];
  // The system's and the administrators' only from the start, whatever the folder allows.
  windows::PrivateSecurity security;
  // CREATE_NEW fails if the name is taken, so a file already there, with its own access list, is
  // not reused.
  windows::Handle file(::CreateFileW(windows::WidePath(temp).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return windows::Win32Status("create " + path);
  DWORD written = 0;
  if (!content.empty() && (!::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written,
                                        nullptr) ||
                           written != content.size())) {
    // Taken first, because closing and deleting can change the last error.
    Status status = windows::Win32Status("write " + temp);
    file.Reset();
    ::DeleteFileW(windows::WidePath(temp).c_str());
    return status;
  }
  // The handle shares nothing, so the move would fail while it is open.
  file.Reset();
  if (!::MoveFileExW(windows::WidePath(temp).c_str(), windows::WidePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Status status = windows::Win32Status("rename " + temp + " to " + path);
    ::DeleteFileW(windows::WidePath(temp).c_str());
    return status;
  }
  return Status::Ok();
}

// False also when the file is missing, is a folder or its access list can't be read.
bool IsPrivateFile(const std::string& path) {
  const std::wstring wide = windows::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // No access list lets everyone in; an inherited one is the folder's, which others may share.
  bool private_ = dacl != nullptr && ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                  (control & SE_DACL_PROTECTED) != 0;
  // Stops at the first entry that lets in anyone else. Denying entries only narrow access and are
  // passed over; a list without entries grants nothing and counts as private.
  for (DWORD i = 0; private_ && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      private_ = false;
      break;
    }
    const BYTE type = static_cast<ACE_HEADER*>(ace)->AceType;
    if (type == ACCESS_DENIED_ACE_TYPE) continue;
    if (type != ACCESS_ALLOWED_ACE_TYPE) {
      private_ = false;
      break;
    }
    // The SID lies inside the entry, and the entry inside the descriptor, which is therefore freed
    // only after the loop.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    private_ = ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
  }
  ::LocalFree(descriptor);
  return private_;
}

}  // namespace ombrel::platform
