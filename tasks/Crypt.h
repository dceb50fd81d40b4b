// Stored passwords (unit Crypt): the front-end keeps the FTP and proxy passwords of a task as a
// text of decimal digits. This hides them from casual reading only; it is no protection against
// a reader who knows the method.
//
// Stored form: every byte written as three decimal digits (000 to 255).
//   digits  1- 9: three bytes, the three-digit decimal text of the start value S
//   digits 10-24: five bytes, the five-digit decimal text of the multiplier M
//   digits 25-39: five bytes, the five-digit decimal text of the addend A
//   digits 40-  : the password, one byte per character, coded with S, M and A
// The header parts are coded with the fixed header keys (HeaderKeys), the same for every value.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrel {

// A stored text that does not convert (a group or header that is not a decimal number).
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The three fixed keys with which the header parts are coded. They must equal the keys of the
// encoder that wrote the task file; a host may set them (MivoSvr --password-start, ...).
struct HeaderKeys {
  std::uint16_t start = 981;
  std::uint16_t multiplier = 12674;
  std::uint16_t addend = 35891;
  bool operator==(const HeaderKeys&) const = default;
};
inline constexpr HeaderKeys kBuiltInHeaderKeys{};

// Length of the header in digits: a value of exactly this length carries an empty password.
inline constexpr std::size_t kStoredHeaderDigits = 39;
// The longest password a task-file value can hold: 39 + 3 x 669 = 2046 digits, and a value is
// read up to 2047 characters.
inline constexpr std::size_t kMaxStoredPasswordLength = 669;

// The bytes of the three-digit groups of `text` (the low 8 bits of each group's number); the
// empty result when the length is not a multiple of 3. Throws ConversionError when a group is
// not three decimal digits.
std::string DigitsToBytes(std::string_view text);

// The reverse of DigitsToBytes: each byte as three decimal digits.
std::string BytesToDigits(std::string_view bytes);

// Decoding direction of the keystream: each byte x gives x XOR (s >> 8), then
// s := ((s + x) * multiplier + addend) mod 65536, starting from s = start. Inputs of every
// length are processed whole.
std::string XorStream(std::string_view bytes, std::uint16_t start, std::uint16_t multiplier,
                      std::uint16_t addend);

// Encoding direction: the inverse of XorStream with the same keys.
std::string XorStreamEncode(std::string_view bytes, std::uint16_t start, std::uint16_t multiplier,
                            std::uint16_t addend);

// The password held by a stored value. Throws ConversionError when the value is shorter than
// the header, its header does not decode to decimal numbers, or its payload's length is not a
// multiple of 3 (a value cut at the task file's value limit, or malformed).
std::string DecodePassword(std::string_view stored, const HeaderKeys& keys = kBuiltInHeaderKeys);

// The stored form of `password` with the given per-value keys (S 0 to 999, M and A 0 to 99999).
std::string EncodePassword(std::string_view password, unsigned start, unsigned multiplier, unsigned addend,
                           const HeaderKeys& keys = kBuiltInHeaderKeys);
// The same with per-value keys drawn at random.
std::string EncodePassword(std::string_view password, const HeaderKeys& keys = kBuiltInHeaderKeys);

}  // namespace ombrel
