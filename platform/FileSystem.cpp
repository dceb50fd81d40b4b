#include "platform/FileSystem.h"

#include <algorithm>
#include <cctype>

namespace ombrel::platform {

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool FileSystem::FileExists(const std::string& path) {
  auto info = Stat(path);
  return info.ok() && info->isRegular;
}

bool FileSystem::FolderExists(const std::string& path) {
  auto info = Stat(path);
  return info.ok() && info->isFolder;
}

namespace {

class PathSourceOpener final : public SourceOpener {
 public:
  explicit PathSourceOpener(FileSystem& fs) : fs_(fs) {}
  StatusOr<std::unique_ptr<ReadableFile>> Open(const std::string& path, std::size_t) override {
    return fs_.OpenForRead(path);
  }

 private:
  FileSystem& fs_;
};

}  // namespace

std::unique_ptr<SourceOpener> FileSystem::NewSourceOpener() {
  return std::make_unique<PathSourceOpener>(*this);
}

StatusOr<std::size_t> FileSystem::ClearArchiveBits(const std::vector<ArchivedFile>& files) {
  std::size_t cleared = 0;
  for (const ArchivedFile& file : files) {
    auto info = Stat(file.path, ArchiveBit::kSkip);
    if (!info.ok() || !info->isRegular || info->size != file.size ||
        info->modifiedNanoseconds != file.modifiedNanoseconds ||
        info->changedNanoseconds != file.changedNanoseconds || info->device != file.device ||
        info->inode != file.inode) {
      continue;
    }
    Status status = SetAttributes(file.path, info->attributes & ~kAttrArchive);
    if (!status.ok()) return status;
    ++cleared;
  }
  return cleared;
}

std::vector<DirEntry> FileSystem::FindFiles(const std::string& folder, std::string_view mask,
                                            ArchiveBit archiveBit) {
  std::vector<DirEntry> found;
  // A mask without wildcards that names an existing entry exactly is looked up directly: a job
  // hands the writer one specification per file, and listing the folder for each of them would
  // make collection quadratic in the folder's size.
  if (!mask.empty() && mask != "." && mask != ".." &&
      mask.find_first_of("*?/") == std::string_view::npos) {
    const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") +
                             std::string(mask);
    auto info = Stat(path, archiveBit);
    if (info.ok()) {
      DirEntry entry;
      static_cast<FileInfo&>(entry) = *info;
      entry.name = std::string(mask);
      found.push_back(std::move(entry));
      return found;
    }
  }
  auto entries = ListFolder(folder, archiveBit);
  if (!entries.ok()) return found;
  for (DirEntry& entry : *entries) {
    if (MatchesMask(entry.name, mask)) found.push_back(std::move(entry));
  }
  return found;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (mask == "*.*" || mask == "*") return true;
  // Greedy matching with backtracking to the last "*".
  std::size_t n = 0, m = 0;
  std::size_t starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Fold(mask[m]) == Fold(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits a "/"-separated Windows path into its root ("C:", "//server/share", or "" when it has
// none) and the rest; `rooted` tells whether the rest starts at the root ("C:/x", "/x") or is
// relative to a current folder ("x", "C:x").
struct WindowsRoot {
  std::string root;
  std::string rest;
  bool rooted = false;
};

WindowsRoot SplitWindowsRoot(const std::string& path) {
  WindowsRoot split;
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // "//server/share/rest": the share is the root.
    std::size_t server = path.find('/', 2);
    std::size_t share = server == std::string::npos ? std::string::npos : path.find('/', server + 1);
    split.root = path.substr(0, share);
    split.rest = share == std::string::npos ? "" : path.substr(share);
    split.rooted = true;
  } else if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) {
    split.root = path.substr(0, 2);
    split.rest = path.substr(2);
    split.rooted = !split.rest.empty() && split.rest.front() == '/';
  } else {
    split.rest = path;
    split.rooted = !path.empty() && path.front() == '/';
  }
  return split;
}

// The root and the resolved components of `joined`, written back with "/".
std::string Normalise(const std::string& root, const std::string& joined) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::string result = root;
  for (const std::string& part : parts) result += "/" + part;
  if (parts.empty()) result += "/";
  if (joined.size() > 1 && joined.back() == '/' && !parts.empty()) result += "/";
  return result;
}

}  // namespace

bool IsAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path.front() == '/';
  std::string slashed(path);
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  return SplitWindowsRoot(slashed).rooted;
}

std::string MakeAbsolutePath(std::string_view path, std::string_view currentFolder, PathStyle style) {
  if (style == PathStyle::kPosix) {
    if (!path.empty() && path.front() == '/') return Normalise("", std::string(path));
    return Normalise("", std::string(currentFolder) + "/" + std::string(path));
  }
  std::string slashed(path);
  std::string current(currentFolder);
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  for (char& c : current) c = c == '\\' ? '/' : c;
  const WindowsRoot own = SplitWindowsRoot(slashed);
  const WindowsRoot base = SplitWindowsRoot(current);
  auto sameDrive = [](const std::string& a, const std::string& b) {
    return a.size() == 2 && b.size() == 2 && (a[0] | 0x20) == (b[0] | 0x20);
  };
  if (own.rooted && !own.root.empty()) return Normalise(own.root, own.rest);
  // "/x": from the root of the current folder's drive or share.
  if (own.rooted) return Normalise(base.root, own.rest);
  // "C:x": relative to the current folder when that is on drive C, else to the drive's root.
  if (!own.root.empty() && !sameDrive(own.root, base.root)) return Normalise(own.root, "/" + own.rest);
  return Normalise(base.root, base.rest + "/" + own.rest);
}

namespace {

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The key of one ASCII character of a Windows name.
char WindowsKey(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c == '\\' ? '/' : c;
}

}  // namespace

std::string FileNameKey(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return std::string(path);
  // Most names are ASCII: those need no trip through the system's case tables.
  std::string key = IsAscii(path) ? std::string(path) : UpperCaseFileName(path);
  for (char& c : key) c = WindowsKey(c);
  return key;
}

bool SameFileName(std::string_view a, std::string_view b, PathStyle style) {
  if (style == PathStyle::kPosix) return a == b;
  if (IsAscii(a) && IsAscii(b)) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return WindowsKey(x) == WindowsKey(y); });
  }
  return FileNameKey(a, style) == FileNameKey(b, style);
}

std::string NativePath(std::string_view path, PathStyle style) {
  std::string shown(path);
  if (style == PathStyle::kWindows) {
    for (char& c : shown) c = c == '/' ? '\\' : c;
  }
  return shown;
}

}  // namespace ombrel::platform
