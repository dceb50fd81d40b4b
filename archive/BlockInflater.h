// Inflating one block payload: a complete zlib stream that gives 1 to 16384 bytes, with no bytes
// after it. Defined by the backend (archive/libdeflate/ or archive/zlib/).
// Thread-safety: one inflater per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {

// The decompressor of the build's backend (archive/libdeflate/ or archive/zlib/).
struct InflateState;

class BlockInflater {
 public:
  BlockInflater();
  ~BlockInflater();
  BlockInflater(const BlockInflater&) = delete;
  BlockInflater& operator=(const BlockInflater&) = delete;

  // Inflates one zlib stream of `size` bytes that must give 1 to 16384 bytes into `out`.
  // Returns an empty text on success, else what went wrong.
  std::string Inflate(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& out);

 private:
  InflateState* decompressor_ = nullptr;
};

}  // namespace ombrel
