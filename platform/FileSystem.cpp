#include "platform/FileSystem.h"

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

StatusOr<std::size_t> FileSystem::ClearArchiveBits(const std::vector<ArchivedFile>& files) {
  std::size_t cleared = 0;
  for (const ArchivedFile& file : files) {
    auto info = Stat(file.path, ArchiveBit::kSkip);
    if (!info.ok() || !info->isRegular || info->size != file.size ||
        info->modifiedNanoseconds != file.modifiedNanoseconds) {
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

std::string MakeAbsolutePath(std::string_view path, std::string_view currentFolder) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined = path;
  } else {
    joined = std::string(currentFolder) + "/" + std::string(path);
  }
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
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) result = "/";
  if (joined.size() > 1 && joined.back() == '/' && result != "/") result += "/";
  return result;
}

}  // namespace ombrel::platform
