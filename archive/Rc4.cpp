#include "archive/Rc4.h"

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
    data[n] ^= s_[static_cast<std::uint8_t>(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

}  // namespace ombrel
