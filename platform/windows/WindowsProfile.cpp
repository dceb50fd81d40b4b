// Profile files on Windows: reading the whole file, and its locked, atomic replacement (a byte-
// range lock on the lock file, a flushed temporary file moved over the file).
#include <chrono>
#include <thread>

#include "platform/ProfileFiles.h"
#include "platform/SecureRandom.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

using windows::Handle;
using windows::WidePath;
using windows::Widen;
using windows::Win32Status;

constexpr std::chrono::milliseconds kReadLockWait{2000};
constexpr std::chrono::milliseconds kWriteLockWait{60000};

bool ReadAll(HANDLE file, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) return true;
    out.append(buffer, got);
  }
}

// Takes the lock of the file at `path` on its lock file, shared or exclusive; the lock file is
// made when `create` is set, else a missing one means no lock (an empty handle).
StatusOr<HANDLE> LockProfile(const std::string& path, bool exclusive, bool create) {
  const std::string lockPath = ProfileLockPath(path);
  HANDLE file = ::CreateFileW(WidePath(lockPath).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (!create) return HANDLE{nullptr};
    return Win32Status("open the lock file " + lockPath);
  }
  Handle guard(file);
  const auto limit = exclusive ? kWriteLockWait : kReadLockWait;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file, (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return guard.Release();
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return Win32Status("lock " + lockPath, error);
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!exclusive) return HANDLE{nullptr};
      return Status::Error("the task file is locked by another program (" + lockPath + ") for more than " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ProfileLockPath(const std::string& path) { return path + ".lock"; }

std::optional<std::string> ReadProfileText(const std::string& path) {
  StatusOr<HANDLE> locked = LockProfile(path, /*exclusive=*/false, /*create=*/false);
  Handle lock(locked.ok() ? *locked : nullptr);
  Handle file(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text;
  if (!file.valid() || !ReadAll(file.get(), text)) return std::nullopt;
  return text;
}

Status UpdateProfileText(const std::string& path,
                         const std::function<StatusOr<std::string>(const std::string& text)>& edit,
                         const std::function<bool(const std::string& text)>& /*isPrivate*/) {
  StatusOr<HANDLE> locked = LockProfile(path, /*exclusive=*/true, /*create=*/true);
  if (!locked.ok()) return locked.status();
  Handle lock(*locked);  // closing it lets go of the lock, after the move

  std::string text;
  {
    Handle file(::CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      if (!ReadAll(file.get(), text)) return Win32Status("read " + path);
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return Win32Status("open " + path);
    }
  }
  StatusOr<std::string> edited = edit(text);
  if (!edited.ok()) return edited.status();

  unsigned char bytes[6];
  if (Status random = SecureRandomBytes(bytes, sizeof bytes); !random.ok()) return random;
  std::string temp = path + ".";
  for (unsigned char byte : bytes) temp += "0123456789abcdef"[byte & 15];
  // Profiles hold the tasks (passwords, commands the service runs): the system's and the
  // administrators' only.
  windows::PrivateSecurity security;
  Handle file(::CreateFileW(WidePath(temp).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.valid()) return Win32Status("create temporary file " + temp);
  auto fail = [&](const std::string& what) {
    Status status = Win32Status(what);
    file.Reset();
    ::DeleteFileW(WidePath(temp).c_str());
    return status;
  };
  DWORD written = 0;
  if (!edited->empty() &&
      (!::WriteFile(file.get(), edited->data(), static_cast<DWORD>(edited->size()), &written, nullptr) ||
       written != edited->size())) {
    return fail("write " + temp);
  }
  if (!::FlushFileBuffers(file.get())) return fail("flush " + temp);
  file.Reset();
  // ReplaceFile keeps the old file's attributes and access list; a new file is simply moved in
  // place. Either way the file ends with the private access list.
  if (!::ReplaceFileW(WidePath(path).c_str(), WidePath(temp).c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr)) {
    if (!::MoveFileExW(WidePath(temp).c_str(), WidePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Status status = Win32Status("rename " + temp + " to " + path);
      ::DeleteFileW(WidePath(temp).c_str());
      return status;
    }
  }
  return windows::ProtectFile(path);
}

}  // namespace ombrel::platform
