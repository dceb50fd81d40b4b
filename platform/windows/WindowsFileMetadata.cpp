// File metadata on Windows: the attributes and the times (100 ns since 1601); no POSIX owners.
// Links are read and made as symbolic links where the system allows; a mode is made from the
// attributes (read-only takes the write bits away).
#include "platform/windows/WindowsText.h"

#include <algorithm>

#include "platform/FileMetadata.h"
#include "platform/FileSystem.h"

namespace ombrel::platform {

namespace {

// 100 ns intervals between 1601 and 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Joins the two 32-bit halves into one tick count, moves its zero from 1601 to 1970 and scales to
// nanoseconds. Ticks 116444736010000000 are 10000000 past the epoch and give 1000000000, one
// second. The high half is widened before the shift, since shifting a 32-bit value by 32 is
// undefined.
std::int64_t UnixNs(const FILETIME& t) {
  const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - kEpochDifference) * 100;
}

// The inverse of UnixNs, except that the division drops anything finer than 100 ns: 1999 ns
// becomes 19 ticks and reads back as 1900 ns.
FILETIME FileTime(std::int64_t ns) {
  const std::int64_t ticks = ns / 100 + kEpochDifference;
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

}  // namespace

StatusOr<FileMetadata> ReadMetadata(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(windows::WidePath(path).c_str(), GetFileExInfoStandard, &data))
    return windows::Win32Status("read the metadata of " + path);
  FileMetadata meta;
  meta.attributes = data.dwFileAttributes;
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Tested before the folder bit is used, because a junction carries both bits and would otherwise
  // be reported as a folder to descend into.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Links are not followed; this build stores them as nothing it could restore wrongly.
    meta.kind = FileMetadata::Kind::kOther;
  } else {
    meta.kind = folder ? FileMetadata::Kind::kFolder : FileMetadata::Kind::kRegular;
  }
  const bool readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Type bits plus 0755 or 0644. Read-only clears the three write bits, so a file goes from
  // 0100644 to 0100444 and a folder from 0040755 to 0040555.
  meta.mode = (folder ? 0040755u : 0100644u) & (readOnly ? ~0222u : ~0u);
  meta.modifiedNs = UnixNs(data.ftLastWriteTime);
  meta.accessedNs = UnixNs(data.ftLastAccessTime);
  meta.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return meta;
}

// Returns bare names, not paths, and does not descend into subfolders.
StatusOr<std::vector<std::string>> ListFolderNames(const std::string& folder) {
  WIN32_FIND_DATAW found;
  HANDLE handle = ::FindFirstFileW(windows::WidePath(folder + "/*").c_str(), &found);
  if (handle == INVALID_HANDLE_VALUE) return windows::Win32Status("list " + folder);
  std::vector<std::string> names;
  do {
    const std::string name = windows::Narrow(found.cFileName);
    // A caller that walks the tree would loop on these two entries.
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(handle, &found));
  ::FindClose(handle);
  // The search order depends on the file system; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool CanRestoreOwners() { return false; }

Status MakeSymlink(const std::string& target, const std::string& path) {
  std::string native = target;
  // The target is stored in the link as text, so its separators must already be the native ones.
  std::replace(native.begin(), native.end(), '/', '\\');
  if (!::CreateSymbolicLinkW(windows::WidePath(path).c_str(), windows::Widen(native).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    return windows::Win32Status("make the link " + path);
  return Status::Ok();
}

// Sets the times first, then the attributes; a failure with the times leaves the attributes
// untouched. The unnamed flag has no effect here, in line with CanRestoreOwners.
Status ApplyMetadata(const std::string& path, const FileMetadata& meta, bool) {
  const std::wstring wide = windows::WidePath(path);
  const bool folder = meta.kind == FileMetadata::Kind::kFolder;
  // Asks only for the right to change attributes. Backup semantics are required to open a folder,
  // and the reparse flag opens a link itself instead of its target.
  HANDLE handle = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0),
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windows::Win32Status("open " + path);
  const FILETIME access = FileTime(meta.accessedNs), write = FileTime(meta.modifiedNs);
  // The null creation time leaves that time unchanged.
  const BOOL timed = ::SetFileTime(handle, nullptr, &access, &write);
  ::CloseHandle(handle);
  if (!timed) return windows::Win32Status("set the times of " + path);
  // Archives from Linux carry a mode: no write bit for anyone is read-only here.
  DWORD attributes = meta.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  // A mode of 0 counts as no mode given. 0100444 has no bit of 0222 and turns read-only on;
  // 0100644 keeps 0200 and does not.
  if (meta.mode != 0 && (meta.mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  // With no bit to set, the call is skipped and the path keeps its present attributes.
  if (attributes != 0 && !::SetFileAttributesW(wide.c_str(), attributes))
    return windows::Win32Status("set the attributes of " + path);
  return Status::Ok();
}

namespace {

// Owns the handle of a file being restored. Write may be called repeatedly, then Close or
// CloseWithMetadata once; the destructor closes the handle if neither was called, but leaves the
// file in place.
class WindowsRestoredFile final : public RestoredFile {
 public:
  WindowsRestoredFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsRestoredFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  Status Write(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      // WriteFile takes a 32-bit count, so large buffers go out in pieces of at most 1 GiB: 2.5
      // GiB takes pieces of 1, 1 and 0.5.
      const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!::WriteFile(handle_, bytes, piece, &written, nullptr)) return windows::Win32Status("write " + path_);
      // Advances by what was really written, so a short write continues from where it stopped.
      bytes += written;
      size -= written;
    }
    return Status::Ok();
  }
  Status Close() override {
    HANDLE handle = handle_;
    // Cleared before the result is known, so the destructor cannot close the same handle again,
    // even after a failed close.
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) return windows::Win32Status("close " + path_);
    return Status::Ok();
  }
  // Closes first, so that no later write can move the restored times. Only a failed close is
  // reported; the metadata is best effort and its failure still returns Ok.
  Status CloseWithMetadata(const FileMetadata& meta, bool owners) override {
    if (Status closed = Close(); !closed.ok()) return closed;
    (void)ApplyMetadata(path_, meta, owners);
    return Status::Ok();
  }

 private:
  HANDLE handle_;
  std::string path_;
};

}  // namespace

// CREATE_NEW fails when the name exists, so an existing file is never overwritten. Sharing is 0,
// which keeps others from reading or writing the file until it is closed.
StatusOr<std::unique_ptr<RestoredFile>> CreateRestoredFile(const std::string& path) {
  HANDLE handle = ::CreateFileW(windows::WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return windows::Win32Status("create " + path);
  return std::unique_ptr<RestoredFile>(new WindowsRestoredFile(handle, path));
}

// Replaces an existing file at the new name. Without the flag that allows copying, a move to
// another volume fails.
Status RenameReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(windows::WidePath(from).c_str(), windows::WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return windows::Win32Status("rename " + from + " to " + to);
  return Status::Ok();
}

// Removes files only; a folder gives an error, as does a missing path.
Status RemoveFile(const std::string& path) {
  if (!::DeleteFileW(windows::WidePath(path).c_str())) return windows::Win32Status("remove " + path);
  return Status::Ok();
}

}  // namespace ombrel::platform
