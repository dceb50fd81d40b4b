// Block coding: one block of 1 to kBlockSize bytes becomes the payload of one block record.
// The block is compressed into a complete zlib stream (a 32 KiB window, which any zlib reader
// inflates); the stream is the payload when it fits into kBlockSize bytes (L = its length),
// otherwise the data are stored (L = -count). Output depends only on the data, the level and the
// compressor the build codes with (libdeflate, or zlib where there is no libdeflate): every coder
// of one build and level gives the same bytes, and every build's archives read alike.
//
// Thread-safety: one coder per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/ArchiveFormat.h"
#include "archive/Backup.h"

namespace ombrel {

// The compressor of the build's backend (archive/libdeflate/ or archive/zlib/).
struct DeflateState;

// The deflate level of a compression level: 0 (the stored form), 1, the backend's default
// (DefaultDeflateLevel) and 9; -1 for an unknown one.
int DeflateLevel(TCompressionLevel level);

// Size of the buffer BlockCoder::Code writes into: a block's worth and room for the compressor's
// end padding, so a stream of exactly kBlockSize bytes is found to fit.
constexpr std::size_t kCodedBufferSize = kBlockSize + 64;

// Defined by the backend: its level for clDefault (the one that writes what zlib's level 6
// writes); a compressor for `level` (nothing when it cannot be set up), and its
// release; and one complete zlib stream of `data[0..count)` into `out[0..outSize)`, giving its
// length, or 0 when it does not fit.
int DefaultDeflateLevel();
DeflateState* NewDeflateState(int level);
void FreeDeflateState(DeflateState* state);
std::size_t DeflateBlock(DeflateState* state, const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                         std::size_t outSize);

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
  DeflateState* compressor_ = nullptr;
};

}  // namespace ombrel
