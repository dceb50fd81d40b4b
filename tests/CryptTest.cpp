// Given stored passwords as the front-end writes them, the decoder returns the password, an
// empty one, or a conversion error; the encoder of `MivoSvr encode-password` round-trips.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tasks/Crypt.h"

namespace ombrel {
namespace {

TEST(DigitsToBytes, ReadsThreeDigitGroups) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"065066", "AB"},
      {"000255", std::string("\x00\xff", 2)},
      {"300", std::string(1, static_cast<char>(300 & 255))},  // only the low 8 bits
      {"12", ""},                                              // not a multiple of 3: empty, no error
      {"0650661", ""},
      {"abcd", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DigitsToBytes(c.text), c.bytes) << c.text;
  for (const char* bad : {"abc", "06a", " 65", "-01", "065+10"}) {
    EXPECT_THROW(DigitsToBytes(bad), ConversionError) << bad;
  }
  EXPECT_EQ(BytesToDigits(std::string("\x00\x07\xff", 3)), "000007255");
}

TEST(XorStream, FollowsTheKeystreamWithTheInputByte) {
  // s starts at 0x0100: 0x10 ^ 0x01; then s = (0x0100 + 0x10) * 2 + 3 = 0x0223: 0x20 ^ 0x02.
  EXPECT_EQ(XorStream("\x10\x20", 0x0100, 2, 3), "\x11\x22");
  // The state is kept in 16 bits: (0xFFFF + 0x01) * 1 + 0 wraps to 0.
  EXPECT_EQ(XorStream(std::string("\x01\x00", 2), 0xFFFF, 1, 0), std::string("\xfe\x00", 2));
  for (std::uint16_t k : {0, 1, 0xFFFF}) EXPECT_EQ(XorStream("", k, k, k), "");
}

TEST(DecodePassword, EdgeCases) {
  const std::string empty = EncodePassword("", 12, 345, 6789);
  ASSERT_EQ(empty.size(), kStoredHeaderDigits);
  EXPECT_EQ(DecodePassword(empty), "");

  const std::string secret = EncodePassword("secret", 12, 345, 6789);
  EXPECT_EQ(secret.size(), kStoredHeaderDigits + 3 * 6);
  EXPECT_EQ(DecodePassword(secret), "secret");
  // A payload whose length is not a multiple of 3 is cut or malformed: never the empty password.
  EXPECT_THROW(DecodePassword(empty + "12"), ConversionError);
  EXPECT_THROW(DecodePassword(secret.substr(0, kStoredHeaderDigits + 2)), ConversionError);

  // Header texts with leading zeros ("007", "00003") read as 7 and 3.
  auto header = [](const std::string& text) {
    return BytesToDigits(XorStreamEncode(text, kBuiltInHeaderKeys.start, kBuiltInHeaderKeys.multiplier,
                                         kBuiltInHeaderKeys.addend));
  };
  std::string payload = BytesToDigits(XorStreamEncode("pw", 7, 3, 1));
  EXPECT_EQ(DecodePassword(header("007") + header("00003") + header("00001") + payload), "pw");

  // Too short, empty, or a header that does not decode to numbers: a conversion error.
  for (const std::string& bad : {std::string(), empty.substr(0, 38), std::string(39, 'x'),
                                 header("0a7") + header("00003") + header("00001"),
                                 header("007") + header("     ") + header("00001")}) {
    EXPECT_THROW(DecodePassword(bad), ConversionError) << bad;
  }
}

TEST(DecodePassword, RoundTripsEveryLengthAndByte) {
  std::mt19937 random(7);
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Lengths of 256 bytes and more decode whole: nothing is cut at 256.
  for (std::size_t length = 0; length <= 1100; length += (length < 300 ? 1 : 97)) {
    std::string password;
    for (std::size_t i = 0; i < length; ++i) password.push_back(all[random() % 256]);
    std::string stored = EncodePassword(password);
    ASSERT_EQ(stored.size(), kStoredHeaderDigits + 3 * length);
    ASSERT_EQ(stored.find_first_not_of("0123456789"), std::string::npos);
    ASSERT_EQ(DecodePassword(stored), password) << "length " << length;
  }
}

TEST(DecodePassword, HeaderKeysAreASetting) {
  const HeaderKeys other{1, 2, 3};
  std::string stored = EncodePassword("ftp-pass", 123, 4567, 8901, other);
  EXPECT_EQ(DecodePassword(stored, other), "ftp-pass");
  // With the built-in keys the header does not read as numbers, or reads as others.
  std::string decoded;
  try {
    decoded = DecodePassword(stored);
  } catch (const ConversionError&) {
    decoded = "<error>";
  }
  EXPECT_NE(decoded, "ftp-pass");
}

}  // namespace
}  // namespace ombrel
