// The zar tool end to end, on real files: archives built by `zar create` (the writer) over random
// trees and read back by `zar test`, `zar list` and `zar extract` (the independent reader), at every
// level, with and without encryption, whole, split so that entries span volumes, and behind a
// self-restore program; damaged archives; extraction modes; names that try to escape the folder.
// Runs under ThreadSanitizer
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "archive/ShownText.h"

#include "platform/Process.h"
#include "tests/support/HandArchive.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::WriteFileBytes;

namespace ombrel {
namespace {

void SetTime(const fs::path& path, std::time_t when) {
  fs::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
}

std::time_t TimeOf(const fs::path& path) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(path))));
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ZarRun {
  int code = 0;
  std::string out, err;
};

class ZarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("zarTest-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs zar with `args` (already quoted), `input` on standard input.
  // `as`: what runs zar (setpriv with its options, say); empty: zar itself.
  ZarRun Zar(const std::string& args, const std::string& input = "", const std::string& as = "") {
    WriteFileBytes(dir_ / "in.txt", input);
    std::string command = "OMBREL_HOME=" + Quote(dir_.string()) + " " + as + Quote(ZAR_PATH) + " " +
                          args + " <" + Quote((dir_ / "in.txt").string()) + " >" +
                          Quote((dir_ / "out.txt").string()) + " 2>" +
                          Quote((dir_ / "err.txt").string());
    auto status = platform::SpawnAndWait({"/bin/sh", "-c", command});
    ZarRun run;
    run.code = status.ok() ? *status : -1;
    run.out = ReadFileBytes(dir_ / "out.txt");
    run.err = ReadFileBytes(dir_ / "err.txt");
    return run;
  }

  // A random tree of files with sizes around the block size, text-like and random contents and
  // even-second times in the past; returns path -> contents.
  std::map<fs::path, std::string> MakeTree(const fs::path& root, unsigned seed) {
    std::mt19937 random(seed);
    const std::size_t sizes[] = {0, 1, 100, 16383, 16384, 16385, 40000, 70000};
    const char* folders[] = {"", "a", "a/b", "a/b/c", "d", "d e"};
    std::map<fs::path, std::string> files;
    for (int k = 0; k < 12; ++k) {
      std::size_t size = sizes[random() % std::size(sizes)];
      std::string bytes(size, '\0');
      bool text = random() % 2;
      for (auto& c : bytes) c = text ? "abc de\n"[random() % 7] : static_cast<char>(random());
      fs::path path = root / folders[random() % std::size(folders)] / ("f" + std::to_string(k));
      WriteFileBytes(path, bytes);
      SetTime(path, 1600000000 + static_cast<std::time_t>(random() % 100000000) * 2);
      files[path] = bytes;
    }
    return files;
  }

  // Every file of `files` found below `out` + its full path, with its contents and time.
  void ExpectRestored(const std::map<fs::path, std::string>& files, const fs::path& out) {
    for (const auto& [path, bytes] : files) {
      fs::path restored = out / path.relative_path();
      ASSERT_TRUE(fs::exists(restored)) << restored;
      EXPECT_EQ(ReadFileBytes(restored), bytes) << restored;
      EXPECT_EQ(TimeOf(restored), TimeOf(path)) << restored;
    }
  }

  std::vector<std::string> Volumes(const fs::path& first) {
    std::vector<std::string> volumes{ReadFileBytes(first)};
    for (int n = 2;; ++n) {
      fs::path next = first;
      char ext[16];
      std::snprintf(ext, sizeof ext, ".%03d", n % 1000);
      next.replace_extension(ext);
      if (!fs::exists(next)) break;
      volumes.push_back(ReadFileBytes(next));
    }
    return volumes;
  }

  fs::path dir_;
};

// Given random trees, every level, encryption off and on, and volume sizes of none, 17 KiB (entries
// span volumes, and some segment holds no blocks before a switch) and 40 KiB: zar test passes and
// zar extract restores every file with its bytes and time.
TEST_F(ZarTest, RoundTripsEveryLevelEncryptionAndVolumeSize) {
  bool sawEmptySegmentSwitch = false;
  unsigned seed = 1;
  for (int level = 0; level <= 3; ++level) {
    for (bool encrypt : {false, true}) {
      for (int volumeKiB : {0, 17, 40}) {
        SCOPED_TRACE("level " + std::to_string(level) + (encrypt ? " encrypted" : "") +
                     " volume " + std::to_string(volumeKiB));
        fs::path root = dir_ / ("src" + std::to_string(seed));
        auto files = MakeTree(root, seed++);
        fs::path archive = dir_ / ("a" + std::to_string(seed) + ".zar");
        std::string password = encrypt ? "pass word" : "";
        std::string pwFlag = encrypt ? " --password-stdin" : "";
        ZarRun created = Zar("create --format 1 " + Quote(archive.string()) + " " + Quote(root.string() + "/* /s") +
                              " --level " + std::to_string(level) + " --volume-size " +
                              std::to_string(volumeKiB) + pwFlag,
                          password + "\n");
        ASSERT_EQ(created.code, 0) << created.err;
        auto volumes = Volumes(archive);
        if (volumeKiB == 0) {
          EXPECT_EQ(volumes.size(), 1u);
        } else if (volumeKiB == 17) {
          EXPECT_GT(volumes.size(), 2u);
        }
        const std::string emptySwitch = hand::kMagic + hand::I32(0) + hand::I32(12) + "NEXT:DISK";
        for (const auto& v : volumes)
          if (v.find(emptySwitch) != std::string::npos) sawEmptySegmentSwitch = true;

        ZarRun tested = Zar("test " + Quote(archive.string()) + pwFlag, password + "\n");
        EXPECT_EQ(tested.code, 0) << tested.err;
        EXPECT_NE(tested.out.find("OK, 12 files"), std::string::npos) << tested.out;
        fs::path out = dir_ / ("out" + std::to_string(seed));
        ZarRun extracted = Zar("extract " + Quote(archive.string()) + " --full-path -C " +
                                Quote(out.string()) + pwFlag,
                            password + "\n");
        ASSERT_EQ(extracted.code, 0) << extracted.err;
        ExpectRestored(files, out);
        if (encrypt) {  // without the password the entries do not decode
          EXPECT_NE(Zar("test " + Quote(archive.string())).code, 0);
        }
      }
    }
  }
  EXPECT_TRUE(sawEmptySegmentSwitch);
}

// A set left mixed by a crash while it was being replaced (the new first volume in place, the
// later volumes still the previous archive's) is refused by test and extract, which restores no
// file of which part is one archive's and part the other's.
TEST_F(ZarTest, MixedVolumeSetsAreRefused) {
  const fs::path src = dir_ / "src";
  std::mt19937 random(5);
  auto bytes = [&](std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  };
  WriteFileBytes(src / "a", bytes(120000));
  WriteFileBytes(src / "b", bytes(30000));
  WriteFileBytes(src / "c", bytes(50000));
  SetTime(src / "a", 1600000000);
  SetTime(src / "b", 1600000000);
  SetTime(src / "c", 1600000000);
  auto create = [&](const std::string& folder) {
    fs::create_directories(dir_ / folder);
    ASSERT_EQ(Zar("create --format 1 " + Quote((dir_ / folder / "mix.zar").string()) + " " + Quote(src.string() + "/*") +
                  " --level 0 --volume-size 40")
                  .code,
              0);
  };
  create("old");
  const std::string newA = bytes(125000);  // changed since: longer, later
  WriteFileBytes(src / "a", newA);
  SetTime(src / "a", 1600003600);
  create("new");
  const auto oldSet = Volumes(dir_ / "old" / "mix.zar"), newSet = Volumes(dir_ / "new" / "mix.zar");
  ASSERT_GE(oldSet.size(), 4u);
  ASSERT_GE(newSet.size(), 4u);
  fs::create_directories(dir_ / "mix");
  WriteFileBytes(dir_ / "mix" / "mix.zar", newSet[0]);
  for (std::size_t n = 2; n <= oldSet.size(); ++n)
    WriteFileBytes(dir_ / "mix" / ("mix.00" + std::to_string(n)), oldSet[n - 1]);
  const std::string archive = (dir_ / "mix" / "mix.zar").string();

  ZarRun tested = Zar("test " + Quote(archive));
  EXPECT_EQ(tested.code, 2);
  EXPECT_NE(tested.err.find("volume 2 belongs to another archive"), std::string::npos) << tested.err;
  const fs::path out = dir_ / "out";
  ZarRun extracted = Zar("extract " + Quote(archive) + " --full-path -C " + Quote(out.string()));
  EXPECT_NE(extracted.code, 0);
  EXPECT_NE(extracted.err.find("volume 2 belongs to another archive"), std::string::npos) << extracted.err;
  const fs::path restoredA = out / (src / "a").relative_path();
  EXPECT_TRUE(!fs::exists(restoredA) || ReadFileBytes(restoredA) == newA);
  EXPECT_EQ(Zar("test " + Quote((dir_ / "new" / "mix.zar").string())).code, 0);
}

// A wrong password, or none for an encrypted archive, restores nothing, also when the first
// file did not compress: its stored blocks decode under any password, so extraction first reads
// up to a compressed block and writes only when that decodes. A file in place stays as it was.
TEST_F(ZarTest, AWrongPasswordWritesNothing) {
  const fs::path root = dir_ / "src";
  std::mt19937 random(3);
  std::string noise(50000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  WriteFileBytes(root / "a-noise", noise);
  WriteFileBytes(root / "b-text", std::string(50000, 't'));
  const fs::path archive = dir_ / "p.zar";
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive.string()) + " " + Quote(root.string() + "/*") + " --password-stdin",
                "right\n")
                .code,
            0);
  const fs::path out = dir_ / "out";
  const fs::path kept = out / (root / "a-noise").relative_path();
  WriteFileBytes(kept, "keep me");
  for (const std::string& password : {std::string("wrong"), std::string()}) {
    SCOPED_TRACE("password \"" + password + "\"");
    ZarRun extracted = Zar("extract " + Quote(archive.string()) + " --full-path -C " + Quote(out.string()) +
                               (password.empty() ? "" : " --password-stdin"),
                           password + "\n");
    EXPECT_NE(extracted.code, 0);
    EXPECT_NE(extracted.err.find("nothing was written"), std::string::npos) << extracted.err;
    EXPECT_EQ(ReadFileBytes(kept), "keep me");
    EXPECT_FALSE(fs::exists(out / (root / "b-text").relative_path()));
  }
  ZarRun right = Zar("extract " + Quote(archive.string()) + " --full-path -C " + Quote(out.string()) +
                         " --password-stdin",
                     "right\n");
  ASSERT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(ReadFileBytes(kept), noise);
}

// A self-restoring archive: the program in front, the start offset in volume 1's trailer, whole
// and split (Backup.exe, Backup.002, ...); all three readers find the archive.
TEST_F(ZarTest, SelfRestoringArchivesWholeAndSplit) {
  fs::path program = dir_ / "restore-program";
  WriteFileBytes(program, "MZ" + hand::Pattern(5000, 7));
  auto files = MakeTree(dir_ / "src", 99);
  for (int volumeKiB : {0, 20}) {
    SCOPED_TRACE(volumeKiB);
    fs::path archive = dir_ / ("Backup" + std::to_string(volumeKiB) + ".exe");
    ZarRun created = Zar("create --format 1 " + Quote(archive.string()) + " " +
                      Quote((dir_ / "src").string() + "/* /s") + " --self-restore " +
                      Quote(program.string()) + " --volume-size " + std::to_string(volumeKiB));
    ASSERT_EQ(created.code, 0) << created.err;
    auto volumes = Volumes(archive);
    EXPECT_EQ(volumes[0].substr(0, 5002), ReadFileBytes(program));
    EXPECT_NE(fs::status(archive).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(volumes.size() > 1, volumeKiB != 0);
    ZarRun listed = Zar("list --json " + Quote(archive.string()));
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto json = nlohmann::json::parse(listed.out);
    EXPECT_EQ(json["startOffset"], 5002);
    EXPECT_EQ(json["volumes"], volumes.size());
    EXPECT_EQ(Zar("test " + Quote(archive.string())).code, 0);
    fs::path out = dir_ / ("out" + std::to_string(volumeKiB));
    ASSERT_EQ(Zar("extract " + Quote(archive.string()) + " --full-path -C " + Quote(out.string())).code, 0);
    ExpectRestored(files, out);
  }
}

// zar list --json: the title's fields (the stored password never shown), header figures, and
// every entry with its size and time.
TEST_F(ZarTest, ListShowsTitleFieldsHeaderAndEntries) {
  auto files = MakeTree(dir_ / "src", 5);
  fs::path archive = dir_ / "l.zar";
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive.string()) + " " + Quote((dir_ / "src").string() + "/* /s") +
                " --title '|Daily|2024-03-15 14:30:20|S3cr3t|my comment|' --end-flag ABCD")
                .code,
            0);
  ZarRun listed = Zar("list --json " + Quote(archive.string()));
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("S3cr3t"), std::string::npos);
  auto json = nlohmann::json::parse(listed.out);
  EXPECT_EQ(json["titleFields"]["task"], "Daily");
  EXPECT_EQ(json["titleFields"]["time"], "2024-03-15 14:30:20");
  EXPECT_EQ(json["titleFields"]["passwordSet"], true);
  EXPECT_EQ(json["titleFields"]["comment"], "my comment");
  EXPECT_EQ(json["endTag"], "ABCD");
  EXPECT_EQ(json["fileCount"], 12);
  ASSERT_EQ(json["entries"].size(), 13u);
  EXPECT_EQ(json["entries"][0]["name"], "FILE:LIST");
  uint64_t total = json["entries"][0]["size"];
  for (std::size_t k = 1; k < 13; ++k) {
    const auto& e = json["entries"][k];
    fs::path path = e["name"].get<std::string>();
    ASSERT_TRUE(files.count(path)) << path;
    EXPECT_EQ(e["size"], files[path].size());
    EXPECT_FALSE(e["time"].is_null());
    total += files[path].size();
  }
  EXPECT_EQ(json["totalSize"], total);
  ZarRun text = Zar("list -v " + Quote(archive.string()));
  EXPECT_NE(text.out.find("Password:     set"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("S3cr3t"), std::string::npos);
}

// Damaged split archives: zar test and zar extract exit non-zero and name the volume and the
// offset of the first fault.
TEST_F(ZarTest, DamagedArchivesNameVolumeAndOffset) {
  MakeTree(dir_ / "src", 11);
  fs::path archive = dir_ / "d.zar";
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive.string()) + " " + Quote((dir_ / "src").string() + "/* /s") +
                " --level 2 --volume-size 17")
                .code,
            0);
  ASSERT_GE(Volumes(archive).size(), 3u);
  const fs::path v2 = dir_ / "d.002", v3 = dir_ / "d.003";
  const std::string good2 = ReadFileBytes(v2), good3 = ReadFileBytes(v3);
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* expected;
  } cases[] = {
      {"volume 3 missing", [&] { fs::remove(v3); }, "volume 3 is missing"},
      {"volume 2 cut short", [&] { WriteFileBytes(v2, good2.substr(0, good2.size() - 1)); }, "volume 2 ("},
      {"length word of volume 2's first block damaged",
       [&] {
         std::string bad = good2;
         bad[5] ^= 0x40;
         WriteFileBytes(v2, bad);
       },
       "volume 2 ("},
      {"magic of volume 3 damaged",
       [&] {
         std::string bad = good3;
         bad[0] = 'X';
         WriteFileBytes(v3, bad);
       },
       "volume 3 (" },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(v2, good2);
    WriteFileBytes(v3, good3);
    c.damage();
    ZarRun tested = Zar("test " + Quote(archive.string()));
    EXPECT_NE(tested.code, 0);
    EXPECT_NE(tested.err.find(c.expected), std::string::npos) << tested.err;
    EXPECT_NE(tested.err.find("offset"), std::string::npos) << tested.err;
    ZarRun extracted = Zar("extract " + Quote(archive.string()) + " --full-path -C " +
                        Quote((dir_ / "x").string()));
    EXPECT_NE(extracted.code, 0);
  }
}

// Extraction modes against files already on disk: a (older on disk), b (newer on disk), c (not on
// disk).
TEST_F(ZarTest, ExtractModesDecideByExistenceAndTime) {
  fs::path src = dir_ / "src";
  for (const char* name : {"a", "b", "c"}) {
    WriteFileBytes(src / name, std::string("new ") + name);
    SetTime(src / name, 1700000000);
  }
  fs::path archive = dir_ / "m.zar";
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive.string()) + " " + Quote(src.string() + "/*")).code, 0);
  struct Case {
    const char* mode;
    const char* restored;  // which of a, b, c end up with the archive's contents
  } cases[] = {{"all", "abc"},     {"no-overwrite", "c"},   {"newer", "ac"},
               {"existing", "ab"}, {"existing-newer", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path out = dir_ / (std::string("out-") + c.mode);
    WriteFileBytes(out / "a", "old a");
    SetTime(out / "a", 1600000000);
    WriteFileBytes(out / "b", "old b");
    SetTime(out / "b", 1800000000);
    ZarRun run = Zar("extract " + Quote(archive.string()) + " -C " + Quote(out.string()) +
                  " --names-only --mode " + c.mode);
    ASSERT_EQ(run.code, 0) << run.err;
    for (std::string name : {"a", "b", "c"}) {
      bool want = std::string(c.restored).find(name) != std::string::npos;
      if (want) {
        EXPECT_EQ(ReadFileBytes(out / name), "new " + name) << name;
        EXPECT_EQ(TimeOf(out / name), 1700000000) << name;
      } else {
        EXPECT_NE(ReadFileBytes(out / name), "new " + name) << name;
      }
    }
  }
}

// Entry names that lead outside the folder, and symbolic links in the folder that would, are
// refused; the sound entries are restored; nothing is written outside; the exit code says so.
TEST_F(ZarTest, ExtractionNeverWritesOutsideTheFolder) {
  using namespace hand;
  std::string list;
  std::string archive = Header("", 0, 8);
  for (const char* name : {"/ok/file", "/../escape1", "/a/../../escape2", "C:\\..\\escape3",
                           "relative/escape4", "/link/escape5", "/filelink", "/ok/.."}) {
    archive += Head(name, 1483699146) + kMagic + Stored(name) + I32(0);
  }
  archive += I32(0) + Trailer(0);
  fs::path path = dir_ / "evil.zar";
  WriteFileBytes(path, archive);
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFileBytes(outside / "target", "untouched");
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  fs::create_directory_symlink(outside, out / "link");
  fs::create_symlink(outside / "target", out / "filelink");

  ZarRun run = Zar("extract " + Quote(path.string()) + " --full-path -C " + Quote(out.string()));
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(ReadFileBytes(out / "ok" / "file"), "/ok/file");
  EXPECT_NE(run.out.find("1 restored"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("7 refused"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(ReadFileBytes(outside / "target"), "untouched");
  EXPECT_TRUE(fs::is_symlink(out / "filelink"));
  std::vector<fs::path> outsideFiles;
  for (const auto& e : fs::recursive_directory_iterator(dir_))
    if (e.path().filename().string().find("escape") != std::string::npos) outsideFiles.push_back(e.path());
  EXPECT_TRUE(outsideFiles.empty()) << outsideFiles.front();
  EXPECT_NE(Zar("test " + Quote(path.string())).code, 0);

  // With --names-only only the file names count, and ".." as a name is still refused.
  fs::path flat = dir_ / "flat";
  ZarRun flatRun = Zar("extract " + Quote(path.string()) + " --names-only -C " + Quote(flat.string()));
  EXPECT_EQ(ReadFileBytes(flat / "file"), "/ok/file");
  EXPECT_EQ(ReadFileBytes(flat / "escape1"), "");  // refused: ".." component
  EXPECT_EQ(ReadFileBytes(flat / "escape5"), "/link/escape5");
  EXPECT_EQ(flatRun.code, 1);
}

std::vector<std::string> EntryNames(const std::string& listJson) {
  std::vector<std::string> names;
  auto json = nlohmann::json::parse(listJson);
  for (const auto& e : json["entries"])
    if (!e["fileList"].get<bool>()) names.push_back(e["name"]);
  std::sort(names.begin(), names.end());
  return names;
}

// zar create takes files and folders as tar does (a folder: every file below it, hidden ones
// too), keeps the mask form, and names the arguments that matched nothing (exit 1, as tar's
// "some files were left out"); with none matched it writes nothing and fails (exit 2).
TEST_F(ZarTest, CreateTakesFilesAndFoldersAndNamesWhatMatchedNothing) {
  const fs::path src = dir_ / "src";
  for (const char* name : {"a/1.txt", "a/2.log", "a/.hidden/3.txt", "b/4.txt", "top.txt"})
    WriteFileBytes(src / name, name);
  const std::string s = src.string();
  struct Case {
    std::string args;
    std::vector<std::string> entries;  // below src
    std::vector<std::string> unmatched;
  };
  const std::vector<Case> cases = {
      {Quote(s + "/a") + " " + Quote(s + "/top.txt"), {"a/.hidden/3.txt", "a/1.txt", "a/2.log", "top.txt"}, {}},
      {Quote(s + "/a /s"), {"a/.hidden/3.txt", "a/1.txt", "a/2.log"}, {}},  // the README's form
      {Quote(s + "/*.txt /s"), {"a/1.txt", "b/4.txt", "top.txt"}, {}},     // mask: hidden folders not entered
      {Quote(s + "/b") + " " + Quote(s + "/nothing") + " " + Quote(s + "/*.doc /s"), {"b/4.txt"},
       {s + "/nothing", s + "/*.doc /s"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string archive = (dir_ / ("c" + std::to_string(n++) + ".zar")).string();
    ZarRun run = Zar("create --format 1 " + Quote(archive) + " " + c.args);
    EXPECT_EQ(run.code, c.unmatched.empty() ? 0 : 1) << run.err;
    for (const std::string& arg : c.unmatched)
      EXPECT_NE(run.err.find(arg + ": matches no file"), std::string::npos) << run.err;
    if (c.unmatched.empty()) {
      EXPECT_EQ(run.err, "");
    }
    std::vector<std::string> want;
    for (const std::string& e : c.entries) want.push_back(s + "/" + e);
    ZarRun listed = Zar("list --json " + Quote(archive));
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(EntryNames(listed.out), want);
  }
  ZarRun none = Zar("create --format 1 " + Quote((dir_ / "none.zar").string()) + " " + Quote(s + "/x") + " " +
                    Quote(s + "/*.doc"));
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find(s + "/x: matches no file"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(dir_ / "none.zar"));
}

// zar create reads as an unprivileged user would, and says what it could not take: run as such a
// user (root drops its privileges first), an unreadable file and an unreadable folder are named
// with the reason, links below a folder are named and never followed, and the archive of the rest
// is complete: exit 1. A link named as an argument is read where it leads.
TEST_F(ZarTest, CreateNamesWhatItLeavesOutAndExitsOne) {
  const fs::path src = dir_ / "src";
  WriteFileBytes(src / "a.txt", "a");
  WriteFileBytes(src / "locked.txt", "locked");
  WriteFileBytes(src / "closed" / "inner.txt", "inner");
  WriteFileBytes(dir_ / "private" / "key", "not yours");
  fs::create_symlink(dir_ / "private" / "key", src / "steal");
  fs::create_directory_symlink(dir_ / "private", src / "peek");
  fs::create_symlink(src / "a.txt", dir_ / "alias.txt");
  fs::permissions(src / "locked.txt", fs::perms::none);
  fs::permissions(src / "closed", fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  for (const fs::path& p : {src, dir_ / "private"}) fs::permissions(p, fs::perms::all);
  const std::string archive = (dir_ / "w.zar").string();
  // An unprivileged user: nobody, when the tests run as root.
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  ZarRun run = Zar("create --format 1 " + Quote(archive) + " " + Quote(src.string()) + " " + Quote((dir_ / "alias.txt").string()) +
                   " --home " + Quote(dir_.string()), "", as);
  fs::permissions(src / "locked.txt", fs::perms::owner_all);
  fs::permissions(src / "closed", fs::perms::owner_all);
  EXPECT_EQ(run.code, 1) << run.err;
  for (const std::string& named : {(src / "locked.txt").string() + ": cannot open: Permission denied",
                                   (src / "closed").string() + ": Permission denied",
                                   (src / "steal").string() + ": a symbolic link",
                                   (src / "peek").string() + ": a symbolic link"}) {
    EXPECT_NE(run.err.find(named), std::string::npos) << named << " in " << run.err;
  }
  ZarRun listed = Zar("list --json " + Quote(archive));
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(EntryNames(listed.out), (std::vector<std::string>{(src / "a.txt").string()}));
  EXPECT_EQ(ReadFileBytes(archive).find("not yours"), std::string::npos);
}

// The first format keeps no modes: extracted as root, its files are 0600 and the folders made
// 0700, so a restore never makes a user's private file readable by all.
TEST_F(ZarTest, ExtractAsRootMakesOwnerOnlyFilesAndFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's restores are narrowed";
  const fs::path src = dir_ / "src";
  WriteFileBytes(src / "deep" / "key", "private");
  fs::permissions(src / "deep" / "key", fs::perms::owner_read | fs::perms::owner_write);
  const std::string archive = (dir_ / "m.zar").string();
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive) + " " + Quote(src.string())).code, 0);
  const fs::path out = dir_ / "out";
  ZarRun run = Zar("extract " + Quote(archive) + " -C " + Quote(out.string()));
  ASSERT_EQ(run.code, 0) << run.err;
  const fs::path restored = out / fs::relative(src, "/") / "deep" / "key";
  EXPECT_EQ(ReadFileBytes(restored), "private");
  EXPECT_EQ(fs::status(restored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(restored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// zar extract restores the folder structure below -C; --names-only puts files by name alone and
// refuses a second file of a name it wrote in this run; patterns select entries as tar's do.
TEST_F(ZarTest, ExtractKeepsFoldersNeverOverwritesItsOwnFilesAndSelects) {
  const fs::path src = dir_ / "src";
  WriteFileBytes(src / "one" / "same.txt", "first");
  WriteFileBytes(src / "two" / "same.txt", "second");
  WriteFileBytes(src / "two" / "other.log", "log");
  const std::string archive = (dir_ / "e.zar").string();
  ASSERT_EQ(Zar("create --format 1 " + Quote(archive) + " " + Quote((src / "one").string()) + " " +
                Quote((src / "two").string()))
                .code,
            0);
  const fs::path relative = fs::relative(src, "/");

  const fs::path tree = dir_ / "tree";
  ZarRun full = Zar("extract " + Quote(archive) + " -C " + Quote(tree.string()));
  EXPECT_EQ(full.code, 0) << full.err;
  EXPECT_EQ(ReadFileBytes(tree / relative / "one" / "same.txt"), "first");
  EXPECT_EQ(ReadFileBytes(tree / relative / "two" / "same.txt"), "second");

  const fs::path flat = dir_ / "flat";
  ZarRun names = Zar("extract " + Quote(archive) + " --names-only -C " + Quote(flat.string()));
  EXPECT_EQ(names.code, 1);
  EXPECT_EQ(ReadFileBytes(flat / "same.txt"), "first");
  EXPECT_EQ(ReadFileBytes(flat / "other.log"), "log");
  EXPECT_NE(names.err.find("two/same.txt: " + (flat / "same.txt").string() +
                           " was written by an earlier entry of this run"),
            std::string::npos)
      << names.err;
  EXPECT_NE(names.out.find("2 restored, 0 skipped, 1 refused"), std::string::npos) << names.out;

  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> restored;  // below src
    int code;
  };
  const std::string r = relative.string();
  const std::vector<Case> cases = {
      {{r + "/two"}, {"two/other.log", "two/same.txt"}, 0},
      {{"/" + r + "/two/"}, {"two/other.log", "two/same.txt"}, 0},
      {{"*.log"}, {"two/other.log"}, 0},
      {{"*/one/*", r + "/two/other.log"}, {"one/same.txt", "two/other.log"}, 0},
      {{r + "/tw"}, {}, 1},  // a pattern matches whole names or folders, not prefixes
      {{"*.txt", "*.doc"}, {"one/same.txt", "two/same.txt"}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = dir_ / ("sel" + std::to_string(n++));
    std::string args;
    for (const std::string& p : c.patterns) args += " " + Quote(p);
    SCOPED_TRACE(args);
    ZarRun run = Zar("extract " + Quote(archive) + " -C " + Quote(out.string()) + args);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.code != 0) {
      EXPECT_NE(run.err.find("no entry of the archive matches"), std::string::npos) << run.err;
    }
    std::vector<std::string> found;
    if (fs::exists(out))
      for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) found.push_back(fs::relative(e.path(), out / relative).string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.restored);
  }
}

// Small files are written by a thread of their own while the next entries are read; whatever
// the order of names, the run decides as one thread does: a file that a later entry needs as a
// folder, a second entry for a file still being written, a file too large to be handed over, and
// a file where the run made a folder.
TEST_F(ZarTest, ExtractWritingInAThreadDecidesAsOneThreadDoes) {
  using namespace hand;
  const std::string large = Pattern(3 << 20, 7);
  std::string archive = Header("", 0, 9);
  auto entry = [&](const std::string& name, const std::string& data) {
    archive += Head(name, 1483699146) + kMagic;
    for (std::size_t at = 0; at < data.size(); at += 16384) archive += Stored(data.substr(at, 16384));
    archive += I32(0);
  };
  entry("/x/f", "a file");
  entry("/x/f/g", "below a file");
  entry("/x/f", "the same file again");
  entry("/y/large", large);
  entry("/y/small", "small");
  entry("/y/large", "again");
  entry("/z/empty", "");
  entry("/w/sub/f", "in a folder the run made");
  entry("/w/sub", "a file where the run made a folder");
  archive += I32(0) + Trailer(0);
  const fs::path path = dir_ / "order.zar";
  WriteFileBytes(path, archive);

  std::map<std::string, std::string> outcomes;
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    const fs::path out = dir_ / (std::string("out") + threads);
    ZarRun run = Zar("extract " + Quote(path.string()) + " --threads " + threads + " -C " + Quote(out.string()));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.out.find("5 restored, 0 skipped, 4 refused"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find((out / "w" / "sub").string() + " is not a regular file"), std::string::npos) << run.err;
    EXPECT_EQ(ReadFileBytes(out / "w" / "sub" / "f"), "in a folder the run made");
    EXPECT_EQ(ReadFileBytes(out / "x" / "f"), "a file");
    EXPECT_EQ(ReadFileBytes(out / "y" / "large"), large);
    EXPECT_EQ(ReadFileBytes(out / "y" / "small"), "small");
    EXPECT_TRUE(fs::is_regular_file(out / "z" / "empty"));
    for (const auto& e : fs::recursive_directory_iterator(out))
      EXPECT_EQ(e.path().filename().string().find(".zar-"), std::string::npos) << e.path();
    std::string err = run.err;
    for (std::size_t at; (at = err.find(out.string())) != std::string::npos;) err.replace(at, out.string().size(), "OUT");
    outcomes[threads] = err;
  }
  EXPECT_EQ(outcomes["1"], outcomes["2"]);
}

// Names that are not UTF-8 or that carry terminal control sequences: list --json stays valid JSON
// (the bytes kept in hexadecimal), and nothing printed for people carries a control character.
TEST_F(ZarTest, HostileNamesNeverAbortAndNeverReachTheTerminal) {
  using namespace hand;
  const std::string ansi = "/data/Gr\xfc\xdf" "e.txt";             // Windows-1252
  const std::string esc = "/data/\x1b]0;owned\x07\x1b[2Jx";     // retitles and clears
  const std::string relative = "rel\x1b[31m";                    // refused by extract
  const std::string title = "|T\xe4gl|2024-03-15 14:30:20||\x1b[5m|";
  std::string list = ansi + "\t1483699146=1\r\n" + esc + "\t1483699146=1\r\n";
  std::string bytes = Header(title, static_cast<int32_t>(list.size() + 2), 3) +
                      Head("FILE:LIST", 1483699146) + kMagic + Stored(list) + I32(0);
  for (const std::string& name : {ansi, esc, relative})
    bytes += Head(name, 1483699146) + kMagic + Stored("x") + I32(0);
  bytes += I32(0) + Trailer(0);
  const fs::path path = dir_ / "hostile.zar";
  WriteFileBytes(path, bytes);

  ZarRun json = Zar("list --json " + Quote(path.string()));
  ASSERT_EQ(json.code, 0) << json.err;
  auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(parsed["titleHex"], HexBytes(title));
  EXPECT_EQ(parsed["titleFields"]["task"], "T\xef\xbf\xbdgl");
  EXPECT_EQ(parsed["titleFields"]["taskHex"], HexBytes("T\xe4gl"));
  ASSERT_EQ(parsed["entries"].size(), 4u);
  EXPECT_EQ(parsed["entries"][1]["name"], "/data/Gr\xef\xbf\xbd\xef\xbf\xbd" "e.txt");
  EXPECT_EQ(parsed["entries"][1]["nameHex"], HexBytes(ansi));
  EXPECT_EQ(parsed["entries"][1]["sizeFrom"], "list");
  EXPECT_EQ(parsed["entries"][2]["name"], esc);  // valid UTF-8: kept, JSON escapes it
  EXPECT_FALSE(parsed["entries"][2].contains("nameHex"));

  auto noControls = [](const std::string& text) {
    for (char c : text)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return false;
    return text.find("\xc2\x9b") == std::string::npos;
  };
  ZarRun text = Zar("list " + Quote(path.string()));
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(noControls(text.out)) << text.out;
  EXPECT_NE(text.out.find("/data/\\x1b]0;owned\\x07\\x1b[2Jx"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("/data/Gr\\xfc\\xdfe.txt"), std::string::npos) << text.out;
  ZarRun tested = Zar("test --json " + Quote(path.string()));
  EXPECT_EQ(tested.code, 2);
  auto testJson = nlohmann::json::parse(tested.out, nullptr, false);
  ASSERT_FALSE(testJson.is_discarded()) << tested.out;
  EXPECT_EQ(testJson["ok"], false);
  EXPECT_TRUE(noControls(tested.err)) << tested.err;
  ZarRun extracted = Zar("extract " + Quote(path.string()) + " -C " + Quote((dir_ / "out").string()));
  EXPECT_EQ(extracted.code, 1);
  EXPECT_NE(extracted.err.find("refused rel\\x1b[31m"), std::string::npos) << extracted.err;
  EXPECT_TRUE(noControls(extracted.err)) << extracted.err;
}

// A crafted archive whose file list would inflate far beyond what its header allows stops at the
// bound with a clear fault, for list and test alike; extract and the restore program restore the
// entries and say so too.
TEST_F(ZarTest, CraftedFileListStopsAtItsBound) {
  using namespace hand;
  std::string lines;
  while (lines.size() + 9 <= 16384) lines += "/a\t-1=0\r\n";
  lines.resize(16384, 'a');  // the next line goes on in the next block
  const std::string block = Packed(lines);
  std::string bytes = Header("", 0, 5) + Head("FILE:LIST", 1483699146) + kMagic;
  for (int k = 0; k < 2000; ++k) bytes += block;  // 32 MB of list in some 100 kB
  bytes += I32(0) + I32(0) + Trailer(0);
  const fs::path path = dir_ / "crafted.zar";
  WriteFileBytes(path, bytes);
  for (const std::string& command : {std::string("list"), std::string("test")}) {
    SCOPED_TRACE(command);
    ZarRun run = Zar(command + " " + Quote(path.string()));
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("more lines than the header's file count 5"), std::string::npos) << run.err;
  }
  // extract restores the entries without the list, and says that the list is damaged.
  ZarRun extracted = Zar("extract " + Quote(path.string()) + " -C " + Quote((dir_ / "out").string()));
  EXPECT_EQ(extracted.code, 1) << extracted.err;
  EXPECT_NE(extracted.out.find("0 restored"), std::string::npos) << extracted.out;
  EXPECT_NE(extracted.err.find("more lines than the header's file count 5"), std::string::npos) << extracted.err;
  // So does the restore program, restoring and testing.
  const fs::path program = fs::path(ZAR_PATH).parent_path() / "MivoRestore";
  if (!fs::exists(program)) return;
  for (const std::string& action : {"--to " + Quote((dir_ / "restored").string()), std::string("--test")}) {
    SCOPED_TRACE(action);
    const std::string command = Quote(program.string()) + " --archive " + Quote(path.string()) + " " + action +
                                " >" + Quote((dir_ / "out.txt").string()) + " 2>&1";
    auto status = platform::SpawnAndWait({"/bin/sh", "-c", command});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 1);
    const std::string said = ReadFileBytes(dir_ / "out.txt");
    EXPECT_NE(said.find("more lines than the header's file count 5"), std::string::npos) << said;
  }
}

// The writer's failure reaches the user: non-zero exit with its text; passwords are never taken
// from the command line.
TEST_F(ZarTest, CreateReportsWriterErrorsAndRefusesCommandLinePasswords) {
  WriteFileBytes(dir_ / "src" / "f", "x");
  ZarRun missingFolder = Zar("create --format 1 " + Quote((dir_ / "no" / "such" / "a.zar").string()) + " " +
                          Quote((dir_ / "src" / "f").string()));
  EXPECT_NE(missingFolder.code, 0);
  EXPECT_NE(missingFolder.err.find("Cannot write to archive!"), std::string::npos)
      << missingFolder.err;
  EXPECT_NE(Zar("create --format 1 " + Quote((dir_ / "a.zar").string()) + " " +
                Quote((dir_ / "src" / "f").string()) + " --password secret")
                .code,
            0);
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// zar's command line as tar users know it, and its answers, as a table of command lines with the
// exit code and the texts each must give. In the command lines: SRC the source folder, F1 and S2
// archives of it in the first and the sealed format, T1 and T2 truncated copies, NOT a file that
// is no archive, OUT a folder below the test's own.
TEST_F(ZarTest, CommandLinesAnswerAsTarDoes) {
  const fs::path src = dir_ / "src";
  WriteFileBytes(src / "a.txt", "alpha");
  WriteFileBytes(src / "sub" / "b.log", "beta");
  WriteFileBytes(src / "sub" / "c.txt", "gamma");
  const std::string s = src.string();
  ASSERT_EQ(Zar("create --format 1 " + Quote((dir_ / "f1.zar").string()) + " " + Quote(s)).code, 0);
  ASSERT_EQ(Zar("create " + Quote((dir_ / "s2.zar").string()) + " " + Quote(s)).code, 0);
  const std::string f1 = ReadFileBytes(dir_ / "f1.zar"), s2 = ReadFileBytes(dir_ / "s2.zar");
  WriteFileBytes(dir_ / "t1.zar", f1.substr(0, f1.size() / 2));
  WriteFileBytes(dir_ / "t2.zar", s2.substr(0, s2.size() / 2));
  WriteFileBytes(dir_ / "not.zar", std::string(4000, 'n'));
  WriteFileBytes(dir_ / "names.txt", s + "/a.txt\n\n" + s + "/sub/c.txt\r\n");
  WriteFileBytes(dir_ / "patterns.txt", "*.log\n");
  // Components of SRC below the root, for --strip-components.
  const std::string depth = std::to_string(std::distance(src.begin(), src.end()) - 1);

  struct Case {
    std::string args;
    int code;
    std::vector<std::string> err;  // each found on standard error ("!text": not found)
    std::vector<std::string> out;  // each found on standard output ("!text": not found)
    std::string input = "";        // standard input
    std::vector<std::string> absent = {};  // paths below the test folder that must not exist
  };
  const std::string usage = "Usage: zar create";
  const std::vector<Case> cases = {
      // Usage errors: exit 2 with the usage line.
      {"", 2, {"A subcommand is required", usage}, {}},
      {"bogus", 2, {"unknown command bogus", usage}, {}},
      {"create", 2, {"archive is required", usage}, {}},
      {"list --nosuch F1", 2, {"--nosuch", usage}, {}},
      {"create OUT/x.zar", 2, {"nothing to archive: no source given", usage}, {}, "", {"OUT/x.zar"}},
      {"create --volume-size 100 - SRC", 2, {"one volume", usage}, {}},
      {"test --password-stdin -", 2, {"cannot both come from standard input"}, {}, f1},
      {"--version", 0, {}, {"zar "}},
      // Names only by default, the header with -v; "-" is standard input.
      {"list F1", 0, {}, {s + "/a.txt\n", s + "/sub/b.log\n", "!FILE:LIST", "!Archive:"}},
      {"list -v F1", 0, {}, {"Archive:", "FILE:LIST", s + "/a.txt"}},
      {"list S2", 0, {}, {s + "/sub/c.txt\n", "!Format:"}},
      {"list -", 0, {}, {s + "/a.txt\n"}, f1},
      {"test -", 0, {}, {"OK"}, s2},
      {"extract - -C OUT/in", 0, {}, {"3 restored"}, f1},
      {"extract -v F1 -C OUT/v", 0, {}, {s + "/sub/c.txt\n", "3 restored"}},
      {"extract F1 --strip-components " + depth + " -C OUT/strip", 0, {}, {"3 restored"}},
      {"extract S2 --strip-components " + depth + " -C OUT/strip2", 0, {}, {"4 restored"}},  // sub too
      // Something left out: exit 1, named.
      {"extract F1 " + Quote(s + "/nothing") + " -C OUT/p", 1, {"nothing: no entry of the archive matches"}, {}},
      {"extract S2 " + Quote(s + "/nothing") + " -C OUT/p2", 1, {"nothing: no entry of the archive matches"}, {}},
      {"create OUT/x.zar " + Quote(dir_.string() + "/nosuch") + " " + Quote(s + "/a.txt"), 1,
       {"nosuch: matches no file", "is complete, but 1 source"}, {}},
      // Honest answers: what the archive argument is, and nothing made for one that does not open.
      {"test T1", 2, {"the archive is truncated"}, {}},
      {"list T1", 2, {"the archive is truncated"}, {}},
      {"test NOT", 2, {"not an archive of this product"}, {}},
      {"test T2", 2, {"cut short"}, {}},
      {"extract T1 -C OUT/new1", 2, {"truncated"}, {}, "", {"OUT/new1"}},
      {"extract T2 -C OUT/new2", 2, {"cut short"}, {}, "", {"OUT/new2"}},
      {"extract NOT -C OUT/new3", 2, {"not an archive of this product"}, {}, "", {"OUT/new3"}},
      {"extract OUT/nosuch.zar -C OUT/new4", 2, {"nosuch.zar: no such file"}, {}, "", {"OUT/new4"}},
      {"list SRC", 2, {s + " is a folder, not an archive"}, {}},
      {"extract SRC -C OUT/new5", 2, {"is a folder, not an archive"}, {}, "", {"OUT/new5"}},
      {"create SRC " + Quote(s + "/a.txt"), 2, {"is a folder; give the archive's file name"}, {}},
      // -C on create (the sealed format only): sources taken in that folder, names stored below it.
      {"create --format 1 -C SRC OUT/r1.zar sub", 2, {"-C on create needs the sealed format", usage}, {}, "",
       {"OUT/r1.zar"}},
      {"create -C SRC OUT/rel.zar sub a.txt", 0, {}, {}},
      {"list OUT/rel.zar", 0, {}, {"sub/c.txt\n", "a.txt\n", "!" + s}},
      {"extract OUT/rel.zar -C OUT/rel", 0, {}, {"4 restored"}},
      {"extract OUT/rel.zar --strip-components 1 -C OUT/relstrip", 0, {}, {"2 restored"}},
      {"extract OUT/rel.zar sub/c.txt -C OUT/relpick", 0, {}, {"1 restored"}},
      {"create -C SRC OUT/dot.zar .", 0, {}, {}},
      {"extract OUT/dot.zar -C OUT/dot", 0, {}, {"4 restored"}},
      {"create -C SRC OUT/up.zar ../elsewhere", 2, {"../elsewhere: not below", "(-C)"}, {}, "", {"OUT/up.zar"}},
      {"create -C SRC OUT/abs.zar " + Quote(dir_.string() + "/names.txt"), 2, {"not below"}, {}, "",
       {"OUT/abs.zar"}},
      {"create -C OUT/nosuch OUT/n.zar a.txt", 2, {"no such folder (-C)"}, {}, "", {"OUT/n.zar"}},
      // With -C, -v shows the stored names and a pattern holding a folder is taken below it, as tar.
      {"create -v -C SRC OUT/ex.zar --exclude sub/*.log .", 0, {"sub/c.txt\n", "a.txt\n", "!" + s, "!b.log"}, {}},
      {"list OUT/ex.zar", 0, {}, {"sub/c.txt\n", "a.txt\n", "!b.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::create_directories(dir_ / "OUT");
    std::string args = c.args;
    auto put = [&](const std::string& key, const std::string& value) {
      for (std::size_t at = 0; (at = args.find(key, at)) != std::string::npos; at += value.size())
        args.replace(at, key.size(), value);
    };
    put("SRC", Quote(s));
    put("OUT/", dir_.string() + "/OUT/");
    for (const char* name : {"F1", "S2", "T1", "T2", "NOT"}) {
      std::string file = name;
      for (char& ch : file) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      put(name, Quote((dir_ / (file + ".zar")).string()));
    }
    ZarRun run = Zar(args, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    for (const auto& [texts, stream] : {std::pair(&c.err, &run.err), std::pair(&c.out, &run.out)}) {
      for (const std::string& text : *texts) {
        if (text.starts_with("!"))
          EXPECT_EQ(stream->find(text.substr(1)), std::string::npos) << text << " in " << *stream;
        else
          EXPECT_NE(stream->find(text), std::string::npos) << text << " in " << *stream;
      }
    }
    for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(dir_ / path)) << path;
  }
  // What the extracts above restored, where they put it.
  EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / "strip" / "sub" / "c.txt"), "gamma");
  EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / "strip2" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / "in" / src.relative_path() / "a.txt"), "alpha");
  for (const char* folder : {"rel", "dot"}) {
    EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / folder / "a.txt"), "alpha") << folder;
    EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / folder / "sub" / "c.txt"), "gamma") << folder;
  }
  EXPECT_EQ(ReadFileBytes(dir_ / "OUT" / "relstrip" / "b.log"), "beta");
  EXPECT_FALSE(fs::exists(dir_ / "OUT" / "relstrip" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "OUT" / "relpick" / "sub" / "c.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "OUT" / "relpick" / "a.txt"));
}

// zar create as tar: -T names the sources in a file, --exclude and --exclude-from leave names and
// folders out (both formats), "-" writes the archive to standard output, -v names each file.
TEST_F(ZarTest, CreateTakesNamesFromFilesExcludesAndWritesToStandardOutput) {
  const fs::path src = dir_ / "src";
  for (const char* name : {"a.txt", "b.log", "keep/c.txt", "cache/d.txt", "deep/cache/e.txt"})
    WriteFileBytes(src / name, name);
  const std::string s = src.string();
  WriteFileBytes(dir_ / "names.txt", s + "/a.txt\n\n" + s + "/keep\r\n");
  WriteFileBytes(dir_ / "patterns.txt", "*.log\ncache\n");
  auto names = [&](const fs::path& archive) {
    ZarRun listed = Zar("list " + Quote(archive.string()));
    EXPECT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> files;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
      if (line.ends_with(".txt") || line.ends_with(".log")) files.push_back(line.substr(s.size() + 1));
    return files;
  };
  for (const std::string format : {"1", "2"}) {
    SCOPED_TRACE("format " + format);
    const fs::path a = dir_ / ("t" + format + ".zar"), b = dir_ / ("e" + format + ".zar");
    ZarRun fromFile = Zar("create --format " + format + " -T " + Quote((dir_ / "names.txt").string()) + " " +
                          Quote(a.string()));
    EXPECT_EQ(fromFile.code, 0) << fromFile.err;
    EXPECT_EQ(names(a), (std::vector<std::string>{"a.txt", "keep/c.txt"}));
    ZarRun excluded = Zar("create -v --format " + format + " --exclude-from " +
                          Quote((dir_ / "patterns.txt").string()) + " --exclude " + Quote(s + "/keep") + " " +
                          Quote(b.string()) + " " + Quote(s));
    EXPECT_EQ(excluded.code, 0) << excluded.err;
    EXPECT_EQ(names(b), (std::vector<std::string>{"a.txt"}));
    EXPECT_NE(excluded.err.find(s + "/a.txt\n"), std::string::npos) << excluded.err;
    EXPECT_EQ(excluded.err.find("FILE"), std::string::npos) << excluded.err;
    ZarRun piped = Zar("create --format " + format + " - " + Quote(s + "/a.txt"));
    EXPECT_EQ(piped.code, 0) << piped.err;
    WriteFileBytes(dir_ / "piped.zar", piped.out);
    EXPECT_EQ(names(dir_ / "piped.zar"), (std::vector<std::string>{"a.txt"}));
  }
  // No temporary file is left beside the archives or in the private folder.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zar-")) << entry.path();
}

// zar create never harms an earlier archive of the same name: a build stopped by a full disk
// (here a file size limit) or by SIGTERM leaves it byte for byte, and no part of the new one.
TEST_F(ZarTest, AnInterruptedCreateKeepsTheEarlierArchive) {
  WriteFileBytes(dir_ / "small" / "a.txt", "small");
  std::string noise(24 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  WriteFileBytes(dir_ / "big" / "noise.bin", noise);
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest);
  const std::string archive = (dest / "a.zar").string();
  for (const std::string format : {"1", "2"}) {
    SCOPED_TRACE("format " + format);
    ASSERT_EQ(Zar("create --format " + format + " " + Quote(archive) + " " + Quote((dir_ / "small").string())).code, 0);
    const std::string before = ReadFileBytes(archive);
    // Full: writes beyond about a megabyte fail (EFBIG, with SIGXFSZ ignored) as on a full disk.
    const std::string zar = "OMBREL_HOME=" + Quote(dir_.string()) + " " + Quote(ZAR_PATH) + " create --format " +
                            format + " " + Quote(archive) + " " + Quote((dir_ / "big").string());
    const std::string full = "trap '' XFSZ; ulimit -f 2048; " + zar + " 2>" + Quote((dir_ / "err.txt").string()) +
                             "; echo $? >" + Quote((dir_ / "code.txt").string());
    ASSERT_TRUE(platform::SpawnAndWait({"/bin/sh", "-c", full}).ok());
    EXPECT_EQ(ReadFileBytes(dir_ / "code.txt"), "2\n");
    EXPECT_NE(ReadFileBytes(dir_ / "err.txt").find("is as it was"), std::string::npos) << ReadFileBytes(dir_ / "err.txt");
    EXPECT_EQ(ReadFileBytes(archive), before);
    // Killed while it writes: as soon as its temporary file is there.
    const std::string script =
        zar + " --level 3 --threads 1 2>/dev/null & pid=$!; " +
        "while ! ls -A " + Quote(dest.string()) + " | grep -q '^.zar-'; do sleep 0.01; done; kill -TERM $pid; " +
        "wait $pid; echo $? >" + Quote((dir_ / "code.txt").string());
    ASSERT_TRUE(platform::SpawnAndWait({"/bin/sh", "-c", script}).ok());
    EXPECT_EQ(ReadFileBytes(dir_ / "code.txt"), "143\n");
    EXPECT_EQ(ReadFileBytes(archive), before);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dest)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a.zar"});
  }
}

// Names are shown so that none is mistaken for another: a backslash before an "x" is doubled (the
// text "\x07" against BEL). A name too long for the system is refused and leaves no folder.
TEST_F(ZarTest, ShownNamesAreUnambiguousAndRefusedNamesLeaveNoFolders) {
  using namespace hand;
  const std::string text = "/data/a\\x07.txt", bell = "/data/b\x07.txt";
  std::string deep = "/";
  for (int k = 0; k < 420; ++k) deep += "d123456789/";
  deep += "f.txt";
  const std::string list = text + "\t1483699146=1\r\n" + bell + "\t1483699146=1\r\n" + deep + "\t1483699146=1\r\n";
  std::string bytes = Header("", static_cast<int32_t>(list.size() + 3), 3) + Head("FILE:LIST", 1483699146) +
                      kMagic + Stored(list) + I32(0);
  for (const std::string& name : {text, bell, deep}) bytes += Head(name, 1483699146) + kMagic + Stored("x") + I32(0);
  bytes += I32(0) + Trailer(0);
  const fs::path path = dir_ / "names.zar";
  WriteFileBytes(path, bytes);
  ZarRun listed = Zar("list " + Quote(path.string()));
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("/data/a\\\\x07.txt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("/data/b\\x07.txt\n"), std::string::npos) << listed.out;
  const fs::path out = dir_ / "out";
  for (const std::string threads : {"1", "2"}) {
    ZarRun extracted = Zar("extract --threads " + threads + " " + Quote(path.string()) + " -C " + Quote(out.string()) +
                           " " + Quote(deep));
    EXPECT_EQ(extracted.code, 1) << extracted.err;
    EXPECT_NE(extracted.err.find("refused"), std::string::npos) << extracted.err;
    EXPECT_TRUE(fs::is_empty(out)) << threads;
  }
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// The manual page and --help agree: every option each command's --help lists is described in
// docs/zar.1 (as troff writes it, "\-\-name"), and every command is there.
TEST_F(ZarTest, ManualPageDescribesEveryOptionOfTheHelp) {
  const std::string manual = ReadFileBytes(fs::path(OMBREL_SOURCE_DIR) / "docs" / "zar.1");
  ASSERT_FALSE(manual.empty());
  auto troff = [](const std::string& option) {
    std::string out;
    for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
  };
  for (const std::string command : {"", "create", "list", "test", "extract"}) {
    SCOPED_TRACE(command);
    ZarRun help = Zar(command + " --help");
    ASSERT_EQ(help.code, 0) << help.err;
    if (!command.empty()) {
      EXPECT_NE(manual.find(".B " + command + "\n"), std::string::npos);
    }
    std::istringstream lines(help.out);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
      // Option lines start with two blanks and a dash: "  -T,--files-from TEXT ...".
      if (!line.starts_with("  -")) continue;
      std::istringstream words(line.substr(2, line.find(' ', 2) - 2));
      for (std::string name; std::getline(words, name, ',');) {
        ++options;
        EXPECT_NE(manual.find(troff(name)), std::string::npos) << name << " is not in docs/zar.1";
      }
    }
    EXPECT_GE(options, 2);
  }
}

}  // namespace
}  // namespace ombrel
