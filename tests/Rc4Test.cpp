// Given the cipher and the block coder of archive entries: RC4 gives the standard keystream, and
// a block is stored as a zlib stream exactly when that stream fits into 16384 bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/BlockCoder.h"
#include "archive/Rc4.h"

namespace ombrel {
namespace {

// Turns each byte into two uppercase digits, high half first, so 0xF3 gives "F3". The expected
// cipher strings are compared as text and must be uppercase too.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Crypt works in place: the plaintext copied into data is overwritten by the ciphertext. Each case
// sets up its own Rc4, so no keystream position carries over from the case before.
TEST(Rc4Test, KnownVectors) {
  struct Case {
    std::string key, plain, cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const Case& c : cases) {
    Rc4 rc4;
    rc4.Setup(c.key);
    std::vector<std::uint8_t> data(c.plain.begin(), c.plain.end());
    rc4.Crypt(data.data(), data.size());
    EXPECT_EQ(Hex(data), c.cipher) << c.key;
  }
}

// Splitting 1000 bytes into 333 and 667 must not restart the keystream at the second call. Because
// RC4 only XORs the keystream in, the same Crypt call under a fresh setup of the same key brings
// the plaintext back.
TEST(Rc4Test, KeystreamRunsOnAcrossCallsAndDecryptsBack) {
  Rc4 whole, pieces;
  whole.Setup("password");
  pieces.Setup("password");
  std::vector<std::uint8_t> a(1000, 7), b(1000, 7);
  whole.Crypt(a.data(), a.size());
  pieces.Crypt(b.data(), 333);
  pieces.Crypt(b.data() + 333, 667);
  EXPECT_EQ(a, b);
  Rc4 back;
  back.Setup("password");
  back.Crypt(a.data(), a.size());
  EXPECT_EQ(a, std::vector<std::uint8_t>(1000, 7));
}

// A fixed seed makes the bytes the same on every run; only the low 8 bits of each generator output
// are kept.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

// Entries of every length around the kept keystream's end, in pieces of uneven sizes, under a
// key and then another: the entry cipher gives what RC4 set up afresh for each entry gives.
TEST(Rc4Test, EntryCipherMatchesAFreshSetUpPerEntry) {
  constexpr std::size_t kCached = Rc4EntryCipher::kCachedBytes;
  const std::size_t lengths[] = {0, 1, 7, 16384, 100000, 16384, kCached - 3, kCached,
                                 kCached + 16389, 5, kCached + 1, 64};
  // Must stay at least as long as the longest entry in lengths, since each entry copies its prefix
  // from here.
  const std::vector<std::uint8_t> plain = RandomBytes(kCached + 16389, 11);
  Rc4EntryCipher cipher;
  for (const char* key : {"password", "another"}) {
    cipher.SetKey(key);
    bool first = true;
    for (std::size_t length : lengths) {
      // SetKey alone leaves the cipher at the start of an entry, so StartEntry is called only
      // between entries. The second key goes into the same cipher, which shows that nothing of the
      // first key's keystream is kept.
      if (!first) cipher.StartEntry();
      first = false;
      std::vector<std::uint8_t> expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
      Rc4 fresh;
      fresh.Setup(key);
      fresh.Crypt(expected.data(), expected.size());
      std::vector<std::uint8_t> got(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
      // The piece sizes run 3, 22, 155, 1086, 7603, 13222 and so on. They stay between 1 and
      // 40000, so the loop always moves on. The position advances by the old piece before the next
      // one is worked out, and the min cuts the last piece at the entry's end. An entry of length
      // 0 makes no Crypt call.
      for (std::size_t at = 0, piece = 3; at < length; at += piece, piece = piece * 7 % 40000 + 1) {
        cipher.Crypt(got.data() + at, std::min(piece, length - at));
      }
      ASSERT_EQ(got, expected) << key << ", an entry of " << length << " bytes";
    }
  }
}

// The buffer holds one block, so a stream that unpacks to more than kBlockSize fails the Z_OK
// check. outSize goes in as the capacity and comes back as the real length.
std::vector<std::uint8_t> Inflate(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(kBlockSize);
  uLongf outSize = out.size();
  EXPECT_EQ(uncompress(out.data(), &outSize, data, size), Z_OK);
  out.resize(outSize);
  return out;
}

// Given blocks of various sizes and contents, the length word follows the fit of the zlib stream.
TEST(BlockCoderTest, LengthWordsAtTheEdges) {
  // A positive word is the length of the zlib stream, a negative one is minus the raw size of a
  // stored block. At level 0 the stream is 11 bytes longer than its input: 2 of header, 5 for the
  // stored deflate block and 4 of checksum. So 1 byte gives 12, 16373 bytes give exactly 16384,
  // and 16374 would give 16385 and is stored.
  struct Case {
    const char* what;
    TCompressionLevel level;
    std::size_t size;
    bool random;
    std::int32_t expected;  // 0: any positive value above size
  } cases[] = {
      {"short random block is still zlib", clDefault, 100, true, 0},
      {"full random block is stored (fastest)", clFastest, 16384, true, -16384},
      {"full random block is stored (default)", clDefault, 16384, true, -16384},
      {"full random block is stored (max)", clMax, 16384, true, -16384},
      {"full random block is stored (none)", clNone, 16384, true, -16384},
      {"level 0, 1 byte", clNone, 1, true, 12},
      {"level 0, 16373 bytes is a zlib stream", clNone, 16373, true, 16384},
      {"level 0, 16374 bytes is stored", clNone, 16374, true, -16374},
      {"level 0, full zero block is stored", clNone, 16384, false, -16384},
  };
  for (const Case& c : cases) {
    const auto data = c.random ? RandomBytes(c.size, 42) : std::vector<std::uint8_t>(c.size, 0);
    // Keeping the deflate state or not must make no difference to the length word.
    for (bool reuse : {false, true}) {
      BlockCoder coder(DeflateLevel(c.level), reuse);
      std::vector<std::uint8_t> out(kCodedBufferSize);
      std::int32_t word = 0;
      ASSERT_TRUE(coder.Code(data.data(), data.size(), out.data(), word)) << c.what;
      if (c.expected == 0) {
        EXPECT_GT(word, static_cast<std::int32_t>(c.size)) << c.what;
      } else {
        EXPECT_EQ(word, c.expected) << c.what;
      }
      if (word > 0) {
        EXPECT_EQ(Inflate(out.data(), static_cast<std::size_t>(word)), data) << c.what;
      }
    }
  }
}

// The levels are chosen by what they write: the default level's blocks are as small as zlib's
// level 6 writes them (the format's default), and fastest, default and max each code no larger
// than the one before. The sample is this project's own text.
TEST(BlockCoderTest, LevelsMatchZlibInSize) {
  std::vector<std::vector<std::uint8_t>> blocks;
  for (const char* folder : {"/archive", "/docs"}) {
    std::error_code ec;
    // With an error code, a folder that cannot be opened yields no entries instead of throwing,
    // and the block count below then decides whether to skip.
    for (const auto& entry : std::filesystem::directory_iterator(OMBREL_SOURCE_DIR + std::string(folder), ec)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".cpp" && extension != ".h" && extension != ".md") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> block(kBlockSize);
      // The last, short read fails but still reports its bytes through gcount, so the file's tail
      // is kept: two and a half blocks of text give two full blocks and a half one. The read after
      // that gets nothing and ends the loop.
      while (in.read(reinterpret_cast<char*>(block.data()), kBlockSize) || in.gcount() > 0) {
        block.resize(static_cast<std::size_t>(in.gcount()));
        blocks.push_back(block);
        // The resize above may have shrunk the block, and the next read writes up to kBlockSize
        // bytes into it.
        block.assign(kBlockSize, 0);
      }
    }
  }
  if (blocks.size() < 20) GTEST_SKIP() << "the project's sources are not readable here";

  auto codedSize = [&](TCompressionLevel level) {
    BlockCoder coder(DeflateLevel(level));
    std::vector<std::uint8_t> out(kCodedBufferSize);
    std::size_t total = 0;
    for (const auto& block : blocks) {
      std::int32_t word = 0;
      EXPECT_TRUE(coder.Code(block.data(), block.size(), out.data(), word));
      // A stored block counts with its raw size, the negated word.
      total += static_cast<std::size_t>(word > 0 ? word : -word);
    }
    return total;
  };
  std::size_t zlib6 = 0;
  for (const auto& block : blocks) {
    std::vector<std::uint8_t> out(compressBound(block.size()));
    uLongf size = out.size();
    ASSERT_EQ(compress2(out.data(), &size, block.data(), block.size(), 6), Z_OK);
    // Capped at the raw size, so a block that zlib would enlarge does not inflate the yardstick.
    zlib6 += std::min<std::size_t>(size, block.size());
  }
  const std::size_t fastest = codedSize(clFastest), standard = codedSize(clDefault), max = codedSize(clMax);
  // The default level may be at most 1% larger and 2% smaller than zlib's level 6: for a total of
  // 1000000, between 980000 and 1010000.
  EXPECT_LE(standard, zlib6 + zlib6 / 100) << "zlib level 6 writes " << zlib6;
  EXPECT_GE(standard, zlib6 - zlib6 / 50) << "zlib level 6 writes " << zlib6;
  EXPECT_LE(standard, fastest);
  EXPECT_LE(max, standard);
  EXPECT_EQ(DeflateLevel(clNone), 0);
  // zlib itself takes -1 as its default level, so the refusal expected in AnUnknownLevelFails has
  // to come from the coder.
  EXPECT_EQ(DeflateLevel(static_cast<TCompressionLevel>(9)), -1);
}

// Given a coder that keeps its deflate state, every block's bytes are those of a fresh stream.
TEST(BlockCoderTest, ReusedStateGivesTheBytesOfAFreshStream) {
  std::mt19937 gen(7);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta, "};
  for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
    // One coder lives through all 60 rounds of a level, so state left over from an earlier block
    // would show up as differing bytes.
    BlockCoder reused(DeflateLevel(level), true);
    for (int round = 0; round < 60; ++round) {
      // Between 1 and kBlockSize, never empty.
      const std::size_t size = 1 + gen() % kBlockSize;
      std::vector<std::uint8_t> data(size);
      // Every third block is random and the others are repetitive words, so the kept state passes
      // between data that hardly compresses and data that compresses well.
      if (round % 3 == 0) {
        data = RandomBytes(size, static_cast<unsigned>(round));
      } else {
        std::string text;
        while (text.size() < size) text += words[gen() % 6];
        // The text may run past size by part of a word; only the first size characters are used.
        std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size), data.begin());
      }
      BlockCoder fresh(DeflateLevel(level), false);
      std::vector<std::uint8_t> a(kCodedBufferSize), b(kCodedBufferSize);
      std::int32_t wa = 0, wb = 0;
      ASSERT_TRUE(reused.Code(data.data(), size, a.data(), wa));
      ASSERT_TRUE(fresh.Code(data.data(), size, b.data(), wb));
      ASSERT_EQ(wa, wb);
      // Bytes are compared only for a zlib stream, and only up to its length.
      if (wa > 0) {
        ASSERT_EQ(0, std::memcmp(a.data(), b.data(), static_cast<std::size_t>(wa)));
      }
    }
  }
}

// Constructing the coder with an unknown level raises no error; the failure is reported by Code's
// return value.
TEST(BlockCoderTest, AnUnknownLevelFails) {
  BlockCoder coder(DeflateLevel(static_cast<TCompressionLevel>(9)));
  std::vector<std::uint8_t> data(100, 1), out(kCodedBufferSize);
  std::int32_t word = 0;
  EXPECT_FALSE(coder.Code(data.data(), data.size(), out.data(), word));
}

}  // namespace
}  // namespace ombrel
