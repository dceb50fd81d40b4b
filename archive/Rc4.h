// RC4 (unit Rc4): the stream cipher of archive entries. Standard key scheduling with every byte
// of the key, and the standard keystream with i and j starting at 0; encryption and decryption
// are the same operation.
//
// Thread-safety: one Rc4 per thread; copies are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The cipher of a run of entries that each start the keystream of one key afresh, as every entry
// of an archive does. The keystream's first bytes (up to kCachedBytes, as far as an entry has
// reached) are made once and then XORed from memory, eight bytes at a time; the bytes beyond are
// made as they are needed. Gives the bytes of an Rc4 set up again for every entry.
//
// Thread-safety: one per thread.
class Rc4EntryCipher {
 public:
  static constexpr std::size_t kCachedBytes = std::size_t{4} << 20;

  bool keyed() const { return keyed_; }
  // Sets the key and starts an entry; the keystream made under another key is dropped.
  // REQUIRES: key is not empty.
  void SetKey(std::string_view key);
  // Starts the next entry under the same key: back to the keystream's first byte.
  // REQUIRES: keyed().
  void StartEntry();
  // XORs `count` bytes in place with the entry's next `count` bytes of the keystream.
  void Crypt(std::uint8_t* data, std::size_t count);

 private:
  // Makes the keystream's first `size` bytes.
  void MakeStream(std::size_t size);

  bool keyed_ = false;
  // The keystream's first made_ bytes, in room for kCachedBytes taken once: pages the stream
  // never reaches are never touched.
  std::unique_ptr<std::uint8_t[]> stream_;
  std::size_t made_ = 0;
  Rc4 maker_;                         // stands at made_
  Rc4 beyond_;                        // this entry's, once it is past kCachedBytes
  std::size_t offset_ = 0;            // into this entry, up to kCachedBytes
};

}  // namespace ombrel
