// The writer's collected paths, held compactly. A path is cut after its last "/" into its folder
// and its name; each folder is held once, and each name in chunks of 1 MiB (ended by a NUL, which
// no path holds), with a position and a folder number a path and an open-addressing index that
// finds a path already held. About the name's length plus 20 bytes a path, where a vector of
// strings with a set beside it cost several hundred; and no growth copies the bytes.
//
// Thread-safety: filled by one thread; afterwards read by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel {

class PathList {
 public:
  // Paths compare as the file system of `style` tells names apart: exactly for kPosix, without
  // regard to case (and "\\" as "/") for kWindows.
  explicit PathList(platform::PathStyle style = platform::kNativePathStyle) : foldNames_(style == platform::PathStyle::kWindows) {}

  // Adds `path` at the end unless the list holds it already (compared as the style says); false then.
  // REQUIRES: `path` holds no NUL byte.
  bool Add(std::string_view path);
  bool Contains(std::string_view path) const;
  // Puts one path in front of all others (the file-list entry's temporary file); it is not
  // indexed, so Add and Contains do not see it.
  void SetFront(std::string path) { front_ = std::move(path), hasFront_ = true; }

  std::size_t size() const { return names_.size() + (hasFront_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  std::string operator[](std::size_t k) const;
  void Clear();

 private:
  static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
  std::string_view Name(std::size_t k) const;  // among the added paths
  bool Equals(std::size_t k, std::string_view folder, std::string_view name) const;
  std::uint64_t Hash(std::size_t k) const;
  std::uint64_t HashOf(std::string_view folder, std::string_view name) const;
  std::size_t Find(std::string_view folder, std::string_view name, std::uint64_t hash) const;
  void Grow();

  std::vector<std::string> folders_;  // each ending in "/" (or empty for a path without one)
  std::unordered_map<std::string, std::uint32_t> folderNumbers_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::size_t> chunkSizes_;  // capacity of each chunk (a long name gets its own)
  std::size_t used_ = 0;                 // bytes used in the last chunk
  std::deque<std::uint64_t> names_;      // chunk << 32 | offset
  std::deque<std::uint32_t> folderOf_;
  std::vector<std::uint32_t> slots_;     // path number + 1; 0: empty
  std::string front_;
  bool hasFront_ = false;
  bool foldNames_;
};

}  // namespace ombrel
