// What a backup's mask finds in a folder and, for a recursive mask, in the folders below it,
// listed on several threads and given back in the order the writer collects it.
//
// On a tree of many small folders collection is a run of system calls (open, list, close per
// folder); listing the folders on every core shortens the part of the build no other work
// overlaps with.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel {

struct FolderListing {
  std::string path;
  // The regular files whose names match the mask, in name order: each name ends in '\0'; their
  // attributes in the same order.
  std::string names;
  std::vector<std::uint32_t> attributes;
  // The folders below to enter (recursive masks only), by index into the tree, in name order.
  std::vector<std::size_t> subfolders;
  // Symbolic links that the mask matches, or that lead to folders a recursive mask would enter:
  // never followed, left out (names, in name order).
  std::vector<std::string> links;
  // Why the folder could not be listed; empty when it was.
  std::string error;
};

// `folder` and `name` joined by one "/".
std::string JoinPath(const std::string& folder, std::string_view name);

// Lists `root` with `mask` (a Windows mask), and with `recursive` every folder below it that is
// neither hidden nor a system folder nor reached through a link. The tree's first element is
// `root`. A folder that cannot be listed has no subfolders and says why; its matches are then
// looked for by name. Links are never taken: they are named in `links`. `threads` threads list at once, the caller's included; the file system must allow that.
std::deque<FolderListing> ListFolderTree(platform::FileSystem& fs, const std::string& root,
                                         std::string_view mask, bool recursive,
                                         platform::ArchiveBit archiveBit, int threads);

}  // namespace ombrel
