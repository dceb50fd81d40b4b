// Locks across processes on Windows: a byte-range lock on a lock file, which the system lets go
// of when the holding process ends.
#include "platform/FileLock.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

class WindowsFileLock : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE file) : file_(file) {}

 private:
  windows::Handle file_;  // closing it lets go of the lock
};

}  // namespace

StatusOr<std::unique_ptr<FileLock>> TryLockFile(const std::string& path, std::string_view holder) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    const std::string folder = path.substr(0, slash);
    if (!::CreateDirectoryW(windows::WidePath(folder).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return windows::Win32Status("cannot create the folder " + folder);
    }
  }
  // Read access is enough to lock; write access, where granted, lets the holder be written in.
  HANDLE file = ::CreateFileW(windows::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  bool writable = file != INVALID_HANDLE_VALUE;
  if (!writable) {
    file = ::CreateFileW(windows::WidePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return windows::Win32Status("cannot open the lock file " + path);
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::unique_ptr<FileLock>();
    return windows::Win32Status("cannot lock " + path, error);
  }
  if (writable && !holder.empty()) {
    // The lock covers byte 0 only as a token; the holder's handle may write anywhere.
    LARGE_INTEGER start{};
    DWORD written = 0;
    if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) {
      (void)::WriteFile(file, holder.data(), static_cast<DWORD>(holder.size()), &written, nullptr);
    }
  }
  return std::unique_ptr<FileLock>(std::make_unique<WindowsFileLock>(file));
}

}  // namespace ombrel::platform
