// The writer's collected paths, held compactly: their bytes in chunks of 1 MiB (each path ended by
// a NUL, which no path holds), a position a path, and an open-addressing index that finds a path
// already held. About the path's length plus 15 bytes a path, where a vector of strings with a
// set beside it costs several times that; and no growth copies the bytes.
//
// Thread-safety: filled by one thread; afterwards read by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

class PathList {
 public:
  // Adds `path` at the end unless the list holds it already (compared exactly); false then.
  // REQUIRES: `path` holds no NUL byte.
  bool Add(std::string_view path);
  bool Contains(std::string_view path) const;
  // Puts one path in front of all others (the file-list entry's temporary file); it is not
  // indexed, so Add and Contains do not see it.
  void SetFront(std::string path) { front_ = std::move(path), hasFront_ = true; }

  std::size_t size() const { return positions_.size() + (hasFront_ ? 1 : 0); }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t k) const;
  void Clear();

 private:
  static constexpr std::size_t kChunkSize = std::size_t{1} << 20;
  std::string_view At(std::size_t k) const;  // among the added paths
  std::size_t Find(std::string_view path, std::uint64_t hash) const;  // slot
  void Grow();

  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::size_t> chunkSizes_;  // capacity of each chunk (a long path gets its own)
  std::size_t used_ = 0;                 // bytes used in the last chunk
  std::deque<std::uint64_t> positions_;  // chunk << 32 | offset
  std::vector<std::uint32_t> slots_;     // path number + 1; 0: empty
  std::string front_;
  bool hasFront_ = false;
};

}  // namespace ombrel
