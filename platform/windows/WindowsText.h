// Helpers of the Windows backend only (never seen by the core): UTF-8 and UTF-16 conversion for
// the wide API, Win32 error texts, and handles that close themselves.
#pragma once

#include <windows.h>
// Names of ours that <windows.h> makes macros of; the backend calls the "W" functions by name.
#undef CreateFile
#undef DeleteFile
#undef FindResource
#undef WriteProfileString
#undef SetPort

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ombrel::platform::windows {

// The UTF-16 form of a UTF-8 text, and back.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The wide form of a UTF-8 path for the file calls ("\\?\" before a long absolute path; see
// platform/PathText.h).
std::wstring WidePath(std::string_view path);

// The path with "/" for "\\": the backend hands the core "/"-separated paths ("C:/Data/x.txt"),
// which every Win32 call takes as well.
std::string Slashed(std::string path);

// "<context>: <the system's message for error>".
Status Win32Status(std::string_view context, DWORD error = ::GetLastError());

// A HANDLE closed when it goes out of scope (INVALID_HANDLE_VALUE and null hold nothing).
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// Security attributes that give a new file or folder to the system and the administrators only,
// not inheriting its folder's access list (null when they cannot be made).
class PrivateSecurity {
 public:
  PrivateSecurity();
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* get();

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Gives the existing file `path` that access list (the service's secrets: the console's token,
// the task file, the state, the event log), replacing what it had or inherited.
Status ProtectFile(const std::string& path);

// Seconds and nanoseconds since 1970 of a FILETIME (100 ns since 1601, UTC).
std::int64_t FileTimeToUnixNanoseconds(const FILETIME& time);

}  // namespace ombrel::platform::windows
