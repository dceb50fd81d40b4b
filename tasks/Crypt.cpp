// Stored passwords: digit groups, the keystream in both directions, and the stored form.
#include "tasks/Crypt.h"

#include <cstdio>
#include <random>

namespace ombrel {
namespace {

// A decoded header text read as a decimal integer (optionally signed, leading zeros allowed),
// kept in 16 bits.
std::uint16_t HeaderNumber(std::string_view text, const char* part) {
  // Gives the value modulo 65536, so five digits may exceed 16 bits: "99999" becomes 34463, the
  // same reduction EncodePassword makes when it casts its multiplier and addend.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked after the sign is taken off, so a lone "+" or "-" is refused just like an empty text.
  if (digits.empty()) throw ConversionError(std::string("the stored password's ") + part + " is not a number");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      throw ConversionError(std::string("the stored password's ") + part + " is not a number");
    }
    // The mask keeps a long run of digits from growing without limit. It drops only multiples of
    // 2^24, so the low 16 bits that are returned stay exact.
    value = (value * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFFFFu;
  }
  // Unsigned negation wraps, so "-1" ends as 65535.
  if (negative) value = 0u - value;
  return static_cast<std::uint16_t>(value);
}

std::string_view Range(std::string_view text, std::size_t from, std::size_t count) {
  // substr throws when the start lies past the end; this returns an empty view instead. A count
  // that runs over the end is clipped by substr.
  if (from >= text.size()) return {};
  return text.substr(from, count);
}

}  // namespace

std::string DigitsToBytes(std::string_view text) {
  std::string bytes;
  // A bad length is answered before any character is looked at, so it gives an empty result and no
  // exception. DecodePassword checks the payload length itself because an empty result would pass
  // for an empty password.
  if (text.size() % 3 != 0) return bytes;
  bytes.reserve(text.size() / 3);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned value = 0;
    for (std::size_t k = i; k < i + 3; ++k) {
      char c = text[k];
      if (c < '0' || c > '9') throw ConversionError("the stored password holds a character that is not a digit");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Three digits reach 999 but a byte holds 255, so the number wraps: "300" gives 44.
    bytes.push_back(static_cast<char>(value & 0xFFu));
  }
  return bytes;
}

std::string BytesToDigits(std::string_view bytes) {
  std::string digits;
  digits.reserve(bytes.size() * 3);
  for (char b : bytes) {
    char group[4];
    // The step through unsigned char keeps bytes from 128 up positive where char is signed; byte
    // 255 must print as "255" to fit the three digits and the terminator.
    std::snprintf(group, sizeof group, "%03u", static_cast<unsigned>(static_cast<unsigned char>(b)));
    digits.append(group, 3);
  }
  return digits;
}

std::string XorStream(std::string_view bytes, std::uint16_t start, std::uint16_t multiplier,
                      std::uint16_t addend) {
  std::string out;
  out.reserve(bytes.size());
  std::uint16_t s = start;
  for (char c : bytes) {
    auto x = static_cast<std::uint8_t>(c);
    out.push_back(static_cast<char>(x ^ (s >> 8)));
    // The state is fed with the coded byte x, which both directions know, so they stay in step.
    // The sum is made unsigned before the multiplication because the product can pass 32 bits;
    // wrapping there leaves the low 16 bits right.
    s = static_cast<std::uint16_t>((static_cast<std::uint32_t>(s + x) * multiplier + addend) & 0xFFFFu);
  }
  return out;
}

std::string XorStreamEncode(std::string_view bytes, std::uint16_t start, std::uint16_t multiplier,
                            std::uint16_t addend) {
  std::string out;
  out.reserve(bytes.size());
  std::uint16_t s = start;
  for (char c : bytes) {
    // Here x is the byte after coding, the value XorStream will read. With start 981, multiplier
    // 12674 and addend 35891, "0" (48) gives 48 XOR 3 = 51, the state becomes 8259, and a second
    // "0" gives 48 XOR 32 = 16.
    auto x = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ (s >> 8));
    out.push_back(static_cast<char>(x));
    s = static_cast<std::uint16_t>((static_cast<std::uint32_t>(s + x) * multiplier + addend) & 0xFFFFu);
  }
  return out;
}

std::string DecodePassword(std::string_view stored, const HeaderKeys& keys) {
  if (stored.size() < kStoredHeaderDigits) {
    throw ConversionError("the stored password is shorter than its 39-digit header");
  }
  // Each header part starts the keystream afresh from keys.start, so the parts decode
  // independently of each other.
  auto header = [&](std::size_t from, std::size_t count, const char* part) {
    return HeaderNumber(XorStream(DigitsToBytes(Range(stored, from, count)), keys.start, keys.multiplier, keys.addend),
                        part);
  };
  std::uint16_t s = header(0, 9, "start value");
  std::uint16_t m = header(9, 15, "multiplier");
  std::uint16_t a = header(24, 15, "addend");
  // Comes after the header, so a bad header is reported first. A value cut at 2047 characters
  // leaves 2008 payload digits, one more than 669 whole groups, and is refused here.
  if ((stored.size() - kStoredHeaderDigits) % 3 != 0) {
    throw ConversionError("the stored password has " + std::to_string(stored.size()) +
                          " digits, not 39 plus three per character: it is cut or malformed");
  }
  return XorStream(DigitsToBytes(Range(stored, kStoredHeaderDigits, std::string_view::npos)), s, m, a);
}

std::string EncodePassword(std::string_view password, unsigned start, unsigned multiplier, unsigned addend,
                           const HeaderKeys& keys) {
  // The remainders hold the texts to exactly three and five characters, which become the 9, 15 and
  // 15 digits DecodePassword expects at fixed places.
  char s[8], m[8], a[8];
  std::snprintf(s, sizeof s, "%03u", start % 1000);
  std::snprintf(m, sizeof m, "%05u", multiplier % 100000);
  std::snprintf(a, sizeof a, "%05u", addend % 100000);
  auto part = [&](std::string_view text) {
    return BytesToDigits(XorStreamEncode(text, keys.start, keys.multiplier, keys.addend));
  };
  // The password is coded with the same reduced numbers that the header texts spell; a start of
  // 1234 is written as "234" and used as 234.
  return part(s) + part(m) + part(a) +
         BytesToDigits(XorStreamEncode(password, static_cast<std::uint16_t>(start % 1000),
                                       static_cast<std::uint16_t>(multiplier % 100000),
                                       static_cast<std::uint16_t>(addend % 100000)));
}

std::string EncodePassword(std::string_view password, const HeaderKeys& keys) {
  std::random_device device;
  std::uniform_int_distribution<unsigned> three(0, 999), five(0, 99999);
  return EncodePassword(password, three(device), five(device), five(device), keys);
}

}  // namespace ombrel
