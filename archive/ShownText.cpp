#include "archive/ShownText.h"

#include <cstdint>

namespace ombrel {

namespace {

// Length of the valid UTF-8 character at the start of `text`, or 0 when its first byte begins
// none. `code` receives its value.
std::size_t CharLength(std::string_view text, uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(0);
  std::size_t length;
  uint32_t min;
  if (first < 0x80) {
    code = first;
    return 1;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendEscape(std::string& out, unsigned value) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 15];
  out += kDigits[value & 15];
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t code;
    const std::size_t length = CharLength(text, code);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

namespace {

// Whether the character at the start of `text` is shown as an escape.
bool StartsWithEscape(std::string_view text) {
  uint32_t code;
  const std::size_t length = CharLength(text, code);
  return length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

std::string ShownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t code;
    const std::size_t length = CharLength(text, code);
    if (text[0] == '\\') {
      // Doubled only where it could be read as the start of an escape or of a doubled one: before
      // "x", a backslash or an escape. So "\\x07" (the text) and "\x07" (BEL) differ, and a
      // Windows name keeps its single separators.
      const std::string_view next = text.substr(1);
      out += !next.empty() && (next[0] == 'x' || next[0] == '\\' || StartsWithEscape(next)) ? "\\\\" : "\\";
      text.remove_prefix(1);
      continue;
    }
    if (length == 0) {
      AppendEscape(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      AppendEscape(out, code);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string Utf8Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t code;
    const std::size_t length = CharLength(text, code);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string HexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace ombrel
