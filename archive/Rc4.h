// RC4 (unit Rc4): the stream cipher of archive entries. Standard key scheduling with every byte
// of the key, and the standard keystream with i and j starting at 0; encryption and decryption
// are the same operation.
//
// Thread-safety: one Rc4 per thread; copies are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel {

class Rc4 {
 public:
  // REQUIRES: key is not empty.
  void Setup(std::string_view key);
  // XORs `count` bytes in place with the next `count` bytes of the keystream.
  void Crypt(std::uint8_t* data, std::size_t count);

 private:
  std::uint8_t s_[256] = {};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace ombrel
