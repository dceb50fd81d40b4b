#include "archive/BlockCoder.h"

namespace ombrel {

namespace {

// A level-0 zlib stream of n bytes takes n + 11 bytes (2 header, 5 stored-block head,
// 4 Adler-32), so from this size on it can never fit and the data are stored.
constexpr std::size_t kStoredNeverFits = kBlockSize - 10;

}  // namespace

int DeflateLevel(TCompressionLevel level) {
  switch (level) {
    case clNone:
      return 0;
    case clFastest:
      return 1;
    case clDefault:
      return DefaultDeflateLevel();
    case clMax:
      return 9;
  }
  return -1;
}

BlockCoder::BlockCoder(int level, bool reuseState) : level_(level), reuse_(reuseState) {}

BlockCoder::~BlockCoder() { FreeDeflateState(compressor_); }

bool BlockCoder::Code(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                      std::int32_t& lengthWord) {
  if (level_ == 0 && count >= kStoredNeverFits) {
    lengthWord = -static_cast<std::int32_t>(count);
    return true;
  }
  if (compressor_ == nullptr) {
    compressor_ = NewDeflateState(level_);
    if (compressor_ == nullptr) return false;
  }
  const std::size_t size =
      DeflateBlock(compressor_, data, count, out, kCodedBufferSize);
  if (size > 0 && size <= kBlockSize) {
    lengthWord = static_cast<std::int32_t>(size);
  } else {
    lengthWord = -static_cast<std::int32_t>(count);
  }
  if (!reuse_) {
    FreeDeflateState(compressor_);
    compressor_ = nullptr;
  }
  return true;
}

}  // namespace ombrel
