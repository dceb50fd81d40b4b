// The access list of the service's secrets: the console's token, the task file, the state and the
// event log are readable and writable by the system (the service's account) and the
// administrators only, whatever the folder they are in lets others do.
#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/WindowsText.h"

namespace ombrel::platform::windows {
namespace {

// Full control for LocalSystem and the administrators; "P": not inherited from the folder.
constexpr wchar_t kPrivateSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace

PrivateSecurity::PrivateSecurity() {
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSddl, SDDL_REVISION_1, &descriptor_, nullptr)) {
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, descriptor_, FALSE};
  }
}

PrivateSecurity::~PrivateSecurity() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

SECURITY_ATTRIBUTES* PrivateSecurity::get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

Status ProtectFile(const std::string& path) {
  PrivateSecurity security;
  if (security.get() == nullptr) return Win32Status("describe the access of " + path);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(security.get()->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    return Win32Status("describe the access of " + path);
  }
  std::wstring wide = WidePath(path);
  const DWORD error = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) return Win32Status("limit the access of " + path, error);
  return Status::Ok();
}

}  // namespace ombrel::platform::windows
