// The archive reader against archives written by hand, byte by byte, from the format's
// description (not by the writer): plain, split and self-restoring archives read back whole, and a
// table of damaged archives each stopped with the right volume, offset and message. The tests run
// with blocks inflated in the caller's thread and with read-ahead on a pool of threads, which must
// give the same blocks and the same faults.
// Runs under ThreadSanitizer
#include "archive/ArchiveReader.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "archive/RestorePath.h"
#include "tests/support/HandArchive.h"

namespace ombrel {
namespace {

using namespace hand;

constexpr int32_t kTime = 1483699146;  // 2024-03-15 14:30:20

struct ReadResult {
  ArchiveHeaderInfo header;
  std::vector<ArchiveEntryHead> heads;
  std::vector<std::string> data;  // per entry; the file list's text for it
  std::optional<ArchiveFault> fault;
};

// Threads of the readers ReadAll makes; set by the parameterised tests.
int gReadThreads = 1;

ReadResult ReadAll(std::vector<std::string> volumes, const std::string& password = "") {
  MemoryVolumeSet set(std::move(volumes));
  ArchiveReader reader(set, {password, kListKey, gReadThreads});
  ReadResult result;
  if (reader.Open()) {
    result.header = reader.header();
    ArchiveEntryHead head;
    while (reader.NextEntry(head)) {
      result.heads.push_back(head);
      std::string data;
      if (head.isFileList) {
        std::vector<FileListItem> lines;
        if (!reader.ReadFileList(lines, &data)) break;
      } else {
        std::vector<uint8_t> block;
        while (reader.ReadBlock(block)) data.append(block.begin(), block.end());
      }
      result.data.push_back(data);
    }
    EXPECT_TRUE(reader.ended() || reader.fault());
  }
  result.fault = reader.fault();
  return result;
}

class ReaderThreadsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { gReadThreads = GetParam(); }
  void TearDown() override { gReadThreads = 1; }
};

INSTANTIATE_TEST_SUITE_P(InflateThreads, ReaderThreadsTest, ::testing::Values(1, 3));

TEST(ArchiveReaderTest, TestCipherMatchesThePublishedRc4Vector) {
  std::string text = "Plaintext";
  TestRc4("Key").Crypt(text);
  EXPECT_EQ(text, std::string("\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3", 9));
}

// Given an archive of a file list (encrypted with the list key), an empty file, a file of 16385
// bytes (a stored full block and a one-byte zlib block) and a compressible file, every entry reads
// back with its name, time and data, with and without entry encryption.
TEST_P(ReaderThreadsTest, ReadsSingleVolumeArchiveWithListAndEncryption) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    std::string big = Pattern(16385, 1);
    std::string text(40000, 'a');
    std::string list = "/d/empty\t" + std::to_string(kTime) + "=0\r\n/d/big\t-1=16385\r\n/d/t\t" +
                       std::to_string(kTime) + "=40000\r\n";
    TestRc4 listCipher(kListKey);
    std::string archive = Header("|Daily|2024-03-15 14:30:20||note|", 0, 3);
    archive += Head("FILE:LIST", kTime) + kMagic + Packed(list, &listCipher) + I32(0);
    archive += Head("/d/empty", kTime) + kMagic + I32(0);
    std::optional<TestRc4> c1, c2;
    if (encrypt) c1.emplace("secret"), c2.emplace("secret");
    // One statement per block: the cipher must see the payloads in archive order.
    archive += Head("/d/big", -1) + kMagic;
    archive += Stored(big.substr(0, 16384), c1 ? &*c1 : nullptr);
    archive += Packed(big.substr(16384), c1 ? &*c1 : nullptr) + I32(0);
    archive += Head("/d/t", kTime) + kMagic;
    archive += Packed(text.substr(0, 16384), c2 ? &*c2 : nullptr);
    archive += Packed(text.substr(16384, 16384), c2 ? &*c2 : nullptr);
    archive += Packed(text.substr(32768), c2 ? &*c2 : nullptr) + I32(0);
    uint32_t total = static_cast<uint32_t>(list.size() + 16385 + 40000);
    archive.replace(4 + 33, 4, I32(static_cast<int32_t>(total)));
    archive += I32(0) + Trailer(0);

    ReadResult r = ReadAll({archive}, encrypt ? "secret" : "");
    ASSERT_FALSE(r.fault) << r.fault->Describe();
    EXPECT_EQ(r.header.title, "|Daily|2024-03-15 14:30:20||note|");
    EXPECT_EQ(static_cast<uint32_t>(r.header.totalSize), total);
    EXPECT_EQ(r.header.fileCount, 3);
    EXPECT_EQ(r.header.endTag, 0x4B56494Du);
    ASSERT_EQ(r.heads.size(), 4u);
    EXPECT_TRUE(r.heads[0].isFileList);
    EXPECT_EQ(r.data[0], list);
    EXPECT_EQ(r.heads[1].name, "/d/empty");
    EXPECT_EQ(r.data[1], "");
    EXPECT_EQ(r.heads[2].timeStamp, -1);
    EXPECT_EQ(r.data[2], big);
    EXPECT_EQ(r.data[3], text);
  }
}

// Given a self-restoring archive (a program of 100 bytes in front, start offset 100 in volume 1's
// trailer) split over three volumes, with an entry whose segment in volume 1 holds no blocks and an
// encrypted entry whose keystream runs on across the switch, the data read back whole.
TEST_P(ReaderThreadsTest, ReadsSplitSelfRestoringArchive) {
  const int64_t kStart = 100;
  std::string a = Pattern(20000, 2), b = Pattern(30000, 3);
  TestRc4 ca("pw"), cb("pw");
  std::string v1 = Pattern(kStart, 9) + Header("t", 50000, 2);
  v1 += Head("/x/a", kTime) + kMagic + I32(0) + Switch(2, kStart);
  std::string v2 = kMagic + Stored(a.substr(0, 16384), &ca);
  v2 += Packed(a.substr(16384), &ca) + I32(0);
  v2 += Head("/x/b", kTime) + kMagic + Stored(b.substr(0, 16384), &cb) + I32(0) + Switch(3, 0);
  std::string v3 = kMagic + Packed(b.substr(16384), &cb) + I32(0) + I32(0) + Trailer(0);

  ReadResult r = ReadAll({v1, v2, v3}, "pw");
  ASSERT_FALSE(r.fault) << r.fault->Describe();
  EXPECT_EQ(r.header.startOffset, kStart);
  ASSERT_EQ(r.heads.size(), 2u);
  EXPECT_EQ(r.data[0], a);
  EXPECT_EQ(r.data[1], b);
  EXPECT_EQ(r.heads[0].volume, 1);
  EXPECT_EQ(r.heads[0].offset, static_cast<uint64_t>(kStart + 13));
  EXPECT_EQ(r.heads[1].volume, 2);
}

TEST(ArchiveReaderTest, ArchiveWithoutEntriesIsHeaderEndMarkerAndTrailer) {
  ReadResult r = ReadAll({Header("", 0, 0) + I32(0) + Trailer(0)});
  ASSERT_FALSE(r.fault) << r.fault->Describe();
  EXPECT_TRUE(r.heads.empty());
}

// A table of damaged archives: each is the good two-volume archive below with one change, and the
// reader stops at the first fault, naming its volume, the offset of the record and what is wrong.
TEST_P(ReaderThreadsTest, DamagedArchivesStopAtTheirFirstFault) {
  std::string a = Pattern(16384 + 500, 4);
  // Volume 1: header (13 bytes with title "h"), entry /a (name length at 13), segment magic at 23,
  // blocks from 27: stored full block (16388 bytes), terminator at 16415, switch at 16419.
  std::string v1 = Header("h", 0, 1) + Head("/a", kTime) + kMagic + Stored(a.substr(0, 16384)) +
                   I32(0) + Switch(2, 0);
  std::string v2 = kMagic + Packed(a.substr(16384)) + I32(0) + I32(0) + Trailer(0);
  ASSERT_FALSE(ReadAll({v1, v2}).fault);
  const std::size_t kBlock = 27, kSwitch = 16419;

  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> damage;
    int volume;
    int64_t offset;  // -1: not checked
    const char* message;
  };
  auto put = [](std::string& s, std::size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); };
  std::vector<Case> cases = {
      {"volume 2 missing", [](auto& v) { v.pop_back(); }, 1, kSwitch, "volume 2 is missing"},
      {"volume 1 cut short",
       [](auto& v) { v[0].resize(v[0].size() - 5); }, 1, -1, ""},
      {"start offset beyond the volume",
       [&](auto& v) { put(v[0], v[0].size() - 12, I64(1 << 30)); }, 1, -1, "the archive is truncated"},
      {"negative title length", [&](auto& v) { put(v[0], 0, I32(-1)); }, 1, 0, "title length"},
      {"title longer than the volume",
       [&](auto& v) { put(v[0], 0, I32(1 << 20)); }, 1, 0, "archive header"},
      {"negative file count", [&](auto& v) { put(v[0], 9, I32(-3)); }, 1, 9, "negative"},
      {"more entries than the file count", [&](auto& v) { put(v[0], 9, I32(0)); }, 1, 13,
       "file count"},
      {"name length zero", [&](auto& v) { put(v[0], 13, I32(-7)); }, 1, 13, "name length"},
      {"name length huge", [&](auto& v) { put(v[0], 13, I32(INT_MAX)); }, 1, 13, "name length"},
      {"bad magic", [&](auto& v) { put(v[0], 23, "KW4"); }, 1, 23, "KW3"},
      {"stored block above 16384", [&](auto& v) { put(v[0], kBlock, I32(-16385)); }, 1, kBlock,
       "exceeds 16384"},
      {"length word INT_MIN", [&](auto& v) { put(v[0], kBlock, I32(INT_MIN)); }, 1, kBlock,
       "exceeds 16384"},
      {"compressed block above 16384", [&](auto& v) { put(v[0], kBlock, I32(16385)); }, 1, kBlock,
       "exceeds 16384"},
      {"block runs into the trailer",
       [&](auto& v) { put(v[1], 4, I32(-16000)); }, 2, 4,
       "runs into the volume's trailer"},
      {"zlib stream damaged", [&](auto& v) { v[1][10] ^= 0x55; v[1][11] ^= 0x55; }, 2, 4,
       "does not inflate"},
      {"switch names the wrong volume", [&](auto& v) { put(v[0], kSwitch + 4 + 9, "003"); }, 1,
       kSwitch, "names volume 003"},
      {"later trailer holds a start offset",
       [&](auto& v) { put(v[1], v[1].size() - 12, I64(7)); }, 2, -1, "start offset 7"},
      {"later trailer's end tag differs",
       [&](auto& v) { put(v[1], v[1].size() - 4, "XXXX"); }, 2, -1, "end tag"},
      {"bytes after the end marker",
       [&](auto& v) { v[1].insert(v[1].size() - 12, "junk"); }, 2, -1, "end marker"},
      {"switch with bytes before the trailer",
       [&](auto& v) { v[0].insert(v[0].size() - 12, "zz"); }, 1, -1, "volume switch"},
      {"no end marker (stopped build)",
       [&](auto& v) { v[1].resize(v[1].size() - 16); }, 2, -1, ""},
  };
  // Only the last block of an entry may hold less than 16384 bytes.
  {
    std::string three = Header("h", 0, 1) + Head("/a", kTime) + kMagic + Stored("short") +
                        Stored("more") + I32(0) + I32(0) + Trailer(0);
    ReadResult r = ReadAll({three});
    ASSERT_TRUE(r.fault);
    EXPECT_NE(r.fault->message.find("less than 16384"), std::string::npos) << r.fault->message;
    EXPECT_EQ(r.fault->offset, kBlock + 9);
  }
  // A zlib block that inflates to more than a block's worth.
  {
    std::string over = Header("h", 0, 1) + Head("/a", kTime) + kMagic +
                       Packed(std::string(16385, 'x')) + I32(0) + I32(0) + Trailer(0);
    ReadResult r = ReadAll({over});
    ASSERT_TRUE(r.fault);
    EXPECT_NE(r.fault->message.find("more than 16384"), std::string::npos) << r.fault->message;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> volumes = {v1, v2};
    c.damage(volumes);
    ReadResult r = ReadAll(volumes);
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->volume, c.volume);
    if (c.offset >= 0) {
      EXPECT_EQ(r.fault->offset, static_cast<uint64_t>(c.offset));
    }
    EXPECT_NE(r.fault->message.find(c.message), std::string::npos) << r.fault->message;
  }
}

TEST_P(ReaderThreadsTest, WrongPasswordAndMissingPasswordAreNamed) {
  std::string data(3000, 'q');
  TestRc4 cipher("right");
  std::string archive = Header("", 0, 1) + Head("/f", kTime) + kMagic + Packed(data, &cipher) +
                        I32(0) + I32(0) + Trailer(0);
  EXPECT_EQ(ReadAll({archive}, "right").data.at(0), data);
  auto wrong = ReadAll({archive}, "wrong").fault;
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->message.find("wrong password"), std::string::npos);
  auto none = ReadAll({archive}).fault;
  ASSERT_TRUE(none);
  EXPECT_NE(none->message.find("give its password"), std::string::npos);
}

// The file list is recognised whether or not it was encrypted; a list encrypted with another
// key is a fault that says so.
TEST(ArchiveReaderTest, FileListPlainOrEncrypted) {
  std::string list = "/a\t-1=5\r\n";
  for (const std::string& key : {std::string(), std::string(kListKey), std::string("other")}) {
    SCOPED_TRACE(key);
    std::optional<TestRc4> cipher;
    if (!key.empty()) cipher.emplace(key);
    std::string archive = Header("", 0, 1) + Head("FILE:LIST", kTime) + kMagic +
                          Packed(list, cipher ? &*cipher : nullptr) + I32(0) + I32(0) + Trailer(0);
    ReadResult r = ReadAll({archive});
    if (key == "other") {
      ASSERT_TRUE(r.fault);
      EXPECT_NE(r.fault->message.find("list password"), std::string::npos);
    } else {
      ASSERT_FALSE(r.fault) << r.fault->Describe();
      EXPECT_EQ(r.data.at(0), list);
    }
  }
}

// A file list of `text`, cut into full blocks (the last one shorter), stored or packed, with a
// header that allows `fileCount` files.
std::string ListArchive(const std::string& text, int32_t fileCount, bool packed) {
  std::string blocks;
  for (std::size_t at = 0; at < text.size(); at += 16384) {
    std::string piece = text.substr(at, 16384);
    blocks += packed ? Packed(piece) : Stored(piece);
  }
  return Header("", 0, fileCount) + Head("FILE:LIST", kTime) + kMagic + blocks + I32(0) + I32(0) +
         Trailer(0);
}

// The file list is read as a stream: lines that cross block boundaries (a CR at the end of one
// block and its LF at the start of the next included) come out whole, a handler can stop the walk,
// and hostile lists end with a clear fault at their bound instead of growing memory.
TEST(ArchiveReaderTest, FileListIsReadLineByLineWithinItsBounds) {
  // Lines of 23 bytes: some CR LF pairs straddle the 16384-byte block boundaries.
  std::string text;
  int count = 3000;
  for (int k = 0; k < count; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "/f/%06d\t%d=%d\r\n", k, kTime, k);
    text += line;
  }
  ASSERT_GT(text.size(), 2u * 16384);
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    MemoryVolumeSet set({ListArchive(text, count, packed)});
    ArchiveReader reader(set, {"", ""});
    ASSERT_TRUE(reader.Open());
    ArchiveEntryHead head;
    ASSERT_TRUE(reader.NextEntry(head));
    uint64_t next = 0;
    FileListSummary summary;
    ASSERT_TRUE(reader.ReadFileList(
        [&](const FileListItem& item, std::string_view line) {
          EXPECT_EQ(item.size, next) << line;
          ++next;
          return true;
        },
        &summary))
        << reader.fault()->Describe();
    EXPECT_EQ(summary.lines, static_cast<uint64_t>(count));
    EXPECT_EQ(summary.textBytes, text.size());
    EXPECT_FALSE(reader.NextEntry(head));
    EXPECT_TRUE(reader.ended());
  }
  // A handler that stops: the walk goes on with the next entry.
  {
    MemoryVolumeSet set({ListArchive(text, count, true)});
    ArchiveReader reader(set, {"", ""});
    ASSERT_TRUE(reader.Open());
    ArchiveEntryHead head;
    ASSERT_TRUE(reader.NextEntry(head));
    int seen = 0;
    ASSERT_TRUE(reader.ReadFileList([&](const FileListItem&, std::string_view) { return ++seen < 5; }));
    EXPECT_EQ(seen, 5);
    EXPECT_FALSE(reader.NextEntry(head));
    EXPECT_TRUE(reader.ended()) << (reader.fault() ? reader.fault()->Describe() : "");
  }

  struct Case {
    const char* what;
    std::string text;
    int32_t fileCount;
    const char* message;
  };
  const std::string longPath(ArchiveReader::kMaxFileListLine + 10, 'p');
  std::vector<Case> cases = {
      {"more lines than the file count", text, count - 1, "more lines than the header's file count"},
      {"short lines beyond a zero file count", [] {
         std::string many;
         for (int k = 0; k < 20000; ++k) many += "/a\t-1=0\r\n";
         return many;
       }(), 0, "more lines than the header's file count 0"},
      {"a line longer than any entry name", "/" + longPath + "\t1=2\r\n", 1, "is longer than"},
      {"megabytes without a line end", std::string(3 << 20, 'x'), 1, "is longer than"},
      {"a bad line after good ones", text.substr(0, 23 * 900) + "/x\tnot=a number\r\n", count,
       "is not path TAB time=size"},
      {"no CR LF at the end", text.substr(0, text.size() - 2), count, "does not end with CR LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryVolumeSet set({ListArchive(c.text, c.fileCount, true)});
    ArchiveReader reader(set, {"", ""});
    ASSERT_TRUE(reader.Open());
    ArchiveEntryHead head;
    ASSERT_TRUE(reader.NextEntry(head));
    uint64_t handed = 0;
    EXPECT_FALSE(reader.ReadFileList([&](const FileListItem&, std::string_view) {
      ++handed;
      return true;
    }));
    ASSERT_TRUE(reader.fault());
    EXPECT_NE(reader.fault()->message.find(c.message), std::string::npos) << reader.fault()->message;
    EXPECT_LE(handed, static_cast<uint64_t>(std::max(c.fileCount, 0)));
    EXPECT_FALSE(reader.NextEntry(head));
  }
}

// Volume 1 of 20 to 27 bytes holds a trailer but no room for a header and an end marker: each is
// refused by the start-offset check, never read past. 28 zero bytes are an empty archive.
TEST(ArchiveReaderTest, TinyFirstVolumesAreRefused) {
  for (std::size_t size = 0; size < 28; ++size) {
    SCOPED_TRACE(size);
    std::string volume(size, '\0');
    MemoryVolumeSet set({volume});
    ArchiveReader reader(set, {"", ""});
    EXPECT_FALSE(reader.Open());
    ASSERT_TRUE(reader.fault());
    EXPECT_EQ(reader.fault()->code, 5);
  }
  MemoryVolumeSet empty({std::string(28, '\0')});
  ArchiveReader reader(empty, {"", ""});
  ASSERT_TRUE(reader.Open());
  ArchiveEntryHead head;
  EXPECT_FALSE(reader.NextEntry(head));
  EXPECT_TRUE(reader.ended());
}

TEST(ArchiveReaderTest, FileListLinesAndDosTimes) {
  std::vector<FileListItem> lines;
  std::string error;
  ASSERT_TRUE(ParseFileList("C:\\Data\\report.doc\t1483699146=52736\r\n/a\tb\t-1=0\r\n", lines, error));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].path, "C:\\Data\\report.doc");
  EXPECT_EQ(DosTimeText(lines[0].timeStamp), "2024-03-15 14:30:20");
  EXPECT_EQ(lines[0].size, 52736u);
  EXPECT_EQ(lines[1].path, "/a\tb");
  EXPECT_EQ(lines[1].timeStamp, -1);
  for (const char* bad : {"/a\t1=2", "/a\t1=2\n", "/a 1=2\r\n", "/a\tx=2\r\n", "\t1=2\r\n"})
    EXPECT_FALSE(ParseFileList(bad, lines, error)) << bad;
  EXPECT_FALSE(IsValidDosTime(0));
  EXPECT_TRUE(IsValidDosTime(-1));
  EXPECT_EQ(ArchiveVolumePath("/b/Backup.exe", 2), "/b/Backup.002");
  EXPECT_EQ(ArchiveVolumePath("/b.d/Backup", 12), "/b.d/Backup.012");
  EXPECT_EQ(ArchiveVolumeDigits(1000), "000");
}

// Given entries of many blocks: read whole, left half-read for the next entry, or measured after
// a few blocks, the reader gives what one thread gives; a short block in the middle of a long
// entry is found at its own offset after the blocks before it were handed out.
TEST_P(ReaderThreadsTest, LongEntriesReadSkippedAndMeasured) {
  std::string text;
  while (text.size() < 40 * 16384 + 77) text += "line of text " + std::to_string(text.size()) + "\n";
  text.resize(40 * 16384 + 77);
  TestRc4 cipher("pw");
  std::string archive = Header("h", 0, 3);
  for (int entry = 0; entry < 3; ++entry) {
    archive += Head("/f" + std::to_string(entry), kTime) + kMagic;
    for (std::size_t at = 0; at < text.size(); at += 16384) {
      const std::string part = text.substr(at, 16384);
      archive += (at / 16384) % 3 == 0 ? Stored(part, &cipher) : Packed(part, &cipher);
    }
    archive += I32(0);
    cipher = TestRc4("pw");
  }
  archive += I32(0) + Trailer(0);
  EXPECT_EQ(ReadAll({archive}, "pw").data, std::vector<std::string>(3, text));

  MemoryVolumeSet set({archive});
  ArchiveReader reader(set, {"pw", kListKey, gReadThreads});
  ASSERT_TRUE(reader.Open());
  ArchiveEntryHead head;
  std::vector<uint8_t> block;
  ASSERT_TRUE(reader.NextEntry(head));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(reader.ReadBlock(block));  // then left
  ASSERT_TRUE(reader.NextEntry(head));
  EXPECT_EQ(head.name, "/f1");
  std::string data;
  for (int k = 0; k < 7 && reader.ReadBlock(block); ++k) data.append(block.begin(), block.end());
  std::optional<uint64_t> rest;
  ASSERT_TRUE(reader.MeasureData(rest));
  ASSERT_TRUE(rest);
  EXPECT_EQ(data.size() + *rest, text.size());
  EXPECT_EQ(data, text.substr(0, data.size()));
  ASSERT_TRUE(reader.NextEntry(head));
  data.clear();
  while (reader.ReadBlock(block)) data.append(block.begin(), block.end());
  EXPECT_EQ(data, text);
  EXPECT_FALSE(reader.NextEntry(head));
  EXPECT_TRUE(reader.ended());
  EXPECT_FALSE(reader.fault());

  // Twenty full blocks, a short one, one more: the fault names the last one.
  std::string shortInside = Header("h", 0, 1) + Head("/s", kTime) + kMagic;
  for (int k = 0; k < 20; ++k) shortInside += Packed(text.substr(k * 16384, 16384));
  const std::size_t shortAt = shortInside.size();
  shortInside += Packed("short");
  const std::size_t faultAt = shortInside.size();
  shortInside += Stored("more") + I32(0) + I32(0) + Trailer(0);
  ReadResult r = ReadAll({shortInside});
  ASSERT_TRUE(r.fault);
  EXPECT_NE(r.fault->message.find("less than 16384"), std::string::npos) << r.fault->message;
  EXPECT_EQ(r.fault->offset, faultAt) << "short block at " << shortAt;
}

// A set whose first volume is one archive's and whose later volumes are another's (a crash while
// a set of the same name was being replaced) is refused at the first entry that the file list of
// volume 1 does not account for; a set that is whole, and the changes a file may go through while
// one archive is written, read as before.
TEST_P(ReaderThreadsTest, VolumesOfAnotherArchiveAreRefused) {
  constexpr int32_t kOld = kTime - 86400, kNew = kTime;
  struct File {
    std::string name;
    int32_t time;
    std::string data;
  };
  // Volume 1: the list and the first block of the first file; volume 2: the rest.
  auto archive = [](const std::vector<File>& listed, const std::vector<File>& entries) {
    std::string list;
    for (const File& f : listed) list += f.name + "\t" + std::to_string(f.time) + "=" + std::to_string(f.data.size()) + "\r\n";
    TestRc4 listCipher(kListKey);
    std::string v1 = Header("t", 0, static_cast<int32_t>(listed.size())) + Head("FILE:LIST", kNew) + kMagic +
                     Packed(list, &listCipher) + I32(0);
    const File& first = entries.at(0);
    v1 += Head(first.name, first.time) + kMagic + Stored(first.data.substr(0, 16384)) + I32(0) + Switch(2, 0);
    std::string v2 = kMagic + Packed(first.data.substr(16384)) + I32(0);
    for (std::size_t k = 1; k < entries.size(); ++k)
      v2 += Head(entries[k].name, entries[k].time) + kMagic + Packed(entries[k].data) + I32(0);
    v2 += I32(0) + Trailer(0);
    return std::vector<std::string>{v1, v2};
  };
  const File a{"/x/a", kNew, Pattern(20000, 1)}, b{"/x/b", kOld, Pattern(300, 2)}, c{"/x/c", kOld, Pattern(40, 3)};
  const std::vector<File> files{a, b, c};
  struct Case {
    const char* what;
    std::vector<File> oldEntries;  // what the second volume was written with
    std::vector<File> newList;     // what the first volume's list says
    const char* fault;             // expected in the message; null: reads whole
  };
  File aLonger = a, bNewer = b, aChangedMidway = a;
  aLonger.data += Pattern(5000, 4);
  bNewer.time = kNew;
  aChangedMidway.time = kNew + 2;  // the entry was written after the list: a file that changed
  const std::vector<Case> cases = {
      {"whole set", files, files, nullptr},
      {"a file that grew", {aLonger, b, c}, files, "entry /x/a holds 25000 bytes where the file list of volume 1 gives 20000"},
      {"a file that is gone", files, {a, c}, "entry /x/b is not in the file list of volume 1"},
      {"another order", files, {a, c, b}, "entry /x/c comes out of the order of the file list"},
      {"a file written since", files, {a, bNewer, c}, "entry /x/b is older than the file list of volume 1 says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> set = archive(c.newList, c.oldEntries);
    ReadResult r = ReadAll(set);
    if (!c.fault) {
      ASSERT_FALSE(r.fault) << r.fault->Describe();
      EXPECT_EQ(r.heads.size(), 4u);
      continue;
    }
    ASSERT_TRUE(r.fault);
    EXPECT_EQ(r.fault->volume, 2);
    EXPECT_EQ(r.fault->code, 5);
    EXPECT_NE(r.fault->message.find("volume 2 belongs to another archive"), std::string::npos) << r.fault->message;
    EXPECT_NE(r.fault->message.find(c.fault), std::string::npos) << r.fault->message;

    // The same when the file list is skipped, the data only measured, or not read at all.
    MemoryVolumeSet volumes(set);
    ArchiveReader reader(volumes, {"", kListKey, gReadThreads});
    ASSERT_TRUE(reader.Open());
    ArchiveEntryHead head;
    while (reader.NextEntry(head)) {
      std::optional<uint64_t> size;
      if (!head.isFileList && !reader.MeasureData(size)) break;
    }
    ASSERT_TRUE(reader.fault());
    EXPECT_NE(reader.fault()->message.find(c.fault), std::string::npos) << reader.fault()->message;
  }

  // What one build may hold: a file that changed between the list and its entry (a later time,
  // any length), and in volume 1 a file the list does not have.
  std::vector<std::string> changed = archive(files, {aChangedMidway, b, c});
  changed[1] = kMagic + Packed(Pattern(9000, 5)) + changed[1].substr(4 + Packed(a.data.substr(16384)).size());
  ReadResult r = ReadAll(changed);
  EXPECT_FALSE(r.fault) << r.fault->Describe();
  std::string single = Header("t", 0, 1) + Head("FILE:LIST", kNew) + kMagic + Stored("/x/a\t1=5\r\n") + I32(0) +
                       Head("/x/new", kNew) + kMagic + Stored("new") + I32(0) + I32(0) + Trailer(0);
  r = ReadAll({single});
  EXPECT_FALSE(r.fault) << r.fault->Describe();
  EXPECT_EQ(r.heads.size(), 2u);
}

TEST(ArchiveReaderTest, TitleFieldsOfTheBackupJob) {
  EXPECT_EQ(SplitTitleFields("|Daily|2004-03-05 14:07:11|||"),
            (std::vector<std::string>{"Daily", "2004-03-05 14:07:11", "", ""}));
  EXPECT_EQ(SplitTitleFields("|Daily|t|p|c||"),
            (std::vector<std::string>{"Daily", "t", "p", "c", ""}));
  EXPECT_TRUE(SplitTitleFields("free text").empty());
}

TEST(ArchiveReaderTest, RestorePathsRefuseEscapes) {
  struct Case {
    const char* name;
    std::vector<std::string> components;  // empty: refused
  } cases[] = {
      {"/home/ann/a.txt", {"home", "ann", "a.txt"}},
      {"/home//ann/./a", {}},
      {"C:\\Data\\report.doc", {"C", "Data", "report.doc"}},
      {"\\\\server\\share\\x", {"server", "share", "x"}},
      {"/a/../../etc/passwd", {}},
      {"C:\\Data\\..\\..\\x", {}},
      {"/a/b\\..\\c", {"a", "b\\..\\c"}},
      {"relative/x", {}},
      {"..", {}},
      {"/", {}},
      {"C:", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    std::string error;
    bool ok = RestoreComponents(c.name, components, error);
    EXPECT_EQ(ok, !c.components.empty()) << c.name << ": " << error;
    EXPECT_EQ(components, c.components) << c.name;
  }
  std::vector<std::string> components;
  std::string error;
  EXPECT_FALSE(RestoreComponents(std::string("/a\0b", 4), components, error));
  // Relative names (sealed archives made with -C), where the reader takes them: still no escape.
  struct RelativeCase {
    const char* name;
    std::vector<std::string> components;  // empty: refused
  } relative[] = {
      {"docs/a.txt", {"docs", "a.txt"}},
      {"docs//deep/", {"docs", "deep"}},
      {"a.txt", {"a.txt"}},
      {"docs/../../x", {}},
      {"./a", {}},
      {"..", {}},
      {"/home/ann/a.txt", {"home", "ann", "a.txt"}},
      {"", {}},
  };
  for (const RelativeCase& c : relative) {
    bool ok = RestoreComponents(c.name, components, error, true);
    EXPECT_EQ(ok, !c.components.empty()) << c.name << ": " << error;
    EXPECT_EQ(components, c.components) << c.name;
  }
  if (platform::kPathsHaveDrives) {
    EXPECT_FALSE(RestoreComponents("a\\..\\..\\x", components, error, true));
  }
}

// Back to the original folder: a Windows name keeps its drive or share where paths have drives
// (never the current drive's "\D\..."), and every name goes below "/" where they have none.
TEST(ArchiveReaderTest, OriginalPlacesKeepTheirDriveOrShare) {
  struct Case {
    const char* name;
    bool drives;
    const char* root;
    std::vector<std::string> rest;
  } cases[] = {
      {"C:\\Users\\Anna\\x.txt", true, "C:/", {"Users", "Anna", "x.txt"}},
      {"d:/Données/y.txt", true, "d:/", {"Données", "y.txt"}},
      {"\\\\server\\share\\plans\\z.txt", true, "//server/share/", {"plans", "z.txt"}},
      {"/home/anna/w.txt", true, "/", {"home", "anna", "w.txt"}},
      {"D:/Données/y.txt", false, "/", {"D", "Données", "y.txt"}},
      {"/home/anna/w.txt", false, "/", {"home", "anna", "w.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    std::string error;
    ASSERT_TRUE(RestoreComponents(c.name, components, error)) << c.name << ": " << error;
    EXPECT_EQ(OriginalRestoreRoot(c.name, components, c.drives), c.root) << c.name;
    EXPECT_EQ(components, c.rest) << c.name;
  }
  EXPECT_EQ(RestoreInFolder("C:/", "a"), "C:/a");
  EXPECT_EQ(RestoreInFolder("/x/y", "a"), "/x/y/a");
}

}  // namespace
}  // namespace ombrel
