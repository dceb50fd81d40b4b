// Archives written by hand, record by record, from the format's description and without the
// writer's code, for tests that need exact bytes (damaged archives, names no writer would store).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>

namespace ombrel::hand {

inline constexpr char kListKey[] = "7C3E91A54F08D2B6E1A9437C5D20F8B3";

// Little-endian; the unsigned shift gives negative values their two's complement bytes, so -2
// becomes FE FF FF FF.
inline std::string I32(int32_t v) {
  std::string out;
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
  return out;
}
inline std::string I64(int64_t v) {
  std::string out;
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF));
  return out;
}
// An empty text is four zero bytes, the same as the marker that ends the entries.
inline std::string Text(const std::string& s) { return I32(static_cast<int32_t>(s.size())) + s; }
// The length is given because the fourth byte is NUL, where a plain C string would stop.
inline const std::string kMagic("KW3\0", 4);
inline const std::string kMivk = "MIVK";

// A small RC4 of the tests' own (ArchiveReaderTest checks it against a published vector).
struct TestRc4 {
  uint8_t s[256];
  uint8_t i = 0, j = 0;
  // The key repeats over the 256 steps and must not be empty, as its length is the divisor.
  explicit TestRc4(const std::string& key) {
    for (int k = 0; k < 256; ++k) s[k] = static_cast<uint8_t>(k);
    uint8_t jj = 0;
    for (int k = 0; k < 256; ++k) {
      jj = static_cast<uint8_t>(jj + s[k] + static_cast<uint8_t>(key[k % key.size()]));
      std::swap(s[k], s[jj]);
    }
  }
  // Works in place and keeps i and j between calls, so an entry's blocks must pass through one
  // object in order.
  void Crypt(std::string& data) {
    for (char& c : data) {
      i = static_cast<uint8_t>(i + 1);
      j = static_cast<uint8_t>(j + s[i]);
      std::swap(s[i], s[j]);
      c = static_cast<char>(c ^ s[static_cast<uint8_t>(s[i] + s[j])]);
    }
  }
};

inline std::string Zlib(const std::string& data, int level = 6) {
  // Goes in as the room available and comes back as the length written.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

// Block records; `cipher` encrypts the payload when given.
inline std::string Stored(const std::string& data, TestRc4* cipher = nullptr) {
  std::string payload = data;
  if (cipher) cipher->Crypt(payload);
  // Negative marks stored bytes: three bytes give -3. Empty data gives 0, which reads as the
  // segment's end.
  return I32(-static_cast<int32_t>(data.size())) + payload;
}
inline std::string Packed(const std::string& data, TestRc4* cipher = nullptr) {
  std::string payload = Zlib(data);
  if (cipher) cipher->Crypt(payload);
  return I32(static_cast<int32_t>(payload.size())) + payload;
}

inline std::string Header(const std::string& title, int32_t total, int32_t count) {
  return Text(title) + I32(total) + I32(count);
}
inline std::string Head(const std::string& name, int32_t time) { return Text(name) + I32(time); }
inline std::string Trailer(int64_t start, const std::string& tag = kMivk) { return I64(start) + tag; }
inline std::string Switch(int next, int64_t start) {
  // The last three digits are kept: 2 gives 002, and 14 gives 0014, then 014.
  std::string digits = "00" + std::to_string(next);
  return I32(12) + "NEXT:DISK" + digits.substr(digits.size() - 3) + Trailer(start);
}

// The same seed gives the same bytes on every run. The top byte is taken because the low bits of
// such a generator repeat soon.
inline std::string Pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace ombrel::hand
