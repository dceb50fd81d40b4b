#include "job/SourceSelection.h"

namespace ombrel {

void CollectFolder(platform::FileSystem& fs, std::string folder,
                   std::vector<std::string>& sourceFiles) {
  // Names on Linux may begin or end with blanks, so the folder path is used exactly as given.
  if (folder.empty() || folder.back() != '/') folder += '/';
  // The writer looks the archive bit up itself when it needs it.
  auto entries = fs.ListFolder(folder, platform::ArchiveBit::kSkip);
  if (!entries.ok()) return;
  for (const platform::DirEntry& entry : entries.value()) {
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.isFolder) {
      // A linked folder met while walking is not entered: links can make loops.
      if (!entry.isSymlink) CollectFolder(fs, folder + entry.name + "/", sourceFiles);
    } else if (entry.isRegular) {
      sourceFiles.push_back(folder + entry.name);
    }
    // FIFOs, sockets, devices and dangling links are no files to archive.
  }
}

std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder) {
  std::vector<std::string> sourceFiles;
  for (const std::string& stored : paths) {
    if (stored.empty() || stored.find_first_of("*?") != std::string::npos) continue;
    std::string path = stored;
    if (!platform::IsAbsolutePath(path)) {
      path = std::string(baseFolder);
      if (path.empty() || path.back() != '/') path += '/';
      path += stored;
    }
    auto info = fs.Stat(path, platform::ArchiveBit::kSkip);
    if (!info.ok()) continue;
    if (info->isFolder) {
      CollectFolder(fs, path, sourceFiles);
    } else if (info->isRegular) {
      sourceFiles.push_back(path);
    }
  }
  return sourceFiles;
}

}  // namespace ombrel
