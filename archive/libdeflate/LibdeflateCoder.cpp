// Block compression with libdeflate.
#include <libdeflate.h>

#include <new>

#include "archive/BlockCoder.h"

namespace ombrel {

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
