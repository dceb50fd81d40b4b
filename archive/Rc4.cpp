/*
 * Generates the RC4 keystream and XORs it over data in place. The entry cipher keeps the start of
 * the stream in memory: maker_ extends it on demand, and an entry that outgrows it continues with
 * a copy of maker_'s state in beyond_. SetKey has to come before any Crypt, and StartEntry before
 * each further entry.
 */
#include "archive/Rc4.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ombrel {

void Rc4::Setup(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    const auto keyByte = key.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(key[k % key.size()]);
    j = static_cast<std::uint8_t>(j + s_[k] + keyByte);
    std::swap(s_[k], s_[j]);
  }
  i_ = 0;
  j_ = 0;
}

void Rc4::Crypt(std::uint8_t* data, std::size_t count) {
  std::uint8_t i = i_, j = j_;
  for (std::size_t n = 0; n < count; ++n) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    // The cast wraps the sum to 0..255, the range of the table.
    data[n] ^= s_[static_cast<std::uint8_t>(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

void Rc4EntryCipher::SetKey(std::string_view key) {
  maker_.Setup(key);
  made_ = 0;
  keyed_ = true;
  offset_ = 0;
}

void Rc4EntryCipher::StartEntry() { offset_ = 0; }

void Rc4EntryCipher::MakeStream(std::size_t size) {
  // Bytes made for an earlier entry are reused; maker_ can only move forward.
  if (size <= made_) return;
  if (!stream_) stream_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCachedBytes);
  // Zeros XORed with the keystream become the keystream.
  std::memset(stream_.get() + made_, 0, size - made_);
  maker_.Crypt(stream_.get() + made_, size - made_);
  made_ = size;
}

void Rc4EntryCipher::Crypt(std::uint8_t* data, std::size_t count) {
  // A call may straddle the limit: with 4 cached bytes left and a count of 10, 4 come from memory
  // and beyond_ makes the other 6.
  if (offset_ < kCachedBytes && count > 0) {
    const std::size_t n = std::min(count, kCachedBytes - offset_);
    MakeStream(offset_ + n);
    const std::uint8_t* key = stream_.get() + offset_;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, data + k, 8);
      std::memcpy(&b, key + k, 8);
      a ^= b;
      std::memcpy(data + k, &a, 8);
    }
    for (; k < n; ++k) data[k] ^= key[k];
    offset_ += n;
    data += n;
    count -= n;
    // The stream is whole now, and its maker stands where this entry goes on.
    if (offset_ == kCachedBytes) beyond_ = maker_;
  }
  if (count > 0) beyond_.Crypt(data, count);
}

}  // namespace ombrel
