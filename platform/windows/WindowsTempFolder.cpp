// The service's private temporary folder and the removal of folder trees on Windows.
#include "platform/windows/WindowsText.h"

#include <sddl.h>

#include <filesystem>
#include <system_error>

#include "platform/SecureRandom.h"
#include "platform/TempFolder.h"

namespace ombrel::platform {

// Tries up to 16 random names and returns the new folder's path with "/" separators and a trailing
// "/", so callers can append a file name directly.
StatusOr<std::string> MakePrivateTempFolder(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return windows::Win32Status("find the temporary folder");
  // Full control for the owner, the system and administrators only, not inherited from the
  // shared temporary folder.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
    return windows::Win32Status("describe a private folder");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::string folder;
  // This error stands only if all 16 attempts meet a name that exists; the other ways out of the
  // loop replace it.
  Status made = Status::Error("create a folder in " + windows::Narrow(base) + ": no free name");
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[6];
    if (Status random = SecureRandomBytes(bytes, sizeof bytes); !random.ok()) {
      made = random;
      break;
    }
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // The remainder picks one of the 36 characters: byte 37 gives index 1, "b". Six bytes make a
    // six-character suffix.
    for (unsigned char byte : bytes) suffix += kLetters[byte % 36];
    folder = windows::Narrow(base) + std::string(prefix) + suffix;
    if (::CreateDirectoryW(windows::WidePath(folder).c_str(), &attributes)) {
      made = Status::Ok();
      break;
    }
    // Only a name collision is worth another attempt. Creation fails on an existing folder, so
    // success means that the folder is new and carries the attributes above.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      made = windows::Win32Status("create " + folder);
      break;
    }
  }
  ::LocalFree(descriptor);
  if (!made.ok()) return made;
  return windows::Slashed(folder) + "/";
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist counts as removed. The error_code form reports file system errors
  // through `ec` instead of throwing.
  std::filesystem::remove_all(std::filesystem::u8path(path), ec);
  if (ec) return Status::Error("remove " + path + ": " + ec.message());
  return Status::Ok();
}

}  // namespace ombrel::platform
