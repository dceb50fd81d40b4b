// Files, folders and their attributes on Windows: the real archive, hidden and system attributes,
// MS-DOS times from the local file time, and paths handed to the core with "/" separators.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/SecureRandom.h"
#include "platform/TempFolder.h"
#include "platform/windows/WindowsText.h"

namespace ombrel::platform {
namespace {

using windows::Handle;
using windows::WidePath;
using windows::Widen;
using windows::Win32Status;

std::int32_t DosTimeOf(const FILETIME& utc) {
  FILETIME local;
  WORD date = 0, time = 0;
  if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToDosDateTime(&local, &date, &time)) {
    return kNoDosTime;
  }
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(date) << 16) | time);
}

std::uint32_t AttributesOf(DWORD attributes) {
  return static_cast<std::uint32_t>(attributes) &
         (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
}

FileInfo InfoFrom(DWORD attributes, const FILETIME& written, std::uint64_t size, bool isLink) {
  FileInfo info;
  info.isSymlink = isLink;
  info.isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.isRegular = !info.isFolder && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info.size = info.isRegular ? size : 0;
  info.modifiedNanoseconds = windows::FileTimeToUnixNanoseconds(written);
  info.modifiedUnixSeconds = info.modifiedNanoseconds / 1000000000;
  info.dosTime = DosTimeOf(written);
  info.attributes = AttributesOf(attributes);
  return info;
}

// A reparse point that names another place: a symbolic link, a junction (a mount point), and
// the other "name surrogates" (a WSL link, say). A backup never follows one below a source folder.
// Other reparse points (deduplicated or cloud files) are files of their own, read as files.
bool IsLink(DWORD attributes, DWORD reparseTag) {
  constexpr DWORD kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparseTag & kNameSurrogate) != 0;
}

// The attributes and reparse tag of an open file or folder (the tag 0 when it is none).
bool AttributeTagOf(HANDLE file, DWORD& attributes, DWORD& reparseTag) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  attributes = tag.FileAttributes;
  reparseTag = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? tag.ReparseTag : 0;
  return true;
}

// FILE_ID_INFO and its class (Windows 8 and later; the headers give them only to programs that
// need Windows 8, and this one runs on Windows 7 too).
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  BYTE identifier[16];
};
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

StatusOr<FileInfo> InfoOfHandle(HANDLE file, const std::string& path, bool isLink) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(file, &data)) return Win32Status("cannot read the state of " + NativePath(path));
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  FileInfo info = InfoFrom(data.dwFileAttributes, data.ftLastWriteTime, size, isLink);
  // Which file it is: the volume and the file ID (128 bits on ReFS, folded; on NTFS the upper
  // half is 0 and the ID is the 64-bit file index). Windows 7 knows only the 64-bit index.
  FileIdInformation id{};
  if (::GetFileInformationByHandleEx(file, kFileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, id.identifier, 8);
    std::memcpy(&high, id.identifier + 8, 8);
    info.device = id.volumeSerialNumber;
    info.inode = low ^ (high * 0x9E3779B97F4A7C15ull);
  } else {
    info.device = data.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  }
  // The change time moves with every write and every change of the file's attributes or names.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    const FILETIME changed{static_cast<DWORD>(basic.ChangeTime.QuadPart),
                           static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32)};
    info.changedNanoseconds = windows::FileTimeToUnixNanoseconds(changed);
  }
  return info;
}

class WindowsReadableFile : public ReadableFile {
 public:
  WindowsReadableFile(std::string path, HANDLE file) : path_(std::move(path)), file_(file) {}

  StatusOr<std::size_t> Read(void* buffer, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file_.get(), static_cast<char*>(buffer) + done, chunk, &got, nullptr)) {
        return Win32Status("cannot read " + NativePath(path_));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  StatusOr<FileInfo> Info() override { return InfoOfHandle(file_.get(), path_, false); }

 private:
  std::string path_;
  Handle file_;
};

class WindowsWritableFile : public WritableFile {
 public:
  WindowsWritableFile(std::string path, HANDLE file, std::uint64_t position)
      : path_(std::move(path)), file_(file), position_(position) {}
  ~WindowsWritableFile() override { (void)Close(); }

  Status Write(const void* data, std::size_t count) override {
    if (!file_.valid()) return Status::Error("cannot write " + NativePath(path_) + ": the file is closed");
    std::size_t done = 0;
    while (done < count) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), static_cast<const char*>(data) + done, chunk, &written, nullptr)) {
        return Win32Status("cannot write " + NativePath(path_));
      }
      if (written == 0) return Status::Error("cannot write " + NativePath(path_) + ": nothing was written");
      done += written;
      position_ += written;
    }
    return Status::Ok();
  }

  std::uint64_t Position() const override { return position_; }

  Status Sync() override {
    if (!file_.valid()) return Status::Error("cannot flush " + NativePath(path_) + ": the file is closed");
    if (!::FlushFileBuffers(file_.get())) return Win32Status("cannot flush " + NativePath(path_) + " to the disk");
    return Status::Ok();
  }

  Status Close() override {
    if (file_.valid() && !::CloseHandle(file_.Release())) closeStatus_ = Win32Status("cannot close " + NativePath(path_));
    return closeStatus_;
  }

 private:
  std::string path_;
  Handle file_;
  std::uint64_t position_;
  Status closeStatus_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WindowsFileSystem : public FileSystem {
 public:
  explicit WindowsFileSystem(std::string tempFolder)
      : tempFolder_(std::move(tempFolder)), ownsTempFolder_(tempFolder_.empty()) {}
  ~WindowsFileSystem() override {
    if (ownsTempFolder_ && !tempFolder_.empty()) ::RemoveDirectoryW(WidePath(tempFolder_).c_str());
  }

  StatusOr<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Win32Status("cannot open " + NativePath(path));
    return std::unique_ptr<ReadableFile>(std::make_unique<WindowsReadableFile>(path, file));
  }

  std::unique_ptr<SourceOpener> NewSourceOpener() override;

  // Each file is opened without following a link at its name, checked to be the file archived
  // (volume, file ID, size, times) and its archive attribute cleared through that handle.
  StatusOr<std::size_t> ClearArchiveBits(const std::vector<ArchivedFile>& files) override {
    std::size_t cleared = 0;
    for (const ArchivedFile& file : files) {
      Handle handle(::CreateFileW(WidePath(file.path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!handle.valid()) continue;
      auto info = InfoOfHandle(handle.get(), file.path, false);
      if (!info.ok() || !info->isRegular || info->size != file.size ||
          info->modifiedNanoseconds != file.modifiedNanoseconds ||
          info->changedNanoseconds != file.changedNanoseconds || info->device != file.device ||
          info->inode != file.inode) {
        continue;  // changed or replaced after it was read: it keeps its mark
      }
      FILE_BASIC_INFO basic{};
      if (!::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic)) {
        return Win32Status("cannot read the attributes of " + NativePath(file.path));
      }
      if ((basic.FileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0) {
        // Times left at 0 stay as they are.
        FILE_BASIC_INFO change{};
        change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE);
        if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(handle.get(), FileBasicInfo, &change, sizeof change)) {
          return Win32Status("cannot change the attributes of " + NativePath(file.path));
        }
      }
      ++cleared;
    }
    return cleared;
  }

  StatusOr<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) override {
    if (IsLinkPath(path)) return Status::Error("cannot create " + NativePath(path) + ": it is a symbolic link");
    HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Win32Status("cannot create " + NativePath(path));
    return std::unique_ptr<WritableFile>(std::make_unique<WindowsWritableFile>(path, file, 0));
  }

  StatusOr<std::unique_ptr<WritableFile>> CreateNewFile(const std::string& path) override {
    HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Win32Status("cannot create " + NativePath(path));
    return std::unique_ptr<WritableFile>(std::make_unique<WindowsWritableFile>(path, file, 0));
  }

  StatusOr<std::unique_ptr<WritableFile>> OpenForAppend(const std::string& path) override {
    HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Win32Status("cannot open " + NativePath(path));
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END)) {
      Status status = Win32Status("cannot seek in " + NativePath(path));
      ::CloseHandle(file);
      return status;
    }
    return std::unique_ptr<WritableFile>(
        std::make_unique<WindowsWritableFile>(path, file, static_cast<std::uint64_t>(end.QuadPart)));
  }

  using FileSystem::ListFolder;
  using FileSystem::Stat;

  // The archive bit is the file's own attribute, so looking it up costs nothing extra.
  StatusOr<FileInfo> Stat(const std::string& path, ArchiveBit) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) {
      return Win32Status("cannot find " + NativePath(path));
    }
    const bool isLink = IsLinkPath(path);
    if (!isLink) {
      const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      return InfoFrom(data.dwFileAttributes, data.ftLastWriteTime, size, false);
    }
    // A link: the state of what it names, or a dangling link.
    Handle file(::CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
      FileInfo dangling;
      dangling.isSymlink = true;
      return dangling;
    }
    return InfoOfHandle(file.get(), path, true);
  }

  StatusOr<std::uint32_t> GetAttributes(const std::string& path) override {
    const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Win32Status("cannot find " + NativePath(path));
    return AttributesOf(attributes);
  }

  Status SetAttributes(const std::string& path, std::uint32_t attributes) override {
    const std::wstring wide = WidePath(path);
    const DWORD current = ::GetFileAttributesW(wide.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) return Win32Status("cannot find " + NativePath(path));
    constexpr DWORD kChangeable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
    DWORD wanted = (current & ~kChangeable) | (static_cast<DWORD>(attributes) & kChangeable);
    wanted &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;
    if (wanted == (current & ~FILE_ATTRIBUTE_DIRECTORY)) return Status::Ok();
    if (!::SetFileAttributesW(wide.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
      return Win32Status("cannot change the attributes of " + NativePath(path));
    }
    return Status::Ok();
  }

  StatusOr<std::vector<DirEntry>> ListFolder(const std::string& folder, ArchiveBit) override {
    const std::string prefix = (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
                                   ? folder
                                   : folder + "/";
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(WidePath(prefix + "*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty drive root
      return Win32Status("cannot search " + NativePath(folder));
    }
    std::vector<DirEntry> entries;
    do {
      const std::string name = windows::Narrow(data.cFileName);
      if (name == "." || name == "..") continue;
      DirEntry entry;
      if (IsLink(data.dwFileAttributes, data.dwReserved0)) {
        auto info = Stat(prefix + name, ArchiveBit::kSkip);
        if (info.ok()) static_cast<FileInfo&>(entry) = *info;
        entry.isSymlink = true;
      } else {
        const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        static_cast<FileInfo&>(entry) = InfoFrom(data.dwFileAttributes, data.ftLastWriteTime, size, false);
      }
      entry.name = name;
      entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &data));
    ::FindClose(search);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Status DeleteFile(const std::string& path) override {
    if (!::DeleteFileW(WidePath(path).c_str())) return Win32Status("cannot delete " + NativePath(path));
    return Status::Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Win32Status("cannot rename " + NativePath(from) + " to " + NativePath(to));
    }
    return Status::Ok();
  }

  Status RemoveFolder(const std::string& path) override {
    if (!::RemoveDirectoryW(WidePath(path).c_str())) return Win32Status("cannot remove " + NativePath(path));
    return Status::Ok();
  }

  StatusOr<std::string> TempFolder() override {
    std::lock_guard lock(tempMutex_);
    if (tempFolder_.empty()) {
      auto made = MakePrivateTempFolder("ombrel-");
      if (!made.ok()) return made.status();
      tempFolder_ = made->substr(0, made->size() - 1);
    }
    return tempFolder_;
  }

  StatusOr<std::string> CreateTempFile(std::string_view prefix) override {
    return CreateTempEntry(prefix, [](const std::string& path) {
      HANDLE file = ::CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return false;
      ::CloseHandle(file);
      return true;
    });
  }

  StatusOr<std::string> CreateTempFolder(std::string_view prefix) override {
    return CreateTempEntry(prefix, [](const std::string& path) {
      return ::CreateDirectoryW(WidePath(path).c_str(), nullptr) != 0;
    });
  }

  std::string CurrentFolder() override {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(size, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(size, buffer.data());
    if (n == 0 || n >= size) return "C:/";
    return windows::Slashed(windows::Narrow(std::wstring_view(buffer.data(), n)));
  }

 private:
  static bool IsLinkPath(const std::string& path) {
    WIN32_FIND_DATAW data{};
    const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    HANDLE search = ::FindFirstFileW(WidePath(path).c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    return IsLink(data.dwFileAttributes, data.dwReserved0);
  }

  // A new entry "<prefix><random>" in TempFolder(), made by `make` (false when the name is taken).
  template <typename Make>
  StatusOr<std::string> CreateTempEntry(std::string_view prefix, Make make) {
    auto folder = TempFolder();
    if (!folder.ok()) return folder.status();
    for (int attempt = 0; attempt < 64; ++attempt) {
      unsigned char bytes[6];
      if (Status random = SecureRandomBytes(bytes, sizeof bytes); !random.ok()) return random;
      static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
      std::string path = *folder + "/" + std::string(prefix);
      for (unsigned char byte : bytes) path += kLetters[byte % 36];
      if (make(path)) return path;
      if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return Win32Status("cannot create a temporary entry in " + NativePath(*folder));
      }
    }
    return Status::Error("cannot create a temporary entry in " + NativePath(*folder) + ": no free name");
  }

  std::mutex tempMutex_;
  std::string tempFolder_;
  bool ownsTempFolder_;
};

// Opens the files of a backup without following a link below their source folder. Windows opens
// by whole path only, so each folder below the source folder (which the user named and may be a
// link) is opened in turn without following a link, refused when it is a link or junction, and
// held open without letting others rename or delete it, so that it cannot be swapped for a link
// before the file is opened; the file is opened without following a link at its own name. The
// folders of the last path stay open, as the files of one folder follow each other.
class WindowsSourceOpener final : public SourceOpener {
 public:
  StatusOr<std::unique_ptr<ReadableFile>> Open(const std::string& path, std::size_t rootLength) override {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
      return Status::Error("cannot open " + NativePath(path) + ": not a file's path");
    }
    const std::string folder = path.substr(0, slash);
    // The source folder ends at a "/" at or before rootLength; its own parts are not checked.
    std::size_t root = std::min(rootLength, folder.size());
    while (root > 0 && root < folder.size() && folder[root] != '/') --root;
    if (root == 0) root = folder.size();
    // Keep the open folders that lie on this path.
    std::size_t keep = 0;
    while (keep < chain_.size()) {
      const std::string& open = chain_[keep].path;
      if (open.size() <= root || folder.size() < open.size() || folder.compare(0, open.size(), open) != 0 ||
          (folder.size() > open.size() && folder[open.size()] != '/')) {
        break;
      }
      ++keep;
    }
    chain_.resize(keep);
    // Each folder below the source folder, one at a time, never through a link.
    for (std::size_t end = chain_.empty() ? root : chain_.back().path.size(); end < folder.size();) {
      end = std::min(folder.find('/', end + 1), folder.size());
      const std::string next = folder.substr(0, end);
      Handle handle(::CreateFileW(WidePath(next).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
      if (!handle.valid()) return Win32Status("cannot open the folder " + NativePath(next));
      DWORD attributes = 0, reparseTag = 0;
      if (!AttributeTagOf(handle.get(), attributes, reparseTag)) {
        return Win32Status("cannot read the state of " + NativePath(next));
      }
      if (IsLink(attributes, reparseTag)) {
        return Status::Error("cannot open " + NativePath(path) + ": the folder " + NativePath(next) +
                             " is a symbolic link or junction");
      }
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Status::Error("cannot open " + NativePath(path) + ": " + NativePath(next) + " is no folder");
      }
      chain_.push_back({next, std::make_unique<Handle>(handle.Release())});
    }
    HANDLE opened = ::CreateFileW(WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return Win32Status("cannot open " + NativePath(path));
    Handle file(opened);
    DWORD attributes = 0, reparseTag = 0;
    if (AttributeTagOf(file.get(), attributes, reparseTag) && IsLink(attributes, reparseTag)) {
      return Status::Error("cannot open " + NativePath(path) + ": it is a symbolic link or junction");
    }
    return std::unique_ptr<ReadableFile>(std::make_unique<WindowsReadableFile>(path, file.Release()));
  }

 private:
  struct Level {
    std::string path;  // a folder below the source folder, without a trailing "/"
    std::unique_ptr<Handle> handle;
  };
  std::vector<Level> chain_;  // the folders below the source folder on the last path, in order
};

std::unique_ptr<SourceOpener> WindowsFileSystem::NewSourceOpener() {
  return std::make_unique<WindowsSourceOpener>();
}

}  // namespace

const PathStyle kNativePathStyle = PathStyle::kWindows;

std::string UpperCaseFileName(std::string_view text) {
  // The invariant upper case is how NTFS and FAT compare names, whatever the user's language.
  std::wstring wide = windows::Widen(text);
  if (wide.empty()) return std::string(text);
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(text);
  std::wstring upper(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), upper.data(), size,
                  nullptr, nullptr, 0);
  return windows::Narrow(upper);
}

StatusOr<std::unique_ptr<FileSystem>> NewFileSystem(const FileSystemOptions& options) {
  // The files carry the archive attribute themselves: no archive-state store.
  return std::unique_ptr<FileSystem>(std::make_unique<WindowsFileSystem>(options.tempFolder));
}

}  // namespace ombrel::platform
