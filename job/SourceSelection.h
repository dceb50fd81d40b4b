// Source selection (unit pBack): turns a task's source paths into the flat list of files that the
// archive writer receives.
//
// A source path names one file or one folder; a folder stands for every regular file below it, at
// every depth, hidden files included. Paths that do not exist, are empty or carry wildcards are
// skipped without a message. Only regular files are listed; a folder named as a source is
// followed when it is a symbolic link, folders reached through links while walking are not.
//
// Runs in the job's worker thread; touches no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel {

// Appends every file below `folder` to `sourceFiles`, depth first, in the order of the file
// system's listing. A folder that cannot be read contributes nothing.
void CollectFolder(platform::FileSystem& fs, std::string folder,
                   std::vector<std::string>& sourceFiles);

// The list for `paths`, in their order. A relative path is taken relative to `baseFolder`;
// a file named directly goes in as stored (made absolute), duplicates are left in.
std::vector<std::string> SourceFiles(platform::FileSystem& fs,
                                     const std::vector<std::string>& paths,
                                     std::string_view baseFolder);

}  // namespace ombrel
