// Sealed archives end to end, on real files through the zar tool: what a restore brings back (modes,
// links as links, empty folders, odd names, nanosecond times, across volumes), what damage and
// tampering do (a table over chunks and volumes: `zar test` names the place, `zar extract` writes
// nothing it could not verify), the known-plaintext attack that opens the first format's encrypted
// archives and finds nothing in a sealed one, and an independent reader written from the docs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestFiles.h"

namespace fs = std::filesystem;
using namespace ombrel;
using namespace ombrel::testing;

namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ZarRun {
  int code = 0;
  std::string out, err;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

constexpr std::size_t kHeader = 56, kTrailer = 12, kChunk = 65536;

class SealedArchiveTest : public ::testing::Test {
 protected:
  fs::path dir() const { return folder_.path(); }
  fs::path src() const { return dir() / "src"; }

  ZarRun Zar(const std::string& args, const std::string& input = "") {
    return Shell("OMBREL_HOME=" + Quote(dir().string()) + " " + Quote(ZAR_PATH) + " " + args, input);
  }

  ZarRun Shell(const std::string& line, const std::string& input) {
    WriteFileBytes(dir() / "in.txt", input);
    const std::string command = line + " <" + Quote((dir() / "in.txt").string()) + " >" +
                                Quote((dir() / "out.txt").string()) + " 2>" + Quote((dir() / "err.txt").string());
    auto status = platform::SpawnAndWait({"/bin/sh", "-c", command});
    ZarRun run;
    run.code = status.ok() ? *status : -1;
    run.out = ReadFileBytes(dir() / "out.txt");
    run.err = ReadFileBytes(dir() / "err.txt");
    return run;
  }

  // A tree with the metadata a restore must bring back.
  void MakeTree() {
    WriteFileBytes(src() / "key", "-----BEGIN PRIVATE KEY-----\n");
    fs::permissions(src() / "key", fs::perms(0600));
    WriteFileBytes(src() / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(src() / "run.sh", fs::perms(0755));
    WriteFileBytes(src() / "read-only.txt", "look, do not touch\n");
    fs::permissions(src() / "read-only.txt", fs::perms(0444));
    WriteFileBytes(src() / "private" / "note.txt", "only mine\n");
    fs::permissions(src() / "private", fs::perms(0700));
    fs::create_directories(src() / "empty" / "deeper");
    fs::create_symlink("run.sh", src() / "link");
    fs::create_symlink(dir() / "outside" / "victim", src() / "dangling");
    WriteFileBytes(src() / "odd" / "with blank.txt", "blank\n");
    WriteFileBytes(src() / "odd" / "tab\tand\nnewline", "control\n");
    WriteFileBytes(src() / "odd" / "Grüße-ñ.txt", "utf-8\n");
    WriteFileBytes(src() / "odd" / ("long-" + std::string(200, 'x')), "long\n");
    WriteFileBytes(src() / "odd" / "-dash", "dash\n");
    WriteFileBytes(src() / "data" / "random.bin", RandomBytes(600000, 7));
    std::string text;
    for (int k = 0; k < 40000; ++k) text += std::to_string(k) + "\n";
    WriteFileBytes(src() / "data" / "numbers.txt", text);
    WriteFileBytes(src() / "data" / "empty-file", "");
    // Nanoseconds that a two-second MS-DOS time would lose.
    fs::last_write_time(src() / "data" / "numbers.txt",
                        fs::file_time_type(std::chrono::nanoseconds(1700000000123456789LL)));
  }

  std::vector<fs::path> Volumes(const fs::path& first) {
    std::vector<fs::path> volumes{first};
    for (int n = 2;; ++n) {
      char ext[16];
      std::snprintf(ext, sizeof ext, ".%03d", n);
      fs::path next = first;
      next.replace_extension(ext);
      if (!fs::exists(next)) return volumes;
      volumes.push_back(next);
    }
  }

  // Every entry below `out` + the source path equals its source: kind, contents, mode, link text.
  void ExpectSame(const fs::path& out) {
    for (const auto& entry : fs::recursive_directory_iterator(src())) {
      const fs::path path = entry.path();
      const fs::path restored = out / path.relative_path();
      SCOPED_TRACE(path.string());
      struct stat a {}, b {};
      ASSERT_EQ(::lstat(path.c_str(), &a), 0);
      ASSERT_EQ(::lstat(restored.c_str(), &b), 0) << "not restored";
      EXPECT_EQ(a.st_mode, b.st_mode);
      if (S_ISLNK(a.st_mode)) {
        EXPECT_EQ(fs::read_symlink(path), fs::read_symlink(restored));
      } else if (S_ISREG(a.st_mode)) {
        EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(restored));
      }
      if (!S_ISDIR(a.st_mode) || fs::is_empty(path)) {
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
        EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
      }
    }
  }

  TempFolder folder_{"sealed"};
};

TEST_F(SealedArchiveTest, ARestoreBringsBackModesLinksEmptyFoldersOddNamesAndNanosecondsAcrossVolumes) {
  MakeTree();
  const fs::path archive = dir() / "a.zar";
  ZarRun created = Zar("create --volume-size 200 --password-stdin " + Quote(archive.string()) + " " +
                        Quote(src().string()),
                    "s3cret\n");
  ASSERT_EQ(created.code, 0) << created.err;
  ASSERT_GE(Volumes(archive).size(), 3u);
  ZarRun tested = Zar("test --password-stdin " + Quote(archive.string()), "s3cret\n");
  EXPECT_EQ(tested.code, 0) << tested.err;

  // What stands at the targets is replaced, never written through: a link where a file goes.
  const fs::path out = dir() / "out";
  WriteFileBytes(dir() / "outside" / "kept", "untouched");
  fs::create_directories(out / src().relative_path());
  fs::create_symlink(dir() / "outside" / "kept", out / src().relative_path() / "key");
  ZarRun extracted = Zar("extract --password-stdin -C " + Quote(out.string()) + " " + Quote(archive.string()),
                      "s3cret\n");
  ASSERT_EQ(extracted.code, 0) << extracted.err;
  ExpectSame(out);
  EXPECT_EQ(ReadFileBytes(dir() / "outside" / "kept"), "untouched");
  EXPECT_FALSE(fs::exists(dir() / "outside" / "victim"));  // the dangling link was not followed
  EXPECT_TRUE(fs::is_empty(out / src().relative_path() / "empty" / "deeper"));
}

// A small file is written at once under its name when nothing is there; whatever stands at the
// target decides otherwise: a file or a link is replaced (never written through), a folder refuses
// the entry, and the same holds for a file too large to be read whole first.
TEST_F(SealedArchiveTest, WhatStandsAtATargetIsReplacedOrRefusedNeverWrittenThrough) {
  WriteFileBytes(src() / "small.txt", "small\n");
  WriteFileBytes(src() / "large.bin", RandomBytes(1500000, 5));
  fs::permissions(src() / "small.txt", fs::perms(0640));
  const fs::path archive = dir() / "a.zar";
  ASSERT_EQ(Zar("create " + Quote(archive.string()) + " " + Quote(src().string())).code, 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path& target)> place;  // what stands at the target before
    bool restored;
  };
  const fs::path victim = dir() / "victim";
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, true},
      {"an older file", [](const fs::path& t) { WriteFileBytes(t, "old contents, longer than the new\n"); }, true},
      {"a link to a file outside", [&](const fs::path& t) { fs::create_symlink(victim, t); }, true},
      {"a dangling link", [&](const fs::path& t) { fs::create_symlink(dir() / "nowhere", t); }, true},
      {"a folder", [](const fs::path& t) { fs::create_directories(t / "inside"); }, false},
  };
  for (const char* name : {"small.txt", "large.bin"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " over " + c.what);
      const fs::path out = dir() / "out";
      fs::remove_all(out);
      WriteFileBytes(victim, "victim\n");
      const fs::path target = out / (src() / name).relative_path();
      fs::create_directories(target.parent_path());
      c.place(target);
      const ZarRun run = Zar("extract " + Quote(archive.string()) + " -C " + Quote(out.string()));
      EXPECT_EQ(ReadFileBytes(victim), "victim\n");
      if (c.restored) {
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(src() / name));
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        struct stat original {};
        ASSERT_EQ(::lstat((src() / name).c_str(), &original), 0);
        EXPECT_EQ(st.st_mode, original.st_mode);
        EXPECT_EQ(st.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
      } else {
        EXPECT_NE(run.code, 0);
        EXPECT_NE(run.err.find("a folder stands at"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_directory(target / "inside"));
      }
      // No temporary file is left beside the target.
      for (const auto& entry : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".restore-", 0), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SealedArchiveTest, AFolderBehindALinkOnTheWayIsRefusedNotEntered) {
  WriteFileBytes(src() / "sub" / "f", "data");
  const fs::path archive = dir() / "a.zar";
  ASSERT_EQ(Zar("create " + Quote(archive.string()) + " " + Quote(src().string())).code, 0);
  const fs::path out = dir() / "out";
  fs::create_directories(out / src().relative_path());
  fs::create_directories(dir() / "elsewhere");
  fs::create_directory_symlink(dir() / "elsewhere", out / src().relative_path() / "sub");
  ZarRun extracted = Zar("extract -C " + Quote(out.string()) + " " + Quote(archive.string()));
  EXPECT_NE(extracted.code, 0);
  EXPECT_NE(extracted.err.find("a link stands on its way"), std::string::npos) << extracted.err;
  EXPECT_TRUE(fs::is_empty(dir() / "elsewhere"));
}

TEST_F(SealedArchiveTest, AWrongPasswordIsRefusedBeforeAnythingIsWritten) {
  MakeTree();
  const fs::path archive = dir() / "a.zar";
  ASSERT_EQ(Zar("create --password-stdin " + Quote(archive.string()) + " " + Quote(src().string()), "right\n").code, 0);
  const fs::path out = dir() / "out";
  fs::create_directories(out);
  for (const char* input : {"wrong\n", ""}) {
    ZarRun run = Zar(std::string("extract ") + (*input ? "--password-stdin " : "") + "-C " + Quote(out.string()) +
                      " " + Quote(archive.string()),
                  input);
    EXPECT_NE(run.code, 0);
    EXPECT_TRUE(fs::is_empty(out));
  }
  ZarRun wrong = Zar("test --password-stdin " + Quote(archive.string()), "wrong\n");
  EXPECT_NE(wrong.code, 0);
  EXPECT_NE(wrong.err.find("password does not open"), std::string::npos) << wrong.err;
}

// Given a split archive (three volumes and more, several chunks each), every kind of damage is
// found by `zar test`, which names the volume, and `zar extract` restores only what verified.
TEST_F(SealedArchiveTest, DamageAndTamperingAreFoundAndNothingUnverifiedIsWritten) {
  WriteFileBytes(src() / "a.bin", RandomBytes(700000, 1));
  WriteFileBytes(src() / "b.txt", std::string(300000, 'b'));
  WriteFileBytes(src() / "c.bin", RandomBytes(400000, 3));
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&, std::size_t tag)> change;
    const char* expected;  // in zar test's message
  };
  auto chunkAt = [](std::size_t k, std::size_t tag) { return kHeader + k * (kChunk + tag); };
  const std::vector<Case> cases = {
      {"a flipped byte in chunk 1 of volume 1",
       [&](auto& v, std::size_t tag) { v[0][chunkAt(1, tag) + 100] ^= 1; }, "volume 1"},
      {"a flipped byte in the tag of chunk 0 of volume 2",
       [&](auto& v, std::size_t tag) { v[1][chunkAt(1, tag) - 1] ^= 0x80; }, "volume 2"},
      {"a flipped byte in the last chunk of the last volume",
       [&](auto& v, std::size_t) { v.back()[v.back().size() - kTrailer - 20] ^= 4; }, "volume"},
      {"chunk 1 of volume 2 dropped",
       [&](auto& v, std::size_t tag) { v[1].erase(chunkAt(1, tag), kChunk + tag); }, "volume 2"},
      {"chunks 0 and 1 of volume 2 swapped",
       [&](auto& v, std::size_t tag) {
         std::string first = v[1].substr(chunkAt(0, tag), kChunk + tag);
         std::string second = v[1].substr(chunkAt(1, tag), kChunk + tag);
         v[1].replace(chunkAt(0, tag), kChunk + tag, second);
         v[1].replace(chunkAt(1, tag), kChunk + tag, first);
       },
       "volume 2"},
      {"chunk 1 of volume 1 moved over chunk 1 of volume 2",
       [&](auto& v, std::size_t tag) {
         v[1].replace(chunkAt(1, tag), kChunk + tag, v[0].substr(chunkAt(1, tag), kChunk + tag));
       },
       "volume 2"},
      {"the last volume cut inside a chunk",
       [&](auto& v, std::size_t) { v.back().resize(v.back().size() - 30); }, "cut short"},
      {"the last volume cut after a chunk, its trailer put back",
       [&](auto& v, std::size_t tag) {
         const std::string trailer = v[1].substr(v[1].size() - kTrailer);
         v[1].resize(chunkAt(1, tag));
         v[1] += trailer;
         v.resize(2);
       },
       "volume 2"},
      {"the last volume missing", [&](auto& v, std::size_t) { v.pop_back(); }, "is missing"},
      {"volumes 2 and 3 swapped", [&](auto& v, std::size_t) { std::swap(v[1], v[2]); }, "of the set, not volume 2"},
      {"volume 2's header says volume 3", [&](auto& v, std::size_t) { v[1][52] = 3; }, "volume 2"},
      {"a flipped bit in volume 3's salt or set", [&](auto& v, std::size_t) { v[2][40] ^= 1; }, "volume 3"},
  };
  for (const bool encrypted : {true, false}) {
    const std::string password = encrypted ? "p4ss\n" : "";
    const std::string option = encrypted ? "--password-stdin " : "";
    const std::size_t tag = encrypted ? 16 : 32;
    const fs::path good = dir() / "good" / "a.zar";
    fs::create_directories(good.parent_path());
    ASSERT_EQ(Zar("create --level 0 --volume-size 200 " + option + Quote(good.string()) + " " + Quote(src().string()),
                  password)
                  .code,
              0);
    std::vector<std::string> original;
    for (const fs::path& volume : Volumes(good)) original.push_back(ReadFileBytes(volume));
    ASSERT_GE(original.size(), 4u);
    ASSERT_EQ(Zar("test " + option + Quote(good.string()), password).code, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (encrypted ? ", encrypted" : ", not encrypted"));
      std::vector<std::string> volumes = original;
      c.change(volumes, tag);
      const fs::path bad = dir() / "bad" / "a.zar";
      fs::remove_all(bad.parent_path());
      fs::create_directories(bad.parent_path());
      for (std::size_t n = 0; n < volumes.size(); ++n) {
        fs::path path = bad;
        if (n > 0) path.replace_extension(n + 1 < 10 ? ".00" + std::to_string(n + 1) : ".0" + std::to_string(n + 1));
        WriteFileBytes(path, volumes[n]);
      }
      ZarRun tested = Zar("test " + option + Quote(bad.string()), password);
      EXPECT_NE(tested.code, 0);
      EXPECT_NE(tested.err.find(c.expected), std::string::npos) << tested.err;
      // Read ahead in a thread of its own or in the caller's, the archive fails at the same place.
      ZarRun testedInline = Zar("test --threads 1 " + option + Quote(bad.string()), password);
      EXPECT_EQ(testedInline.code, tested.code);
      EXPECT_EQ(testedInline.err, tested.err);
      std::vector<std::string> written[2];
      for (const bool inline_ : {false, true}) {
        const fs::path out = dir() / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        ZarRun extracted = Zar(std::string("extract ") + (inline_ ? "--threads 1 " : "") + option + "-C " +
                                   Quote(out.string()) + " " + Quote(bad.string()),
                               password);
        EXPECT_NE(extracted.code, 0);
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
          if (!entry.is_regular_file()) continue;
          const fs::path source = "/" / entry.path().lexically_relative(out);
          written[inline_].push_back(source.string());
          EXPECT_EQ(ReadFileBytes(entry.path()), ReadFileBytes(source)) << entry.path();
        }
        std::sort(written[inline_].begin(), written[inline_].end());
      }
      EXPECT_EQ(written[0], written[1]);
    }
  }
}

// The attack of a known file: in the first format every encrypted entry starts the same RC4
// keystream, so a file the attacker can guess gives the keystream and the keystream the others.
// The search needs no names or offsets: any two places whose bytes differ as a guessed file and a
// secret differ. It opens the first format's archive, and finds nothing in a sealed one.
TEST_F(SealedArchiveTest, AKnownFileOpensTheFirstFormatAndNothingOfTheSealedOne) {
  std::string licence;
  for (int k = 0; licence.size() < 20000; ++k)
    licence += "Permission is hereby granted, free of charge, to any person obtaining a copy " + std::to_string(k) + "\n";
  const std::string secret = "the vault code is 4711-0815, tell nobody\n";
  WriteFileBytes(src() / "LICENSE", licence);
  WriteFileBytes(src() / "note.txt", secret);

  // Whether some offsets i, j of the archive hold x ^ licence[k..] and x ^ secret[0..] alike, for
  // the framing offsets k a level-0 block may put before the data; true when the whole secret
  // comes out.
  auto recovers = [&](const std::string& archive) {
    constexpr std::size_t kWindow = 8;
    std::unordered_map<std::string, std::vector<std::size_t>> windows;
    for (std::size_t i = 0; i + kWindow <= archive.size(); ++i) windows[archive.substr(i, kWindow)].push_back(i);
    for (std::size_t k = 0; k < 16; ++k) {
      for (std::size_t j = 0; j + secret.size() <= archive.size(); ++j) {
        std::string want(kWindow, '\0');
        for (std::size_t n = 0; n < kWindow; ++n) want[n] = static_cast<char>(archive[j + n] ^ secret[n] ^ licence[k + n]);
        auto found = windows.find(want);
        if (found == windows.end()) continue;
        for (std::size_t i : found->second) {
          if (i == j || i + secret.size() > archive.size()) continue;
          std::string plain(secret.size(), '\0');
          for (std::size_t n = 0; n < secret.size(); ++n)
            plain[n] = static_cast<char>(archive[j + n] ^ archive[i + n] ^ licence[k + n]);
          if (plain == secret) return true;
        }
      }
    }
    return false;
  };
  for (const char* format : {"1", "2"}) {
    SCOPED_TRACE(std::string("format ") + format);
    const fs::path archive = dir() / (std::string("f") + format + ".zar");
    ASSERT_EQ(Zar(std::string("create --format ") + format + " --level 0 --password-stdin " + Quote(archive.string()) +
                      " " + Quote((src() / "*").string()),
                  "correct horse battery staple\n")
                  .code,
              0);
    const std::string bytes = ReadFileBytes(archive);
    const bool first = std::string(format) == "1";
    EXPECT_EQ(recovers(bytes), first);
    EXPECT_EQ(bytes.find("note.txt") != std::string::npos, first);  // names in clear
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
}

TEST_F(SealedArchiveTest, AnIndependentReaderWrittenFromTheDocsReadsEveryVolume) {
  MakeTree();
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "not encrypted");
    const fs::path archive = dir() / (encrypted ? "e.zar" : "p.zar");
    const std::string option = encrypted ? "--password-stdin " : "";
    ASSERT_EQ(Zar("create --volume-size 300 " + option + Quote(archive.string()) + " " + Quote(src().string()),
                  encrypted ? "pw\n" : "")
                  .code,
              0);
    const std::string script = std::string(OMBREL_SOURCE_DIR) + "/tests/sealed_reader.py";
    ZarRun read = Shell("python3 " + Quote(script) + " " + Quote(archive.string()) + " " + option,
                     encrypted ? "pw\n" : "");
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("\nOK\n"), std::string::npos) << read.out;
  }
}

TEST_F(SealedArchiveTest, ASelfRestoringSealedArchiveIsFoundBehindItsProgram) {
  WriteFileBytes(src() / "f.txt", "data\n");
  WriteFileBytes(dir() / "program", std::string(5000, 'P'));
  const fs::path archive = dir() / "s.exe";
  ASSERT_EQ(Zar("create --self-restore " + Quote((dir() / "program").string()) + " " + Quote(archive.string()) +
                    " " + Quote(src().string()))
                .code,
            0);
  ZarRun listed = Zar("list -v " + Quote(archive.string()));
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Start offset: 5000"), std::string::npos) << listed.out;
  EXPECT_EQ(Zar("test " + Quote(archive.string())).code, 0);
}

// Names stored relative to a folder (zar create -C) go below the chosen folder, and, restored to
// their original places, below the current folder; the restore program and zar alike.
TEST_F(SealedArchiveTest, NamesStoredRelativeToAFolderGoBelowTheChosenOrCurrentFolder) {
  const fs::path program = fs::path(ZAR_PATH).parent_path() / "MivoRestore";
  WriteFileBytes(src() / "docs" / "a.txt", "alpha\n");
  WriteFileBytes(src() / "docs" / "deep" / "b.txt", "beta\n");
  const fs::path archive = dir() / "rel.zar";
  ASSERT_EQ(Zar("create -C " + Quote(src().string()) + " " + Quote(archive.string()) + " docs").code, 0);
  struct Case {
    std::string what, line, folder;  // the command (ARCHIVE, PROGRAM) run in `folder`, below dir()
    fs::path expected;              // where docs/ ends up, below dir()
  };
  const std::vector<Case> cases = {
      {"zar -C", "ZAR extract ARCHIVE -C " + Quote((dir() / "to1").string()), "cwd1", "to1"},
      {"zar in the current folder", "ZAR extract ARCHIVE", "cwd2", "cwd2"},
      {"restore program --to", "PROGRAM --archive ARCHIVE --to " + Quote((dir() / "to3").string()), "cwd3", "to3"},
      {"restore program, original places", "PROGRAM --archive ARCHIVE --restore", "cwd4", "cwd4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.line.starts_with("PROGRAM") && !fs::exists(program)) continue;
    std::string line = c.line;
    auto put = [&](const std::string& key, const std::string& value) {
      line.replace(line.find(key), key.size(), value);
    };
    put(c.line.starts_with("ZAR") ? "ZAR" : "PROGRAM",
        c.line.starts_with("ZAR") ? "OMBREL_HOME=" + Quote(dir().string()) + " " + Quote(ZAR_PATH)
                                  : Quote(program.string()));
    put("ARCHIVE", Quote(archive.string()));
    fs::create_directories(dir() / c.folder);
    const ZarRun run = Shell("cd " + Quote((dir() / c.folder).string()) + " && " + line, "");
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(ReadFileBytes(dir() / c.expected / "docs" / "a.txt"), "alpha\n");
    EXPECT_EQ(ReadFileBytes(dir() / c.expected / "docs" / "deep" / "b.txt"), "beta\n");
  }
}

// Given the build's restore program in front of a sealed, encrypted, split archive, the program
// tests it, restores it with modes and links, and refuses a wrong password before writing.
TEST_F(SealedArchiveTest, TheRestoreProgramRestoresASealedArchiveItCarries) {
  const fs::path program = fs::path(ZAR_PATH).parent_path() / "MivoRestore";
  if (!fs::exists(program)) GTEST_SKIP() << "no restore program built beside zar";
  MakeTree();
  const fs::path archive = dir() / "s.exe";
  const auto volumeKiB = fs::file_size(program) / 1024 + 200;
  ASSERT_EQ(Zar("create --password-stdin --volume-size " + std::to_string(volumeKiB) + " --self-restore " +
                    Quote(program.string()) + " " + Quote(archive.string()) + " " + Quote(src().string()),
                "pw\n")
                .code,
            0);
  ASSERT_TRUE(fs::exists(dir() / "s.002"));
  EXPECT_EQ(Shell(Quote(archive.string()) + " --test", "pw\n").code, 0);
  const fs::path out = dir() / "out";
  ZarRun wrong = Shell(Quote(archive.string()) + " --to " + Quote(out.string()), "nope\n");
  EXPECT_NE(wrong.code, 0);
  EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
  ZarRun restored = Shell(Quote(archive.string()) + " --to " + Quote(out.string()), "pw\n");
  ASSERT_EQ(restored.code, 0) << restored.err;
  ExpectSame(out);
}

}  // namespace
