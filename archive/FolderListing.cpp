#include "archive/FolderListing.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace ombrel {

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

namespace {

// Lists one folder into `node`; gives the names of the folders below it to enter.
std::vector<std::string> ListOne(platform::FileSystem& fs, FolderListing& node, std::string_view mask,
                                 bool recursive, platform::ArchiveBit archiveBit) {
  const bool wildcard = mask.find_first_of("*?") != std::string_view::npos;
  std::vector<std::string> subfolders;
  std::vector<platform::DirEntry> matches;
  bool listed = false;
  if (recursive || wildcard) {
    // Only the archive bit needs more of an entry than what it is.
    auto entries = archiveBit == platform::ArchiveBit::kLookUp ? fs.ListFolder(node.path, archiveBit)
                                                               : fs.ListKinds(node.path);
    if (entries.ok()) {
      listed = true;
      for (platform::DirEntry& entry : *entries) {
        // Hidden and system folders are not entered, nor folders reached through links (those
        // are named as left out).
        if (recursive && entry.isFolder &&
            (entry.attributes & (platform::kAttrHidden | platform::kAttrSystem)) == 0) {
          if (entry.isSymlink) {
            node.links.push_back(entry.name);
          } else {
            subfolders.push_back(entry.name);
          }
        }
        // A wildcard mask takes its files from the same listing.
        if (wildcard && platform::MatchesMask(entry.name, mask)) matches.push_back(std::move(entry));
      }
    } else {
      node.error = entries.status().message();
    }
  }
  // A mask without wildcards names its file; one that the folder listing did not give is
  // looked for by name as well.
  if (!listed || !wildcard) matches = fs.FindFiles(node.path, mask, archiveBit);
  for (const platform::DirEntry& entry : matches) {
    if (entry.isSymlink) {
      // A link is never followed to a file; a link to a folder was named above already.
      const bool named = recursive && entry.isFolder &&
                         (entry.attributes & (platform::kAttrHidden | platform::kAttrSystem)) == 0;
      if (!named) node.links.push_back(entry.name);
      continue;
    }
    if (!entry.isRegular) continue;
    node.names += entry.name;
    node.names += '\0';
    node.attributes.push_back(entry.attributes);
  }
  std::sort(node.links.begin(), node.links.end());
  return subfolders;
}

}  // namespace

std::deque<FolderListing> ListFolderTree(platform::FileSystem& fs, const std::string& root,
                                         std::string_view mask, bool recursive,
                                         platform::ArchiveBit archiveBit, int threads) {
  std::deque<FolderListing> tree(1);
  tree.front().path = root;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> pending{0};  // folders not yet listed
  std::size_t busy = 0;                 // folders being listed
  auto work = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return !pending.empty() || busy == 0; });
      if (pending.empty()) return;
      const std::size_t k = pending.back();
      pending.pop_back();
      ++busy;
      // Elements of a deque stay where they are as it grows: the node is this thread's until it
      // is listed.
      FolderListing& node = tree[k];
      lock.unlock();
      std::vector<std::string> subfolders = ListOne(fs, node, mask, recursive, archiveBit);
      lock.lock();
      for (const std::string& name : subfolders) {
        node.subfolders.push_back(tree.size());
        pending.push_back(tree.size());
        tree.emplace_back().path = JoinPath(node.path, name);
      }
      --busy;
      if (!subfolders.empty() || (busy == 0 && pending.empty())) changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  if (recursive) {
    for (int k = 1; k < threads; ++k) helpers.emplace_back(work);
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return tree;
}

}  // namespace ombrel
