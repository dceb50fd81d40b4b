// Block coding: one block of 1 to kBlockSize bytes becomes the payload of one block record.
// The block is compressed with libdeflate into a complete zlib stream (a 32 KiB window, which any
// zlib reader inflates); the stream is the payload when it fits into kBlockSize bytes (L = its
// length), otherwise the data are stored (L = -count). Output depends only on the data and the
// level, so every coder of the same level gives the same bytes.
//
// Thread-safety: one coder per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/ArchiveFormat.h"
#include "archive/Backup.h"

struct libdeflate_compressor;

namespace ombrel {

// Level of a compression level: 0 (stored form), 1, 6, 9; -1 for an unknown one.
int DeflateLevel(TCompressionLevel level);

// Size of the buffer BlockCoder::Code writes into: a block's worth and room for the compressor's
// end padding, so a stream of exactly kBlockSize bytes is found to fit.
constexpr std::size_t kCodedBufferSize = kBlockSize + 64;

class BlockCoder {
 public:
  // `reuseState` false makes a new compressor for every block.
  explicit BlockCoder(int level, bool reuseState = true);
  ~BlockCoder();
  BlockCoder(const BlockCoder&) = delete;
  BlockCoder& operator=(const BlockCoder&) = delete;

  // Codes `data[0..count)` (1 <= count <= kBlockSize). On success sets `lengthWord` and returns
  // true; the payload is then `out[0..lengthWord)` when lengthWord > 0, or `data` unchanged when
  // it is negative. `out` holds kCodedBufferSize bytes. False when the compressor cannot be set
  // up (an unknown level, no memory).
  bool Code(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
            std::int32_t& lengthWord);

 private:
  int level_;
  bool reuse_;
  libdeflate_compressor* compressor_ = nullptr;
};

}  // namespace ombrel
