// Block compression with zlib, for builds without libdeflate: the same zlib streams (a 32 KiB
// window), though not always the same bytes as libdeflate gives.
#include <zlib.h>

#include <new>

#include "archive/BlockCoder.h"

namespace ombrel {

int DefaultDeflateLevel() { return 6; }

struct DeflateState {
  z_stream stream{};
};

DeflateState* NewDeflateState(int level) {
  // zlib would take -1 as its default level: an unknown level sets no compressor up.
  if (level < 0 || level > 9) return nullptr;
  auto* state = new (std::nothrow) DeflateState;
  if (state == nullptr) return nullptr;
  if (deflateInit2(&state->stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete state;
    return nullptr;
  }
  return state;
}

void FreeDeflateState(DeflateState* state) {
  if (state == nullptr) return;
  deflateEnd(&state->stream);
  delete state;
}

std::size_t DeflateBlock(DeflateState* state, const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                         std::size_t outSize) {
  z_stream& stream = state->stream;
  if (deflateReset(&stream) != Z_OK) return 0;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(count);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  // One call with Z_FINISH: the stream is complete only when it fits.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return 0;
  return static_cast<std::size_t>(stream.total_out);
}

}  // namespace ombrel
