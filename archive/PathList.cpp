/*
 * Stores paths as a folder number plus a position in large character chunks, and finds duplicates
 * through a hash table of path numbers. Add splits the path, probes the table, and only for a new
 * path stores the folder, the name and the slot. Reading a path back joins the two parts again. A
 * front path lives outside the table and shifts the indexes of the others by one.
 */
#include "archive/PathList.h"

#include <cstring>
#include <functional>

namespace ombrel {

namespace {

// A path cut after its last "/" (or "\\" too, for Windows names).
std::pair<std::string_view, std::string_view> Split(std::string_view path, bool windows) {
  const std::size_t slash = path.find_last_of(windows ? "/\\" : "/");
  const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(0, cut), path.substr(cut)};
}

}  // namespace

// Must agree with Equals: paths that compare equal have to hash alike, so both sides fold names
// under the same condition. The multiplication keeps folder and name from being interchangeable in
// the result.
std::uint64_t PathList::HashOf(std::string_view folder, std::string_view name) const {
  const std::hash<std::string_view> hash;
  if (foldNames_) {
    return hash(platform::FileNameKey(folder, platform::PathStyle::kWindows)) * 0x9E3779B97F4A7C15ull ^
           hash(platform::FileNameKey(name, platform::PathStyle::kWindows));
  }
  return hash(folder) * 0x9E3779B97F4A7C15ull ^ hash(name);
}

std::string_view PathList::Name(std::size_t k) const {
  const std::uint64_t position = names_[k];
  const char* start = chunks_[position >> 32].get() + (position & 0xFFFFFFFFu);
  return std::string_view(start, std::strlen(start));
}

bool PathList::Equals(std::size_t k, std::string_view folder, std::string_view name) const {
  if (foldNames_) {
    return platform::SameFileName(Name(k), name, platform::PathStyle::kWindows) &&
           platform::SameFileName(folders_[folderOf_[k]], folder, platform::PathStyle::kWindows);
  }
  return Name(k) == name && folders_[folderOf_[k]] == folder;
}

std::uint64_t PathList::Hash(std::size_t k) const { return HashOf(folders_[folderOf_[k]], Name(k)); }

std::string PathList::operator[](std::size_t k) const {
  if (hasFront_) {
    if (k == 0) return front_;
    --k;
  }
  std::string path = folders_[folderOf_[k]];
  path += Name(k);
  return path;
}

// Linear probing: returns the slot of the match, or the first empty slot where the path would go.
// It ends only because Add leaves empty slots, and the mask needs a power-of-two table.
std::size_t PathList::Find(std::string_view folder, std::string_view name, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t k = hash & mask;
  while (slots_[k] != 0 && !Equals(slots_[k] - 1, folder, name)) k = (k + 1) & mask;
  return k;
}

bool PathList::Contains(std::string_view path) const {
  // Before the first Add there is no table, and the mask in Find would be meaningless.
  if (slots_.empty()) return false;
  const auto [folder, name] = Split(path, foldNames_);
  return slots_[Find(folder, name, HashOf(folder, name))] != 0;
}

bool PathList::Add(std::string_view path) {
  // The index is kept at most three quarters full.
  if ((names_.size() + 1) * 4 > slots_.size() * 3) Grow();
  const auto [folder, name] = Split(path, foldNames_);
  const std::size_t slot = Find(folder, name, HashOf(folder, name));
  if (slots_[slot] != 0) return false;
  // Paths come folder by folder: the last folder is the likely one.
  std::uint32_t number;
  // Compared exactly even when names are folded, so "Data/" and "data/" get separate numbers;
  // Equals still treats them as the same folder.
  if (!folders_.empty() && folders_.back() == folder) {
    number = static_cast<std::uint32_t>(folders_.size() - 1);
  } else {
    auto [at, added] = folderNumbers_.try_emplace(std::string(folder),
                                                  static_cast<std::uint32_t>(folders_.size()));
    if (added) folders_.emplace_back(folder);
    number = at->second;
  }
  const std::size_t need = name.size() + 1;
  if (chunks_.empty() || used_ + need > chunkSizes_.back()) {
    const std::size_t size = need > kChunkSize ? need : kChunkSize;
    chunks_.push_back(std::make_unique<char[]>(size));
    chunkSizes_.push_back(size);
    used_ = 0;
  }
  char* at = chunks_.back().get() + used_;
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  // The second chunk at offset 5 is stored as 1 << 32 | 5; Name takes the two halves apart again.
  names_.push_back(static_cast<std::uint64_t>(chunks_.size() - 1) << 32 | used_);
  folderOf_.push_back(number);
  used_ += need;
  slots_[slot] = static_cast<std::uint32_t>(names_.size());
  return true;
}

void PathList::Grow() {
  // Starts at 1024 and doubles, staying a power of two. With 1024 slots, 768 paths fit and the
  // 769th triggers the growth.
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t n = 0; n < names_.size(); ++n) {
    std::size_t k = Hash(n) & mask;
    while (slots_[k] != 0) k = (k + 1) & mask;
    slots_[k] = static_cast<std::uint32_t>(n + 1);
  }
}

void PathList::Clear() {
  folders_.clear();
  folderNumbers_.clear();
  chunks_.clear();
  chunkSizes_.clear();
  used_ = 0;
  names_.clear();
  folderOf_.clear();
  slots_.clear();
  slots_.shrink_to_fit();
  front_.clear();
  hasFront_ = false;
}

}  // namespace ombrel
