// Feeds arbitrary text to the stored-password decoder (only ConversionError may come out) and
// arbitrary passwords through the encoder and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tasks/Crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)DecodePassword(text);
  } catch (const ConversionError&) {
  }
  if (size >= 6) {
    HeaderKeys keys{static_cast<std::uint16_t>(data[0] | data[1] << 8), static_cast<std::uint16_t>(data[2] | data[3] << 8),
                    static_cast<std::uint16_t>(data[4] | data[5] << 8)};
    std::string_view password = text.substr(6);
    if (DecodePassword(EncodePassword(password, data[0] * 3u, data[1] * 391u, data[2] * 389u, keys), keys) != password) {
      std::abort();
    }
  }
  return 0;
}
