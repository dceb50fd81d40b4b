// Given source files on a real disk, TBackupFile writes archives whose every byte follows the
// format, collects the files its specifications name, splits volumes, survives faults with the
// right error code, honours stops, and writes the same bytes with its pipeline as with one thread.
// Runs under ThreadSanitizer
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/Backup.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/PathText.h"
#include "platform/fake/FaultyFileSystem.h"
#include "tests/support/ArchiveDecoder.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace stdfs = std::filesystem;
using testing::DecodeArchive;
using testing::DecodedArchive;
using testing::DecodeOptions;
using testing::ReadFileBytes;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string TextBytes(std::size_t n, unsigned seed) {
  static const char* kWords[] = {"archive ", "volume ", "block ", "entry\r\n", "service ", "the ", "of "};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += kWords[gen() % 7];
  s.resize(n);
  return s;
}

struct Events {
  std::vector<std::pair<std::string, int>> progress;
  std::vector<int> disks;
  std::vector<std::pair<int, std::string>> errors;
  int stopAtProgress = -1;  // index of the progress event that clears Continue
  bool refuseDisk = false;
};

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() /
            ("backuptest-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(root_ / "src");
    stdfs::create_directories(root_ / "out");
    stdfs::create_directories(root_ / "tmp");
    auto made = platform::NewFileSystem({platform::Utf8FromPath(root_), Path("tmp")});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fs_ = std::move(*made);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // The text of a path below the test's folder, joined with "/" as the archive stores names
  // ("C:/Users/..." on Windows).
  std::string Path(const std::string& relative) const { return platform::Utf8FromPath(root_) + "/" + relative; }
  std::string Write(const std::string& relative, const std::string& content) {
    const stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return Path(relative);
  }

  // Whether a file keeps its archive attribute cleared. Wine keeps none (every file carries it),
  // so an incremental build there takes every file again; Linux's store and Windows keep it.
  bool ArchiveAttributeKept() {
#ifdef _WIN32
    const std::string probe = Write("probe", "");
    const bool kept = fs_->SetAttributes(probe, 0).ok() && fs_->GetAttributes(probe).ok() &&
                      (*fs_->GetAttributes(probe) & platform::kAttrArchive) == 0;
    stdfs::remove(root_ / "probe");
    return kept;
#else
    return true;
#endif
  }

  static void Attach(TBackupFile& writer, Events& events) {
    writer.OnProgress = [&events](TBackupFile&, const std::string& name, TPercentage percent, bool& cont) {
      events.progress.emplace_back(name, percent);
      if (static_cast<int>(events.progress.size()) - 1 == events.stopAtProgress) cont = false;
    };
    writer.OnNeedDisk = [&events](TBackupFile&, std::uint16_t disk, bool& cont) {
      events.disks.push_back(disk);
      if (events.refuseDisk) cont = false;
    };
    writer.OnError = [&events](TBackupFile&, int code, const std::string& text) {
      events.errors.emplace_back(code, text);
    };
  }

  // A mixed set of sources: text, random, empty, exact block sizes.
  std::vector<std::string> MixedSources() {
    Write("src/a.txt", TextBytes(100000, 1));
    Write("src/b.bin", RandomBytes(40000, 2));
    Write("src/c.empty", "");
    Write("src/d.block", RandomBytes(16384, 3));
    Write("src/e.block1", TextBytes(16385, 4));
    Write("src/sub/f.txt", TextBytes(70000, 5) + RandomBytes(30000, 6));
    return {Path("src") + "/*.* /s"};
  }

  stdfs::path root_;
  std::unique_ptr<platform::FileSystem> fs_;
};

std::string I32(std::int32_t v) {
  std::string s;
  PutI32(s, v);
  return s;
}
std::string I64(std::int64_t v) {
  std::string s;
  PutI64(s, v);
  return s;
}

TEST_F(BackupTest, PropertyWriteRules) {
  TBackupFile w(*fs_);
  EXPECT_EQ(w.Version(), "Backup 6.00, Korvane");
  w.SetVersion("other");
  EXPECT_EQ(w.Version(), "Backup 6.00, Korvane");
  EXPECT_EQ(w.CompressionLevel(), clNone);
  EXPECT_EQ(w.MaxSize(), 0);

  w.SetBackupMode(bmIncremental);
  EXPECT_TRUE(w.SetArchiveFlag());
  w.SetSetArchiveFlag(false);
  EXPECT_FALSE(w.SetArchiveFlag());
  w.SetBackupMode(bmAll);
  EXPECT_FALSE(w.SetArchiveFlag());
  w.SetSetArchiveFlag(true);
  w.SetBackupMode(bmAll);
  EXPECT_TRUE(w.SetArchiveFlag());

  w.SetPassword("x");
  w.SetEncrypt(true);
  w.SetPassword("x");
  EXPECT_TRUE(w.Encrypt());
  w.SetPassword("");
  EXPECT_FALSE(w.Encrypt());
  w.SetEncrypt(true);
  w.SetPassword("");  // unchanged value: Encrypt stays
  EXPECT_TRUE(w.Encrypt());

  w.SetListPassword("L");
  w.SetListEncrypt(true);
  w.SetListPassword("");
  EXPECT_FALSE(w.ListEncrypt());
  EXPECT_EQ(w.ListPassword(), "");
}

TEST_F(BackupTest, ProgressPercentRoundsHalfToEvenAndStaysInRange) {
  struct Case {
    std::uint64_t processed, total;
    int percent;
  } cases[] = {{0, 0, 0},   {5, 0, 0},     {0, 10, 0},  {1, 8, 12},   {3, 8, 38},
               {1, 200, 0}, {3, 200, 2},   {1, 3, 33},  {2, 3, 67},   {10, 10, 100},
               {11, 10, 100}, {(1ull << 40) - 1, 1ull << 40, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressPercent(c.processed, c.total), c.percent) << c.processed << "/" << c.total;
  }
}

TEST_F(BackupTest, ArchiveWithoutEntriesIsHeaderEndMarkerAndTrailer) {
  TBackupFile w(*fs_);
  w.SetBackupTitle("T");
  w.SetEndFlag(kMivkEndFlag);
  const std::string archive = Path("out/none.zar");
  ASSERT_TRUE(w.BackupFiles({Path("src") + "/nothing*"}, archive));
  EXPECT_EQ(ReadFileBytes(archive), I32(1) + "T" + I32(0) + I32(0) + I32(0) + I64(0) + "MIVK");
#ifndef _WIN32
  // The owner's only; Windows has no mode bits to give (an archive takes its folder's access list).
  EXPECT_EQ(stdfs::status(archive).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
#endif
}

// Given files of 0, 16384 and 16385 bytes, the entries hold 0, 1 and 2 blocks, the last one byte.
TEST_F(BackupTest, EntriesBlocksAndTrailerOfASingleVolume) {
  const std::string empty = Write("src/0.dat", "");
  const std::string full = Write("src/1.dat", RandomBytes(16384, 9));
  const std::string more = Write("src/2.dat", RandomBytes(16385, 10));
  TBackupFile w(*fs_);
  w.SetEndFlag(kMivkEndFlag);
  w.SetCompressionLevel(clDefault);
  const std::string archive = Path("out/a.zar");
  ASSERT_TRUE(w.BackupFiles({Path("src/*.dat")}, archive));

  const std::string bytes = ReadFileBytes(archive);
  EXPECT_EQ(bytes.substr(bytes.size() - 12), I64(0) + "MIVK");
  const auto expectedHead = I32(0) + I32(16384 + 16385) + I32(3);
  EXPECT_EQ(bytes.substr(0, 12), expectedHead);
  // The empty file: entry head, then magic and terminator at once.
  const std::string emptyEntry = I32(static_cast<std::int32_t>(empty.size())) + empty;
  const std::size_t at = bytes.find(emptyEntry);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.substr(at + emptyEntry.size() + 4, 8), std::string("KW3\0", 4) + I32(0));

  DecodedArchive a = DecodeArchive(archive);
  ASSERT_TRUE(a.complete) << a.error;
  ASSERT_EQ(a.entries.size(), 3u);
  EXPECT_EQ(a.entries[0].name, empty);
  EXPECT_TRUE(a.entries[0].lengthWords.empty());
  EXPECT_EQ(a.entries[1].lengthWords, std::vector<std::int32_t>{-16384});
  ASSERT_EQ(a.entries[2].lengthWords.size(), 2u);
  EXPECT_EQ(a.entries[2].lengthWords[0], -16384);
  EXPECT_GT(a.entries[2].lengthWords[1], 1);  // one byte as a zlib stream that fits
  EXPECT_EQ(a.entries[2].data, ReadFileBytes(more));
  EXPECT_EQ(a.entries[1].data, ReadFileBytes(full));
  EXPECT_EQ(a.entries[1].time, fs_->Stat(full)->dosTime);
}

// Given a file deleted after collection, it counts in the header but has no entry and no line.
TEST_F(BackupTest, FileListEntryCountsAndLines) {
  const std::string a = Write("src/a.txt", TextBytes(5000, 1));
  const std::string b = Write("src/b.txt", TextBytes(7000, 2));
  const std::string gone = Write("src/c.txt", "xyz");
  TBackupFile w(*fs_);
  w.SetSaveFileID(true);
  w.SetListEncrypt(true);
  w.SetListPassword("0123456789ABCDEF0123456789ABCDEF");
  w.SetCompressionLevel(clFastest);
  Events events;
  Attach(w, events);
  w.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage percent, bool&) {
    if (events.progress.empty()) stdfs::remove(gone);
    events.progress.emplace_back(name, percent);
  };
  const std::string archive = Path("out/list.zar");
  ASSERT_TRUE(w.BackupFiles({Path("src/*.txt")}, archive));

  DecodeOptions keys;
  keys.listPassword = w.ListPassword();
  DecodedArchive d = DecodeArchive(archive, keys);
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.fileCount, 3);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].name, "FILE:LIST");
  const std::string expectedList = FileListLine(a, fs_->Stat(a)->dosTime, 5000) +
                                   FileListLine(b, fs_->Stat(b)->dosTime, 7000);
  EXPECT_EQ(d.entries[0].data, expectedList);
  EXPECT_EQ(d.totalSize, 12000 + expectedList.size());
  EXPECT_EQ(d.entries[1].name, a);
  EXPECT_EQ(d.entries[2].name, b);
  // The list is encrypted: read plain it does not decode to the text.
  DecodedArchive plain = DecodeArchive(archive);
  EXPECT_TRUE(plain.entries.empty() || plain.entries[0].data != expectedList);
  // The temporary list file is gone, and the list's progress name was its path.
  EXPECT_TRUE(stdfs::is_empty(root_ / "tmp"));
  ASSERT_GE(events.progress.size(), 3u);
  EXPECT_NE(events.progress[1].first.find("/tmp/FID"), std::string::npos);
  EXPECT_EQ(events.progress.back(), std::make_pair(std::string(), 100));
  EXPECT_TRUE(events.errors.empty());
}

TEST_F(BackupTest, EncryptionFollowsSwitchesAndPasswords) {
  struct Case {
    bool listEncrypt;
    std::string listPassword;
    bool encrypt;
    std::string password;
  } cases[] = {
      {true, "LISTKEY", false, ""},     {false, "LISTKEY", true, "secret"},
      {true, "LISTKEY", true, "secret"}, {true, "", true, ""},
  };
  const std::string content = RandomBytes(20000, 5) + TextBytes(20000, 6);
  Write("src/x.dat", content);
  Write("src/y.dat", content);
  // An entry whose keystream runs past the part the writer makes once (its blocks are stored, so
  // the payloads are as long as the file), and an entry after it, which starts afresh.
  const std::string large = RandomBytes(4u << 20, 7) + TextBytes(40000, 8);
  Write("big/l.dat", large);
  Write("big/m.dat", content);
  for (const Case& c : cases) {
    TBackupFile w(*fs_);
    w.SetSaveFileID(true);
    w.SetCompressionLevel(clDefault);
    w.SetListPassword(c.listPassword);
    w.SetListEncrypt(c.listEncrypt);
    w.SetPassword(c.password);
    w.SetEncrypt(c.encrypt);
    const std::string archive = Path("out/enc.zar");
    ASSERT_TRUE(w.BackupFiles({Path("src/*.dat"), Path("big/l.dat"), Path("big/m.dat")}, archive));
    DecodeOptions keys;
    if (c.listEncrypt && !c.listPassword.empty()) keys.listPassword = c.listPassword;
    if (c.encrypt && !c.password.empty()) keys.password = c.password;
    DecodedArchive d = DecodeArchive(archive, keys);
    ASSERT_TRUE(d.complete) << d.error << " list=" << c.listEncrypt << " enc=" << c.encrypt;
    ASSERT_EQ(d.entries.size(), 5u);
    for (std::size_t k = 1; k < 5; ++k) {
      EXPECT_EQ(d.entries[k].data, d.entries[k].name == Path("big/l.dat") ? large : content) << d.entries[k].name;
    }
    // Every file starts with the same keystream: their first stored payloads are equal.
    const std::string bytes = ReadFileBytes(archive);
    const std::string firstPayloadOf1 = bytes.substr(bytes.find(std::string("KW3\0", 4), bytes.find("x.dat")) + 8, 64);
    const std::string firstPayloadOf2 = bytes.substr(bytes.find(std::string("KW3\0", 4), bytes.find("y.dat")) + 8, 64);
    EXPECT_EQ(firstPayloadOf1, firstPayloadOf2);
    EXPECT_EQ(firstPayloadOf1 == content.substr(0, 64), keys.password.empty());
  }
}

// Given a tree with sub-folders, hidden and linked folders, a device and duplicates, the
// collected order is depth first, sub-folders before a folder's own files, whether one thread
// lists the folders or several do. Links are never followed: a linked folder, a link to a device
// and a link to a file of the tree are left out, each named once.
TEST_F(BackupTest, CollectionOrderRecursionAndSkips) {
#ifdef _WIN32
  GTEST_SKIP() << "a folder name ending in a blank, symbolic links and /dev/null are Linux's";
#endif
  Write("src/a.txt", "a");
  Write("src/B.TXT", "B");
  Write("src/.g.txt", "g");
  Write("src/sub1/c.txt", "c");
  Write("src/sub1/deep/d.txt", "d");
  Write("src/sub1/deep/er/e.txt", "e");
  Write("src/sub2/e.dat", "e");
  Write("src/sub3/x/y/z.txt", "z");
  Write("src/.hidden/f.txt", "f");
  Write("src/y /s/h.txt", "h");
  stdfs::create_directory_symlink(root_ / "src/sub1", root_ / "src/link");
  stdfs::create_symlink("/dev/null", root_ / "src/dev.txt");
  stdfs::create_symlink(root_ / "src/a.txt", root_ / "src/sub2/to-a.txt");
  const std::vector<std::string> expected = {
      Path("src/sub1/deep/er/e.txt"), Path("src/sub1/deep/d.txt"), Path("src/sub1/c.txt"),
      Path("src/sub3/x/y/z.txt"), Path("src/y /s/h.txt"),
      Path("src/.g.txt"),             Path("src/B.TXT"),          Path("src/a.txt")};
  for (int threads : {1, 3}) {
    TBackupFile w(*fs_);
    w.SetThreadCount(threads);
    std::map<std::string, std::string> skipped;
    w.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
      EXPECT_TRUE(skipped.emplace(path, reason).second) << path;
    };
    const std::string archive = Path("src/own.txt");
    Write("src/own.txt", "old archive");
    ASSERT_TRUE(w.BackupFiles({Path("src") + "/*.TXT /S", Path("src/a.txt"), Path("src/y /s/h.txt"),
                               "  " + Path("src/sub1/c.txt") + "  "},
                              archive));
    DecodedArchive d = DecodeArchive(archive);
    ASSERT_TRUE(d.complete) << d.error;
    std::vector<std::string> names;
    for (const auto& e : d.entries) names.push_back(e.name);
    EXPECT_EQ(names, expected) << threads << " threads";
    EXPECT_EQ(d.fileCount, static_cast<std::int32_t>(expected.size()));
    const std::string link = "a symbolic link, which a backup never follows";
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{{Path("src/dev.txt"), link},
                                                           {Path("src/link"), link},
                                                           {Path("src/sub2/to-a.txt"), link}}));
    EXPECT_EQ(w.SkippedCount(), 3u);
  }
}

// Given incremental mode, a second build finds nothing, and a changed file is taken again.
TEST_F(BackupTest, IncrementalModeUsesTheEmulatedArchiveAttribute) {
  if (!ArchiveAttributeKept()) GTEST_SKIP() << "the archive attribute is not kept here (Wine)";
  const std::string a = Write("src/a.txt", "first");
  Write("src/b.txt", "second");
  auto build = [&](const std::string& name) {
    TBackupFile w(*fs_);
    w.SetBackupMode(bmIncremental);
    EXPECT_TRUE(w.BackupFiles({Path("src/*.txt")}, Path("out/" + name)));
    return DecodeArchive(Path("out/" + name));
  };
  EXPECT_EQ(build("1.zar").entries.size(), 2u);
  EXPECT_EQ(build("2.zar").entries.size(), 0u);
  Write("src/a.txt", "first, changed");
  DecodedArchive third = build("3.zar");
  ASSERT_EQ(third.entries.size(), 1u);
  EXPECT_EQ(third.entries[0].name, a);
  EXPECT_EQ(third.entries[0].data, "first, changed");
}

// Given incremental mode, a build that cannot make its second volume (a link to another file is
// planted under its name) fails naming the cause, writes nothing through the link and clears no
// archive mark; the same build completes once the link is gone, and only then clears the marks.
// A later build whose sources hold the archive's folder leaves the archive and its volumes out.
TEST_F(BackupTest, MarksGoOnlyWithACompleteArchiveWrittenThroughNoLink) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links take a privilege on Windows, and Wine makes none";
#endif
  const std::string a = Write("src/a.bin", RandomBytes(60000, 7));
  const std::string victim = Write("victim", "precious");
  stdfs::create_symlink(victim, root_ / "out/x.002");
  TBackupFile w(*fs_);
  Events events;
  Attach(w, events);
  w.SetBackupMode(bmIncremental);
  w.SetMaxSize(20000);
  EXPECT_FALSE(w.BackupFiles({Path("src/*.*")}, Path("out/x.zar")));
  ASSERT_EQ(events.errors.size(), 1u);
  EXPECT_EQ(events.errors[0].first, kErrCannotWriteArchive);
  EXPECT_NE(w.LastErrorDetail().find("x.002"), std::string::npos) << w.LastErrorDetail();
  EXPECT_EQ(ReadFileBytes(victim), "precious");
  EXPECT_NE(*fs_->GetAttributes(a) & platform::kAttrArchive, 0u);

  stdfs::remove(root_ / "out/x.002");
  EXPECT_TRUE(w.BackupFiles({Path("src/*.*")}, Path("out/x.zar")));
  EXPECT_EQ(*fs_->GetAttributes(a) & platform::kAttrArchive, 0u);

  Write("src/a.bin", RandomBytes(60000, 8));
  TBackupFile again(*fs_);
  ASSERT_TRUE(again.BackupFiles({Path("out/*.*"), Path("src/*.*")}, Path("out/x.zar")));
  DecodedArchive d = DecodeArchive(Path("out/x.zar"));
  ASSERT_TRUE(d.complete) << d.error;
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].name, a);
}

// Given a volume size, entries span volumes, every trailer ends its volume and only the first
// holds the start offset; behind a program the offset is the program's length.
TEST_F(BackupTest, VolumesSplitEntriesAndCarryTheStartOffset) {
  const auto sources = MixedSources();
  for (bool selfRestoring : {false, true}) {
    TBackupFile w(*fs_);
    w.SetEndFlag(kMivkEndFlag);
    w.SetCompressionLevel(clFastest);
    w.SetMaxSize(40000);
    w.SetEncrypt(true);
    w.SetPassword("pw");
    Events events;
    Attach(w, events);
    const std::string first = Path(selfRestoring ? "out/self.exe" : "out/split.zar");
    std::int64_t start = 0;
    if (selfRestoring) {
      const std::string program(3000, 'P');
      Write("out/self.exe", program);
      auto stream = fs_->OpenForAppend(first);
      ASSERT_TRUE(stream.ok());
      start = static_cast<std::int64_t>((*stream)->Position());
      ASSERT_TRUE(w.BackupToStream(sources, *stream, first, start));
      ASSERT_TRUE(*stream);  // the last volume comes back
      EXPECT_TRUE((*stream)->Close().ok());
    } else {
      ASSERT_TRUE(w.BackupFiles(sources, first));
    }
    DecodeOptions keys;
    keys.password = "pw";
    DecodedArchive d = DecodeArchive(first, keys);
    ASSERT_TRUE(d.complete) << d.error;
    EXPECT_GT(d.volumes, 3);
    ASSERT_EQ(d.trailerOffsets.size(), static_cast<std::size_t>(d.volumes));
    EXPECT_EQ(d.trailerOffsets[0], start);
    for (std::size_t v = 1; v < d.trailerOffsets.size(); ++v) EXPECT_EQ(d.trailerOffsets[v], 0);
    for (std::uint32_t tag : d.endTags) EXPECT_EQ(tag, kMivkEndFlag);
    bool spanned = false;
    for (const auto& e : d.entries) {
      EXPECT_EQ(e.data, ReadFileBytes(e.name)) << e.name;
      if (!e.blockVolumes.empty() && e.blockVolumes.front() != e.blockVolumes.back()) spanned = true;
    }
    EXPECT_TRUE(spanned);
    EXPECT_EQ(events.disks.size(), static_cast<std::size_t>(d.volumes - 1));
    EXPECT_EQ(events.disks.front(), 2);
    // Every volume below the limit except by records written without the test.
    for (int v = 2; v <= d.volumes; ++v) {
      const std::string name = VolumePath(first, v);
      EXPECT_LE(stdfs::file_size(name), 40000u) << name;
      EXPECT_EQ(ReadFileBytes(name).substr(0, 4), std::string("KW3\0", 4));
    }
    EXPECT_TRUE(stdfs::exists(Path(selfRestoring ? "out/self.002" : "out/split.002")));
  }
}

// Given MaxSize values too small for any block (1 to 16488, or negative), the writer uses the
// smallest workable size: each later volume takes one block, the first entry starts with an
// empty segment, and the archive is what MaxSize 16489 gives.
TEST_F(BackupTest, TooSmallMaxSizeActsAsTheSmallestWorkable) {
  Write("src/a.bin", RandomBytes(3 * 16384 + 10, 1));
  auto build = [&](std::int32_t maxSize, const std::string& name) {
    TBackupFile w(*fs_);
    w.SetMaxSize(maxSize);
    w.OnNeedDisk = [](TBackupFile&, std::uint16_t, bool&) {};
    EXPECT_TRUE(w.BackupFiles({Path("src/a.bin")}, Path("out/" + name + ".zar")));
    std::string all;
    for (int v = 1; stdfs::exists(VolumePath(Path("out/" + name + ".zar"), v)) || v == 1; ++v) {
      all += ReadFileBytes(v == 1 ? Path("out/" + name + ".zar") : VolumePath(Path("out/" + name + ".zar"), v));
    }
    return all;
  };
  const std::string reference = build(TBackupFile::kMinWorkableMaxSize, "ref");
  DecodedArchive d = DecodeArchive(Path("out/ref.zar"));
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.volumes, 5);
  EXPECT_EQ(d.entries[0].segments, 5);
  EXPECT_EQ(d.entries[0].blockVolumes, (std::vector<int>{2, 3, 4, 5}));
  for (std::int32_t size : {1, 100, 16488, -1, -100000}) {
    EXPECT_EQ(build(size, "s" + std::to_string(size < 0 ? -size : size) + (size < 0 ? "n" : "")), reference) << size;
  }
}

// Given more data than 999 volumes hold, the build ends with error 4 instead of reusing names.
TEST_F(BackupTest, AThousandthVolumeEndsTheBuildWithAWriteError) {
  Write("src/big.bin", RandomBytes(1000 * 16384, 3));
  TBackupFile w(*fs_);
  w.SetMaxSize(TBackupFile::kMinWorkableMaxSize);
  Events events;
  Attach(w, events);
  const std::string first = Path("out/many.zar");
  EXPECT_FALSE(w.BackupFiles({Path("src/big.bin")}, first));
  EXPECT_EQ(events.errors, (std::vector<std::pair<int, std::string>>{{4, "Cannot write to archive!"}}));
  EXPECT_EQ(events.disks.size(), 998u);
  EXPECT_FALSE(stdfs::exists(Path("out/many.000")));
  const std::string last = ReadFileBytes(Path("out/many.999"));
  EXPECT_EQ(last.size(), 4u + 4u + 16384u + 4u);  // magic, one stored block, terminator
  EXPECT_EQ(events.progress.back(), std::make_pair(std::string(), 100));
}

TEST_F(BackupTest, StopAtTheFirstProgressLeavesOnlyTheHeader) {
  Write("src/a.txt", "data");
  TBackupFile w(*fs_);
  w.SetBackupTitle("X");
  Events events;
  events.stopAtProgress = 0;
  Attach(w, events);
  const std::string archive = Path("out/stop.zar");
  EXPECT_FALSE(w.BackupFiles({Path("src/a.txt")}, archive));
  EXPECT_EQ(ReadFileBytes(archive), I32(1) + "X" + I32(4) + I32(1));
  EXPECT_EQ(events.progress.size(), 2u);
  EXPECT_EQ(events.progress.back(), std::make_pair(std::string(), 100));
  EXPECT_TRUE(events.errors.empty());
}

// Given sources of 4 GiB and more, the header holds the low 32 bits of the total size.
TEST_F(BackupTest, HeaderTotalSizeWrapsModulo4GiB) {
  Write("src/big.bin", "");
  stdfs::resize_file(root_ / "src/big.bin", (4ull << 30) + 5);  // sparse
  Write("src/small.bin", "abc");
  TBackupFile w(*fs_);
  Events events;
  events.stopAtProgress = 0;  // the header is written, no entry
  Attach(w, events);
  const std::string archive = Path("out/wrap.zar");
  EXPECT_FALSE(w.BackupFiles({Path("src/*.bin")}, archive));
  EXPECT_EQ(ReadFileBytes(archive), I32(0) + I32(8) + I32(2));
}

// Given a stop requested at a later block, the archive ends with that block's segment
// terminator, and pipeline and single thread stop at the same byte.
TEST_F(BackupTest, StopAtALaterProgressEndsAfterThatBlock) {
  const auto sources = MixedSources();
  std::string previous;
  for (int threads : {1, 4}) {
    TBackupFile w(*fs_);
    w.SetThreadCount(threads);
    w.SetCompressionLevel(clDefault);
    Events events;
    events.stopAtProgress = 9;
    Attach(w, events);
    const std::string archive = Path("out/later" + std::to_string(threads) + ".zar");
    EXPECT_FALSE(w.BackupFiles(sources, archive));
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(events.progress.size(), 11u);
    const std::string bytes = ReadFileBytes(archive);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), I32(0));
    DecodedArchive d = DecodeArchive(archive, {"", "", 0});
    EXPECT_FALSE(d.complete);
    std::size_t blocks = 0;
    for (const auto& e : d.entries) blocks += e.lengthWords.size();
    EXPECT_EQ(blocks, 9u);
    if (!previous.empty()) {
      EXPECT_EQ(bytes, previous);
    }
    previous = bytes;
  }
}

// Given a refusal at the next-disk event (or at the default prompt), volume 1 is complete up to
// its trailer, no volume 2 exists, no stream comes back and no error is reported.
TEST_F(BackupTest, StopAtTheNextDisk) {
  Write("src/a.bin", RandomBytes(100000, 4));
  for (bool useHandler : {true, false}) {
    TBackupFile w(*fs_);
    w.SetMaxSize(50000);
    w.SetEndFlag(kMivkEndFlag);
    platform::UnattendedMessageBox box;
    w.SetMessageBoxHost(&box);
    Events events;
    events.refuseDisk = true;
    Attach(w, events);
    if (!useHandler) w.OnNeedDisk = nullptr;
    const std::string first = Path(useHandler ? "out/nd.zar" : "out/box.zar");
    auto stream = fs_->CreateFile(first);
    ASSERT_TRUE(stream.ok());
    EXPECT_FALSE(w.BackupToStream({Path("src/a.bin")}, *stream, first, 0));
    EXPECT_FALSE(*stream);
    EXPECT_TRUE(events.errors.empty());
    const std::string bytes = ReadFileBytes(first);
    EXPECT_EQ(bytes.substr(bytes.size() - 28), I32(12) + "NEXT:DISK002" + I64(0) + "MIVK");
    EXPECT_FALSE(stdfs::exists(VolumePath(first, 2)));
    if (useHandler) {
      EXPECT_EQ(events.disks, std::vector<int>{2});
    } else {
      EXPECT_EQ(box.Shown(), std::vector<std::string>{"Please insert disk 2 and click OK to continue."});
    }
  }
}

// Given each fault, the build ends with its code, reported once, and the final progress event.
TEST_F(BackupTest, FaultsEndTheBuildWithTheirCode) {
  const std::string a = Write("src/a.bin", RandomBytes(50000, 1));
  const std::string b = Write("src/b.bin", TextBytes(50000, 2));
  struct Case {
    const char* what;
    std::function<void(platform::FaultyFileSystem&)> inject;
    std::string archive;
    int maxSize;
    int code;
  } cases[] = {
      {"source fails to read", [&](auto& f) { f.FailReadAt(b, 16384); }, "out/f2.zar", 0, 1},
      {"archive cannot be created", [&](auto& f) { f.FailCreate(Path("out/f3.zar")); }, "out/f3.zar", 0, 4},
      {"write fails midway", [&](auto& f) { f.FailWriteAfter(Path("out/f4.zar"), 30000); }, "out/f4.zar", 0, 4},
      {"volume cannot be created", [&](auto& f) { f.FailCreate(Path("out/f5.002")); }, "out/f5.zar", 40000, 4},
      {"list file cannot be made", [&](auto& f) { f.FailTempFiles(); }, "out/f6.zar", 0, 7},
      {"disk full", [](auto&) {}, "/dev/full", 0, 4},
  };
  for (const Case& c : cases) {
    platform::FaultyFileSystem faulty(*fs_);
    c.inject(faulty);
    TBackupFile w(faulty);
    w.SetSaveFileID(true);
    w.SetMaxSize(c.maxSize);
    Events events;
    Attach(w, events);
    const std::string archive = c.archive.front() == '/' ? c.archive : Path(c.archive);
    EXPECT_FALSE(w.BackupFiles({Path("src/*.bin")}, archive)) << c.what;
    EXPECT_EQ(events.errors, (std::vector<std::pair<int, std::string>>{{c.code, BackupErrorText(c.code)}}))
        << c.what;
    ASSERT_FALSE(events.progress.empty());
    EXPECT_EQ(events.progress.back(), std::make_pair(std::string(), 100)) << c.what;
    if (archive != "/dev/full" && stdfs::exists(archive)) {
      EXPECT_FALSE(DecodeArchive(archive, {"", "", 0}).complete) << c.what;
    }
  }
}

// Given many sources, one of which cannot be opened, the size pass (spread over threads) leaves
// it out and names it with the reason, whichever thread meets it; the build completes with the
// others, and the file list does not hold it.
TEST_F(BackupTest, TheSizePassOnThreadsLeavesOutAnUnreadableSource) {
  std::vector<std::string> paths;
  for (int k = 0; k < 300; ++k) {
    paths.push_back(Write("many/f" + std::to_string(1000 + k) + ".txt", TextBytes(100 + k, k)));
  }
  for (int threads : {1, 3}) {
    platform::FaultyFileSystem faulty(*fs_);
    faulty.FailOpen(paths[201]);
    TBackupFile w(faulty);
    w.SetThreadCount(threads);
    w.SetSaveFileID(true);
    Events events;
    Attach(w, events);
    std::vector<std::pair<std::string, std::string>> skipped;
    w.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
      skipped.emplace_back(path, reason);
    };
    const std::string archive = Path("out/many" + std::to_string(threads) + ".zar");
    EXPECT_TRUE(w.BackupFiles({Path("many/*.txt")}, archive));
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {paths[201], "injected open failure:"}}));
    DecodedArchive d = DecodeArchive(archive);
    ASSERT_TRUE(d.complete) << d.error;
    ASSERT_EQ(d.entries.size(), 300u);  // the file list and 299 files
    EXPECT_EQ(d.entries[0].data.find(paths[201]), std::string::npos);
    for (const auto& e : d.entries) EXPECT_NE(e.name, paths[201]);
  }
}

// Given a read failure after one block, the entry's segment still ends with its terminator.
TEST_F(BackupTest, AReadFailureClosesTheSegment) {
  Write("src/a.bin", RandomBytes(50000, 1));
  platform::FaultyFileSystem faulty(*fs_);
  faulty.FailReadAt(Path("src/a.bin"), 16384);
  TBackupFile w(faulty);
  const std::string archive = Path("out/r.zar");
  EXPECT_FALSE(w.BackupFiles({Path("src/a.bin")}, archive));
  const std::string bytes = ReadFileBytes(archive);
  EXPECT_EQ(bytes.substr(bytes.size() - 4 - 16384 - 4 - 4, 4), std::string("KW3\0", 4));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), I32(0));
}

// Given a source that could be opened at the size pass but not at its entry, or that was replaced
// by another file in between, it is left out with its reason, and the build completes.
TEST_F(BackupTest, AnEntryThatCannotBeOpenedOrWasReplacedIsLeftOut) {
  const std::string a = Write("src/a.bin", RandomBytes(20000, 1));
  const std::string b = Write("src/b.bin", RandomBytes(100, 2));
  const std::string c = Write("src/c.bin", RandomBytes(100, 3));
  Write("src/other", RandomBytes(100, 4));
  // One thread: the entries are opened one by one as the writer takes them.
  for (int threads : {1}) {
    platform::FaultyFileSystem faulty(*fs_);
    TBackupFile w(faulty);
    w.SetThreadCount(threads);
    Events events;
    Attach(w, events);
    std::vector<std::string> skipped;
    w.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
      skipped.push_back(path + ": " + reason);
    };
    // Armed after the size pass, at the first block of a.bin.
    bool armed = false;
    w.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage, bool&) {
      if (armed || name.empty()) return;
      armed = true;
      faulty.FailOpen(b);
      faulty.BeforeOpen(c, [&] {
        stdfs::copy_file(Path("src/other"), Path("src/c.new"), stdfs::copy_options::overwrite_existing);
        stdfs::rename(Path("src/c.new"), c);
      });
    };
    const std::string archive = Path("out/o" + std::to_string(threads) + ".zar");
    ASSERT_TRUE(w.BackupFiles({Path("src/*.bin")}, archive));
    EXPECT_TRUE(events.errors.empty());
    EXPECT_EQ(skipped, (std::vector<std::string>{b + ": injected open failure:",
                                                 c + ": it was replaced by another file after it was listed"}));
    DecodedArchive d = DecodeArchive(archive);
    ASSERT_TRUE(d.complete) << d.error;
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].name, a);
    EXPECT_EQ(d.entries[0].data, ReadFileBytes(a));
    Write("src/c.bin", RandomBytes(100, 3));
  }
}

// Given files and folders swapped for symbolic links after they were listed (a user's attempt to
// make the backup read a file that is not theirs), the build never reads through a link: the file
// or the file in the linked folder is left out and named, the secret is in no entry.
TEST_F(BackupTest, LinksPutInPlaceAfterTheListingAreNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links take a privilege on Windows, and Wine makes none";
#endif
  const std::string secret = Write("secret/shadow", "root's secret");
  Write("secret/sub/x.txt", "root's other secret");
  const std::string a = Write("src/a.txt", "a");
  const std::string b = Write("src/b.txt", "b");
  const std::string x = Write("src/sub/x.txt", "x");
  for (int threads : {1, 3}) {
    platform::FaultyFileSystem faulty(*fs_);
    faulty.BeforeOpen(b, [&] {
      stdfs::remove(b);
      stdfs::create_symlink(secret, b);
    });
    faulty.BeforeOpen(Path("src/sub/"), [&] {
      stdfs::rename(Path("src/sub"), Path("src/sub.old"));
      stdfs::create_directory_symlink(Path("secret/sub"), Path("src/sub"));
    });
    TBackupFile w(faulty);
    w.SetThreadCount(threads);
    w.SetSourceRoots({Path("src")});
    std::vector<std::string> skipped;
    w.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
      skipped.push_back(path + ": " + reason);
    };
    const std::string archive = Path("out/l" + std::to_string(threads) + ".zar");
    ASSERT_TRUE(w.BackupFiles({a, b, x}, archive));
    EXPECT_EQ(skipped, (std::vector<std::string>{b + ": cannot open: it is a symbolic link",
                                                 x + ": cannot open: the folder " + Path("src/sub") +
                                                     " is a symbolic link"}));
    DecodedArchive d = DecodeArchive(archive);
    ASSERT_TRUE(d.complete) << d.error;
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].name, a);
    EXPECT_EQ(ReadFileBytes(archive).find("secret"), std::string::npos);
    stdfs::remove(b);
    Write("src/b.txt", "b");
    stdfs::remove(Path("src/sub"));
    stdfs::rename(Path("src/sub.old"), Path("src/sub"));
  }
}

// Given a file written to while it is read (same size, new bytes), its entry holds what was read,
// the build completes and names it as changed while it was read, and it keeps its archive mark:
// the next incremental build takes it again, and a file not written to is not taken again.
TEST_F(BackupTest, AFileChangedWhileReadKeepsItsMark) {
  if (!ArchiveAttributeKept()) GTEST_SKIP() << "the archive attribute is not kept here (Wine)";
  const std::string a = Write("src/a.bin", RandomBytes(40000, 1));
  const std::string b = Write("src/b.bin", RandomBytes(100, 2));
  platform::FaultyFileSystem faulty(*fs_);
  TBackupFile w(faulty);
  w.SetThreadCount(1);
  w.SetBackupMode(bmIncremental);
  std::vector<std::string> skipped;
  w.OnSkipFile = [&](TBackupFile&, const std::string& path, const std::string& reason) {
    skipped.push_back(path + ": " + reason);
  };
  faulty.OnFirstRead(a, [&] {
    // A program rewrites the file in place, and even sets its old modification time back.
    const auto when = stdfs::last_write_time(a);
    std::fstream(a, std::ios::in | std::ios::out | std::ios::binary).write("changed", 7);
    stdfs::last_write_time(a, when);
  });
  ASSERT_TRUE(w.BackupFiles({Path("src/*.bin")}, Path("out/c1.zar")));
  EXPECT_EQ(skipped, std::vector<std::string>{a + ": changed while it was read"});
  EXPECT_EQ(w.SkippedCount(), 1u);
  EXPECT_EQ(DecodeArchive(Path("out/c1.zar")).entries.size(), 2u);

  skipped.clear();
  ASSERT_TRUE(w.BackupFiles({Path("src/*.bin")}, Path("out/c2.zar")));
  EXPECT_TRUE(skipped.empty());
  DecodedArchive second = DecodeArchive(Path("out/c2.zar"));
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].name, a);
  EXPECT_EQ(second.entries[0].data, ReadFileBytes(a));
}

// Given a file replaced, after it was read and before the build ends, by another of the same size
// and modification time, the build does not take its mark away: the store compares the file's
// identity and change time too, so the next incremental build takes the new content.
TEST_F(BackupTest, AFileReplacedBeforeTheMarksAreClearedKeepsItsMark) {
  if (!ArchiveAttributeKept()) GTEST_SKIP() << "the archive attribute is not kept here (Wine)";
  const std::string a = Write("src/a.txt", "first");
  const std::string b = Write("src/b.txt", "b");
  TBackupFile w(*fs_);
  w.SetThreadCount(1);
  w.SetBackupMode(bmIncremental);
  w.OnProgress = [&](TBackupFile&, const std::string& name, TPercentage, bool&) {
    if (name != b) return;
    const auto when = stdfs::last_write_time(a);
    Write("src/a.new", "other");
    stdfs::last_write_time(Path("src/a.new"), when);
    stdfs::rename(Path("src/a.new"), a);
  };
  ASSERT_TRUE(w.BackupFiles({Path("src/*.txt")}, Path("out/r1.zar")));
  DecodedArchive first = DecodeArchive(Path("out/r1.zar"));
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries[0].data, "first");
  w.OnProgress = nullptr;
  ASSERT_TRUE(w.BackupFiles({Path("src/*.txt")}, Path("out/r2.zar")));
  DecodedArchive second = DecodeArchive(Path("out/r2.zar"));
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].name, a);
  EXPECT_EQ(second.entries[0].data, "other");
}

// Given a file that shrinks after it was opened, its entry holds what was read and the build
// completes without an error.
TEST_F(BackupTest, AShrinkingSourceKeepsWhatWasRead) {
  const std::string a = Write("src/a.bin", RandomBytes(50000, 1));
  const std::string b = Write("src/b.bin", TextBytes(1000, 2));
  platform::FaultyFileSystem faulty(*fs_);
  faulty.ShrinkAt(a, 20000);
  TBackupFile w(faulty);
  w.SetSaveFileID(true);
  Events events;
  Attach(w, events);
  const std::string archive = Path("out/s.zar");
  EXPECT_TRUE(w.BackupFiles({Path("src/*.bin")}, archive));
  EXPECT_TRUE(events.errors.empty());
  DecodedArchive d = DecodeArchive(archive);
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.entries[1].data, ReadFileBytes(a).substr(0, 20000));
  EXPECT_EQ(d.entries[2].data, ReadFileBytes(b));
  EXPECT_LE(events.progress[events.progress.size() - 2].second, 100);
}

// A file that grows after it was opened: its entry ends with the block in which the size taken
// at opening ran out, so it holds the first bytes of what was added, up to that block's end, and
// the percentage never passes 100.
TEST_F(BackupTest, AGrowingSourceEndsWithTheBlockWhereItsSizeRanOut) {
  const std::string a = Write("src/a.bin", RandomBytes(20000, 1));
  const std::string b = Write("src/b.bin", TextBytes(1000, 2));
  platform::FaultyFileSystem faulty(*fs_);
  faulty.GrowOnFirstRead(a, RandomBytes(30000, 3));
  TBackupFile w(faulty);
  w.SetSaveFileID(true);
  Events events;
  Attach(w, events);
  const std::string archive = Path("out/g.zar");
  EXPECT_TRUE(w.BackupFiles({Path("src/*.bin")}, archive));
  EXPECT_TRUE(events.errors.empty());
  DecodedArchive d = DecodeArchive(archive);
  ASSERT_TRUE(d.complete) << d.error;
  EXPECT_EQ(d.entries[1].data, ReadFileBytes(a).substr(0, 2 * 16384));
  EXPECT_EQ(d.entries[2].data, ReadFileBytes(b));
  for (const auto& [name, percent] : events.progress) EXPECT_LE(percent, 100) << name;
}

TEST_F(BackupTest, ACompressionFailureIsError6AndWritesNoBlock) {
  const std::string a = Write("src/a.bin", TextBytes(1000, 1));
  TBackupFile w(*fs_);
  w.SetCompressionLevel(static_cast<TCompressionLevel>(9));
  Events events;
  Attach(w, events);
  const std::string archive = Path("out/c.zar");
  EXPECT_FALSE(w.BackupFiles({a}, archive));
  EXPECT_EQ(events.errors, (std::vector<std::pair<int, std::string>>{{6, "Compression error!"}}));
  const std::string bytes = ReadFileBytes(archive);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("KW3\0", 4) + I32(0));
  EXPECT_EQ(events.progress.size(), 3u);  // start, the failed block, end
}

TEST_F(BackupTest, BackupToStreamWithoutAStreamOrVolumeName) {
  TBackupFile w(*fs_);
  Events events;
  Attach(w, events);
  std::unique_ptr<platform::WritableFile> none;
  EXPECT_FALSE(w.BackupToStream({Path("src/*")}, none, Path("out/x.zar"), 0));
  EXPECT_TRUE(events.progress.empty());

  Write("src/a.bin", RandomBytes(100000, 1));
  w.SetMaxSize(20000);
  auto stream = fs_->CreateFile(Path("out/one.zar"));
  ASSERT_TRUE(stream.ok());
  EXPECT_TRUE(w.BackupToStream({Path("src/a.bin")}, *stream, "", 0));
  EXPECT_EQ(w.MaxSize(), 0);
  ASSERT_TRUE(*stream);
  EXPECT_TRUE((*stream)->Close().ok());
  EXPECT_TRUE(DecodeArchive(Path("out/one.zar")).complete);
  EXPECT_TRUE(events.disks.empty());
}

TEST_F(BackupTest, WithoutAnErrorHandlerTheErrorGoesToAMessageBox) {
  platform::FaultyFileSystem faulty(*fs_);
  faulty.FailCreate(Path("out/e.zar"));
  TBackupFile w(faulty);
  platform::UnattendedMessageBox box;
  w.SetMessageBoxHost(&box);
  EXPECT_FALSE(w.BackupFiles({Path("src/*")}, Path("out/e.zar")));
  EXPECT_EQ(box.Shown(), std::vector<std::string>{"Cannot write to archive!"});
}

TEST_F(BackupTest, AThrowingProgressHandlerCountsAsAWriteFailure) {
  Write("src/a.bin", RandomBytes(40000, 1));
  TBackupFile w(*fs_);
  Events events;
  Attach(w, events);
  int calls = 0;
  w.OnProgress = [&](TBackupFile&, const std::string&, TPercentage, bool&) {
    if (++calls == 2) throw std::runtime_error("handler failed");
  };
  EXPECT_FALSE(w.BackupFiles({Path("src/a.bin")}, Path("out/t.zar")));
  EXPECT_EQ(events.errors.size(), 1u);
  EXPECT_EQ(events.errors[0].first, 4);
}

// Given the same sources, the pipeline writes byte for byte what one thread writes, with the
// same events, at every level, with encryption and volumes.
TEST_F(BackupTest, PipelineWritesWhatOneThreadWrites) {
  auto sources = MixedSources();
  // Enough small files and a file large enough that hand-overs between threads split inside
  // files and between them.
  for (int k = 0; k < 150; ++k) Write("src/many/" + std::to_string(k) + ".txt", TextBytes(100 + 397 * k, 100 + k));
  Write("src/large.bin", TextBytes(200000, 7) + RandomBytes(150000, 8));
  for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
    for (int maxSize : {0, 60000}) {
      std::string reference;
      std::vector<std::pair<std::string, int>> referenceEvents;
      for (int threads : {1, 2, 5}) {
        TBackupFile w(*fs_);
        w.SetThreadCount(threads);
        w.SetCompressionLevel(level);
        w.SetMaxSize(maxSize);
        w.SetSaveFileID(true);
        w.SetListEncrypt(true);
        w.SetListPassword("LIST");
        w.SetEncrypt(true);
        w.SetPassword("pw");
        Events events;
        Attach(w, events);
        const std::string first = Path("out/p" + std::to_string(threads) + ".zar");
        ASSERT_TRUE(w.BackupFiles(sources, first));
        std::string all;
        for (int v = 1; v == 1 || stdfs::exists(VolumePath(first, v)); ++v) {
          all += ReadFileBytes(v == 1 ? first : VolumePath(first, v));
        }
        // The list entry's time stamp is the time of its temporary file: mask it.
        const std::size_t list = all.find("FILE:LIST");
        ASSERT_NE(list, std::string::npos);
        all.replace(list + 9, 4, "TIME");
        // The list file's temporary name differs between builds; compare without it.
        for (auto& e : events.progress) {
          if (e.first.find("/tmp/FID") != std::string::npos) e.first = "FID";
        }
        if (threads == 1) {
          reference = all;
          referenceEvents = events.progress;
          DecodedArchive d = DecodeArchive(first, {"pw", "LIST", -1});
          ASSERT_TRUE(d.complete) << d.error;
        } else {
          EXPECT_TRUE(all == reference) << "level " << level << " max " << maxSize << " threads " << threads;
          EXPECT_EQ(events.progress, referenceEvents);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ombrel
