// Source selection (unit pBack): turns a task's source paths into the flat list of files that the
// archive writer receives.
//
// A source path names one file or one folder; a folder stands for every regular file below it, at
// every depth, hidden files included. A source path may be a symbolic link (the user chose it):
// a folder is walked where it leads, a file is listed under the path it leads to. Below a source
// folder no link is ever followed: links met while walking are left out and reported, as are
// folders that cannot be read and source paths that do not exist or carry wildcards. Empty paths
// name nothing and are passed over. Only regular files are listed (FIFOs, sockets and devices
// are passed over).
//
// Runs in the job's worker thread; touches no shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel {

// What source selection tells besides the files.
struct SourceReport {
  // Something named or met that is left out, and why. May be empty.
  std::function<void(const std::string& path, const std::string& reason)> leftOut;
  // The folders reading starts from: each source folder as named, the folder of each source
  // file. Below them the writer reaches files without following links.
  std::vector<std::string> roots;
  // How many source paths exist.
  std::size_t found = 0;
};

// Appends every file below `folder` to `sourceFiles`, depth first, in the order of the file
// system's listing. A folder that cannot be read contributes nothing and is reported.
void CollectFolder(platform::FileSystem& fs, std::string folder,
                   std::vector<std::string>& sourceFiles, const SourceReport& report = {});

// The list for `paths`, in their order. A relative path is taken relative to `baseFolder`;
// a file named directly goes in as stored (made absolute, links resolved), duplicates are left in.
std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder, SourceReport& report);
std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder);

}  // namespace ombrel
