// Block inflation with libdeflate.
#include <libdeflate.h>

#include <new>

#include "archive/BlockInflater.h"

namespace ombrel {

namespace {

constexpr std::size_t kMaxBlockData = 16384;

}  // namespace

struct InflateState {
  libdeflate_decompressor* decompressor;
};

BlockInflater::BlockInflater() = default;

// `decompressor_` is still null when `Inflate` never ran or its setup failed, so there is nothing
// to free.
BlockInflater::~BlockInflater() {
  if (decompressor_ == nullptr) return;
  libdeflate_free_decompressor(decompressor_->decompressor);
  delete decompressor_;
}

std::string BlockInflater::Inflate(const std::uint8_t* in, std::size_t size,
                                   std::vector<std::uint8_t>& out) {
  out.clear();
  // Set up by the first call and reused by later ones. If the wrapper cannot be allocated,
  // `decompressor_` stays null, so the next call tries again.
  if (decompressor_ == nullptr) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) return "the inflater cannot be set up";
    decompressor_ = new (std::nothrow) InflateState{decompressor};
    if (decompressor_ == nullptr) {
      libdeflate_free_decompressor(decompressor);
      return "the inflater cannot be set up";
    }
  }
  out.resize(kMaxBlockData);
  std::size_t consumed = 0, produced = 0;
  // The `_ex` form reports the bytes read and written, so a block shorter than the buffer succeeds
  // and bytes after the stream can be noticed below.
  const libdeflate_result result = libdeflate_zlib_decompress_ex(
      decompressor_->decompressor, in, size, out.data(), out.size(), &consumed, &produced);
  if (result != LIBDEFLATE_SUCCESS) {
    out.clear();
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
      return "compressed block holds more than 16384 bytes of data";
    return "compressed block does not inflate";
  }
  // From here `out` keeps the inflated data even when an error is returned: only an empty returned
  // string means success.
  out.resize(produced);
  if (consumed != size) return "compressed block has bytes after its zlib stream";
  if (produced == 0) return "compressed block holds no data";
  return "";
}

}  // namespace ombrel
