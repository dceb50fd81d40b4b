/*
 * Creates, renames and deletes files by name within one folder. Open checks once that the path is
 * a directory and then keeps only the path, not a handle; the operations join the name to it
 * through Child and pass the result to Win32. The folder is therefore looked up anew on each call,
 * and one that was moved or replaced meanwhile is not followed. Failures come back as a status,
 * except that WriteNewFile answers false for a name already taken.
 */
#include <algorithm>

#include "platform/OpenFolder.h"
#include "platform/PathText.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {

namespace {

// Windows has no calls relative to an open folder: each goes by the whole path.
class WindowsOpenFolder : public OpenFolder {
 public:
  explicit WindowsOpenFolder(std::filesystem::path path) : path_(std::move(path)) {}

  StatusOr<bool> WriteNewFile(const std::string& name, const void* data, std::size_t size,
                              std::optional<std::int64_t> modified) override {
    const std::filesystem::path path = Child(name);
    // CREATE_NEW makes the check for an existing file and the creation one step. Share mode 0
    // keeps others from opening the file until it is complete.
    windows::Handle file(::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
      return windows::Win32Status("cannot create " + Utf8FromPath(path), error);
    }
    DWORD error = 0;
    for (std::size_t done = 0; done < size && error == 0;) {
      // WriteFile takes a 32-bit length, so 3 GiB go out as three writes of 1 GiB.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file.get(), static_cast<const char*>(data) + done, chunk, &written, nullptr)) {
        error = ::GetLastError();
      } else if (written == 0) {
        // Success with nothing written would otherwise repeat this loop forever.
        error = ERROR_DISK_FULL;
      }
      done += written;
    }
    // Set after the last write, since writing would change the time again.
    if (error == 0 && modified) {
      // 100 ns steps since 1601.
      const std::uint64_t ticks = static_cast<std::uint64_t>(*modified + 11644473600LL) * 10000000ULL;
      // FILETIME wants the low and high halves apart. For `*modified` of 0, the start of 1970,
      // ticks is 116444736000000000.
      FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
      if (!::SetFileTime(file.get(), nullptr, nullptr, &time)) error = ::GetLastError();
    }
    // Release keeps the destructor from closing the handle twice. An earlier error wins over one
    // from closing, and the file must be closed before the delete below, as it is not shared.
    if (!::CloseHandle(file.Release()) && error == 0) error = ::GetLastError();
    if (error != 0) {
      ::DeleteFileW(path.wstring().c_str());
      return windows::Win32Status("cannot write " + Utf8FromPath(path), error);
    }
    return true;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // Replaces an existing target, but does not move to another volume, as copying is not allowed
    // for.
    if (!::MoveFileExW((Child(from)).wstring().c_str(), (Child(to)).wstring().c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return windows::Win32Status("cannot rename " + Utf8FromPath(Child(from)) + " to " + to);
    }
    return Status::Ok();
  }

  Status Remove(const std::string& name) override {
    if (!::DeleteFileW((Child(name)).wstring().c_str())) return windows::Win32Status("cannot delete " + Utf8FromPath(Child(name)));
    return Status::Ok();
  }

 private:
  // The file `name` in the folder, joined as a text and converted whole (see platform/PathText.h).
  std::filesystem::path Child(const std::string& name) const {
    // Utf8FromPath gives forward slashes, so one check is enough: "C:/" stays and "C:/data" gains
    // a slash. Joining first lets PathFromUtf8 judge the full length: a folder of 240 characters
    // and a name of 20 make 261, over its limit of 247.
    std::string folder = Utf8FromPath(path_);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return PathFromUtf8(folder + name);
  }

  const std::filesystem::path path_;
};

}  // namespace

StatusOr<std::unique_ptr<OpenFolder>> OpenFolder::Open(const std::filesystem::path& path, bool) {
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return windows::Win32Status("cannot open the folder " + Utf8FromPath(path));
  // A plain file has attributes too, so existence alone is not enough.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Status::Error("cannot open the folder " + Utf8FromPath(path) + ": it is no folder");
  return std::unique_ptr<OpenFolder>(std::make_unique<WindowsOpenFolder>(path));
}

}  // namespace ombrel::platform
