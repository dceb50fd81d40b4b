// Where the writer's entry pass takes its entries and coded blocks from, in collection order.
//
// The sequential source opens, reads and codes in the caller's thread when asked. The pipelined
// source reads ahead in a thread of its own (one file open at a time), codes blocks on a pool of
// worker threads and hands them back in order; it holds at most a fixed number of blocks, so its
// memory is bounded whatever the file sizes. Both give the same entries and blocks, so an
// archive is byte for byte the same whichever source the writer uses.
//
// Thread-safety: a source is used by one thread (the writer's); its own threads stop when it is
// destroyed, whatever was not consumed is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/BlockCoder.h"
#include "archive/PathList.h"
#include "platform/FileSystem.h"

namespace ombrel {

// The source folders the collected paths were found in (see platform::SourceOpener): below
// them a file is reached without following links. Read by several threads at once once filled.
class SourceRoots {
 public:
  // A folder, without a trailing "/" ("/" itself for the root).
  void Add(std::string folder);
  // The length of the longest root that holds `path`; with none, the length of its folder (only
  // the file's own name is then opened without following a link).
  std::size_t RootLength(std::string_view path) const;

 private:
  std::vector<std::string> roots_;
};

// The state of one collected path when its entry's turn comes.
struct SourceEntry {
  enum Kind { kMissing, kOpenFailed, kOpened };
  Kind kind = kMissing;
  std::int32_t dosTime = platform::kNoDosTime;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;  // the last-write time when it was opened
  std::int64_t changedNanoseconds = 0;   // the change time when it was opened
  std::uint64_t device = 0, inode = 0;   // which file was opened
  std::string error;                     // kMissing, kOpenFailed: why
};

// One block of the entry being written, or why there is none.
struct SourceBlock {
  enum Kind {
    kCoded,         // count source bytes, coded: Payload() of abs(lengthWord) bytes
    kCodingFailed,  // count source bytes read, the coder failed
    kReadFailed,    // the source file could not be read
    kShrunk,        // the source file ended before its size was used up
  };
  Kind kind = kCoded;
  std::size_t count = 0;
  std::int32_t lengthWord = 0;
  // The entry's last block (or kShrunk, kReadFailed): the file was no longer as it was opened
  // when its reading ended (written to, replaced, grown or shrunk meanwhile).
  bool changed = false;
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kBlockSize);
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kCodedBufferSize);

  std::uint8_t* Payload() { return lengthWord > 0 ? output.data() : input.data(); }
  std::size_t PayloadSize() const {
    return static_cast<std::size_t>(lengthWord > 0 ? lengthWord : -static_cast<std::int64_t>(lengthWord));
  }
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The next collected path's state; its blocks follow when it was opened.
  virtual SourceEntry NextEntry() = 0;
  // The next block of the current entry.
  // REQUIRES: the current entry was opened and less than its size has been taken.
  virtual std::unique_ptr<SourceBlock> NextBlock() = 0;
  // Gives a block back for reuse once its payload is written.
  virtual void Recycle(std::unique_ptr<SourceBlock> block) = 0;
};

// The state of paths[begin..end) as an entry would find it (each file opened and closed again),
// in order, measured on up to `threads` threads, the caller's included.
// Files are opened through the file system's source openers, below `roots`.
std::vector<SourceEntry> MeasureSources(platform::FileSystem& fs, const SourceRoots& roots,
                                        const PathList& paths, std::size_t begin, std::size_t end,
                                        int threads);

// `paths` and `roots` must outlive the source.
std::unique_ptr<BlockSource> NewSequentialSource(platform::FileSystem& fs, const SourceRoots& roots,
                                                 const PathList& paths, int level);
// `workers` threads code blocks; at most `maxBlocks` blocks are held ahead of the consumer.
std::unique_ptr<BlockSource> NewPipelinedSource(platform::FileSystem& fs, const SourceRoots& roots,
                                                const PathList& paths, int level, int workers,
                                                std::size_t maxBlocks);

}  // namespace ombrel
