// Block compression with libdeflate.
#include <libdeflate.h>

#include <new>

#include "archive/BlockCoder.h"

namespace ombrel {

// libdeflate's levels are not zlib's. Its level 5 writes blocks as small as zlib's level 6 does,
// within 0.7 % either way on real files (headers, scripts, binaries, compressed documents), in
// about 90 % of the time of its own level 6, which is 0.1 to 0.7 % smaller still. Its levels 1
// and 9 are already smaller than zlib's 1 and 9 and stay: fastest is the fastest and max the
// smallest it gives at a speed worth having.
int DefaultDeflateLevel() { return 5; }

struct DeflateState {
  libdeflate_compressor* compressor;
};

DeflateState* NewDeflateState(int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) return nullptr;
  auto* state = new (std::nothrow) DeflateState{compressor};
  if (state == nullptr) libdeflate_free_compressor(compressor);
  return state;
}

void FreeDeflateState(DeflateState* state) {
  if (state == nullptr) return;
  libdeflate_free_compressor(state->compressor);
  delete state;
}

std::size_t DeflateBlock(DeflateState* state, const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                         std::size_t outSize) {
  return libdeflate_zlib_compress(state->compressor, data, count, out, outSize);
}

}  // namespace ombrel
