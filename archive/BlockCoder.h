// Block coding: one block of 1 to kBlockSize bytes becomes the payload of one block record.
// The block is deflated into a complete zlib stream (window bits 15, memory level 8, default
// strategy) with one call that finishes the stream into a kBlockSize buffer; the stream is the
// payload when it fits (L = its length), otherwise the data are stored (L = -count).
//
// A coder keeps its deflate state between blocks and resets it, which gives the bytes a fresh
// stream gives. Thread-safety: one coder per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive/Backup.h"

namespace ombrel {

// zlib level of a compression level: 0, 1, -1 (zlib's default, 6), 9.
int ZlibLevel(TCompressionLevel level);

class BlockCoder {
 public:
  // `reuseState` false makes a new deflate stream for every block.
  explicit BlockCoder(int zlibLevel, bool reuseState = true);
  ~BlockCoder();
  BlockCoder(const BlockCoder&) = delete;
  BlockCoder& operator=(const BlockCoder&) = delete;

  // Codes `data[0..count)` (1 <= count <= kBlockSize). On success sets `lengthWord` and returns
  // true; the payload is then `out[0..lengthWord)` when lengthWord > 0, or `data` unchanged when
  // it is negative. `out` holds kBlockSize bytes. False when deflate cannot be set up or fails.
  bool Code(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
            std::int32_t& lengthWord);

 private:
  struct State;
  int level_;
  bool reuse_;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel
