#include "job/SourceSelection.h"

namespace ombrel {

namespace {

void Report(const SourceReport& report, const std::string& path, const std::string& reason) {
  if (report.leftOut) report.leftOut(path, reason);
}

constexpr const char* kLinkReason = "a symbolic link, which a backup never follows";

}  // namespace

void CollectFolder(platform::FileSystem& fs, std::string folder,
                   std::vector<std::string>& sourceFiles, const SourceReport& report) {
  // Names on Linux may begin or end with blanks, so the folder path is used exactly as given.
  if (folder.empty() || folder.back() != '/') folder += '/';
  // The writer looks the archive bit up itself when it needs it.
  auto entries = fs.ListFolder(folder, platform::ArchiveBit::kSkip);
  if (!entries.ok()) {
    Report(report, folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder,
           "cannot read the folder: " + entries.status().message());
    return;
  }
  for (const platform::DirEntry& entry : entries.value()) {
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.isSymlink) {
      // Never followed, to a file or a folder: a link can lead out of what the user owns, or
      // back up into a loop.
      Report(report, folder + entry.name, kLinkReason);
    } else if (entry.isFolder) {
      CollectFolder(fs, folder + entry.name + "/", sourceFiles, report);
    } else if (entry.isRegular) {
      sourceFiles.push_back(folder + entry.name);
    }
    // FIFOs, sockets and devices are no files to archive.
  }
}

std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder, SourceReport& report) {
  std::vector<std::string> sourceFiles;
  for (const std::string& stored : paths) {
    if (stored.empty()) continue;
    std::string path = stored;
    if (!platform::IsAbsolutePath(path)) {
      path = std::string(baseFolder);
      if (path.empty() || path.back() != '/') path += '/';
      path += stored;
    }
    if (stored.find_first_of("*?") != std::string::npos) {
      Report(report, path, "a source path cannot hold wildcards (* or ?)");
      continue;
    }
    auto info = fs.Stat(path, platform::ArchiveBit::kSkip);
    if (!info.ok() || (info->isSymlink && !info->isFolder && !info->isRegular)) {
      Report(report, path, "it does not exist (a folder on a share that is not mounted?)");
      continue;
    }
    ++report.found;
    if (info->isFolder) {
      std::string root = path;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      report.roots.push_back(root);
      CollectFolder(fs, path, sourceFiles, report);
    } else if (info->isRegular) {
      // A file named through a link is read where it lies, and stored under that path.
      if (info->isSymlink) {
        auto resolved = fs.ResolveLinks(path);
        if (!resolved.ok()) {
          Report(report, path, resolved.status().message());
          continue;
        }
        path = *resolved;
      }
      const std::size_t slash = path.find_last_of('/');
      report.roots.push_back(slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash));
      sourceFiles.push_back(path);
    }
  }
  return sourceFiles;
}

std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder) {
  SourceReport report;
  return SourceFiles(fs, paths, baseFolder, report);
}

}  // namespace ombrel
