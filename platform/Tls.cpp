/*
 * Reduces a fingerprint in any accepted spelling to one form, upper-case pairs joined by colons,
 * so that two spellings of it compare equal.
 */
#include "platform/Tls.h"

#include <cctype>

namespace ombrel::platform {

std::string NormalizeFingerprint(const std::string& text) {
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isxdigit and toupper are undefined for a negative char.
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isxdigit(c)) {
      digits += static_cast<char>(std::toupper(c));
    } else if (c != ':' || i % 3 != 2) {
      return "";
    }
  }
  if (digits.size() != 64) return "";
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

}  // namespace ombrel::platform
