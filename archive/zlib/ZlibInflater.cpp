// Block inflation with zlib, for builds without libdeflate.
#include <zlib.h>

#include <new>

#include "archive/BlockInflater.h"

namespace ombrel {

namespace {

constexpr std::size_t kMaxBlockData = 16384;

}  // namespace

struct InflateState {
  z_stream stream{};
};

BlockInflater::BlockInflater() = default;

BlockInflater::~BlockInflater() {
  if (decompressor_ == nullptr) return;
  inflateEnd(&decompressor_->stream);
  delete decompressor_;
}

std::string BlockInflater::Inflate(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out) {
  out.clear();
  // The state is stored only once `inflateInit` has succeeded, so `inflateReset` here and
  // `inflateEnd` in the destructor always get an initialised stream. The reset also zeroes
  // `total_in` and `total_out`, which are read below as this block's counts.
  if (decompressor_ == nullptr) {
    auto* state = new (std::nothrow) InflateState;
    if (state == nullptr) return "the inflater cannot be set up";
    if (inflateInit(&state->stream) != Z_OK) {
      delete state;
      return "the inflater cannot be set up";
    }
    decompressor_ = state;
  } else if (inflateReset(&decompressor_->stream) != Z_OK) {
    return "the inflater cannot be set up";
  }
  z_stream& stream = decompressor_->stream;
  out.resize(kMaxBlockData + 1);  // one byte more shows a block that holds too much
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const std::size_t produced = static_cast<std::size_t>(stream.total_out);
  const std::size_t consumed = static_cast<std::size_t>(stream.total_in);
  // Checked before `result`: a block of 20000 bytes stops at 16385 without `Z_STREAM_END` and
  // would otherwise be reported as one that does not inflate.
  if (produced > kMaxBlockData) {
    out.clear();
    return "compressed block holds more than 16384 bytes of data";
  }
  if (result != Z_STREAM_END) {
    out.clear();
    return "compressed block does not inflate";
  }
  out.resize(produced);
  // `inflate` stops at the end of the stream: 100 bytes with a stream of 90 leave `consumed` at
  // 90.
  if (consumed != size) return "compressed block has bytes after its zlib stream";
  if (produced == 0) return "compressed block holds no data";
  return "";
}

}  // namespace ombrel
