#include "archive/BlockCoder.h"

#include <zlib.h>

#include "archive/ArchiveFormat.h"

namespace ombrel {

namespace {

// A level-0 zlib stream of n bytes takes n + 11 bytes (2 header, 5 stored-block head,
// 4 Adler-32), so from this size on it can never fit and the data are stored.
constexpr std::size_t kStoredNeverFits = kBlockSize - 10;

// What an unknown compression level maps to: deflate refuses it, so the build fails with a
// compression error instead of guessing a level.
constexpr int kInvalidLevel = -2;

}  // namespace

int ZlibLevel(TCompressionLevel level) {
  switch (level) {
    case clNone:
      return 0;
    case clFastest:
      return 1;
    case clDefault:
      return Z_DEFAULT_COMPRESSION;
    case clMax:
      return 9;
  }
  return kInvalidLevel;
}

struct BlockCoder::State {
  z_stream stream{};
  bool initialised = false;
  ~State() {
    if (initialised) deflateEnd(&stream);
  }
};

BlockCoder::BlockCoder(int zlibLevel, bool reuseState) : level_(zlibLevel), reuse_(reuseState) {}

BlockCoder::~BlockCoder() = default;

bool BlockCoder::Code(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                      std::int32_t& lengthWord) {
  if (level_ == 0 && count >= kStoredNeverFits) {
    lengthWord = -static_cast<std::int32_t>(count);
    return true;
  }
  if (!reuse_ || !state_) {
    state_ = std::make_unique<State>();
    if (deflateInit2(&state_->stream, level_, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      state_.reset();
      return false;
    }
    state_->initialised = true;
  } else if (deflateReset(&state_->stream) != Z_OK) {
    state_.reset();
    return false;
  }
  z_stream& stream = state_->stream;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(count);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(kBlockSize);
  const int result = deflate(&stream, Z_FINISH);
  if (result == Z_STREAM_END) {
    lengthWord = static_cast<std::int32_t>(kBlockSize - stream.avail_out);
  } else if (result == Z_OK) {
    lengthWord = -static_cast<std::int32_t>(count);
  } else {
    state_.reset();
    return false;
  }
  if (!reuse_) state_.reset();
  return true;
}

}  // namespace ombrel
