// Given a task's naming keys and its ledger of archives, retention picks for removal only the
// task's own archives older than the newest Keep that count (runs that read every source and
// stored a file): in its folder, with a name its keys can make, never a kept name or a volume of
// one; a name that repeats is one entry, however often it was written. Removing a set takes its
// volumes up to the first one missing and stops at the first error.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job/Retention.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

ArchiveNameKeys Keys(std::string head, int fileD, int fileT, std::string tail = "", bool selfExec = false) {
  return ArchiveNameKeys{.fileH = std::move(head), .fileD = static_cast<std::uint8_t>(fileD),
                         .fileT = static_cast<std::uint8_t>(fileT), .fileE = std::move(tail), .selfExec = selfExec};
}

TEST(Retention, NamesTheKeysCanMake) {
  struct Case {
    ArchiveNameKeys keys;
    std::string name;
    bool matches;
  } cases[] = {
      {Keys("home-", 4, 1), "home-20260302-080000.zar", true},
      {Keys("home-", 4, 1), "home-20260302-080000.exe", false},
      {Keys("home-", 4, 1), "home-2026032-080000.zar", false},
      {Keys("home-", 4, 1), "home-x20260302-080000.zar", false},
      {Keys("home-", 4, 1), "Home-20260302-080000.zar", false},
      {Keys("home-", 4, 1), "home-20260302-080000.zar.part", false},
      {Keys("home.", 4, 0), "homeX20260302.zar", false},  // "." in the head is a plain dot
      {Keys("d", 1, 0), "d42.zar", true},
      {Keys("d", 1, 0), "d.zar", false},
      {Keys("w", 2, 0, "", true), "wMonday.exe", true},
      {Keys("w", 2, 0, "", true), "w/etc.exe", false},
      {Keys("", 0, 0), ".zar", true},
      {Keys("", 0, 0), "a.zar", false},
      {Keys("t", 0, 2, "-x"), "t-083000AM-x.zar", true},
      {Keys("t", 0, 2, "-x"), "t-083000XM-x.zar", false},
      {Keys("m[", 22, 0), "m[March.zar", true},  // pattern characters in the head are plain
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesArchiveName(c.keys, c.name), c.matches) << c.name;
}

TEST(Retention, LedgerBeyondKeep) {
  const ArchiveNameKeys keys = Keys("F", 0, 1);
  auto good = [](const char* path) { return LedgerEntry{path, true}; };
  auto empty = [](const char* path) { return LedgerEntry{path, false}; };
  struct Case {
    const char* what;
    std::vector<LedgerEntry> ledger;  // oldest first, the run's own last
    int keep;
    std::vector<std::string> removed;
  } cases[] = {
      {"keep 2 of 4",
       {good("/b/F-000001.zar"), good("/b/F-000002.zar"), good("/b/F-000003.zar"), good("/b/F-000004.zar")}, 2,
       {"/b/F-000001.zar", "/b/F-000002.zar"}},
      {"fewer than keep", {good("/b/F-000001.zar"), good("/b/F-000002.zar")}, 2, {}},
      {"runs that held nothing or missed a source do not count, and go once older than the kept ones",
       {good("/b/F-000001.zar"), empty("/b/F-000002.zar"), good("/b/F-000003.zar"), empty("/b/F-000004.zar"),
        empty("/b/F-000005.zar")},
       1, {"/b/F-000001.zar", "/b/F-000002.zar"}},
      {"an empty run never pushes out the last real one",
       {good("/b/F-000001.zar"), empty("/b/F-000002.zar"), empty("/b/F-000003.zar")}, 1, {}},
      {"another folder is never touched", {good("/old/F-000001.zar"), good("/b/F-000002.zar"), good("/b/F-000003.zar")},
       1, {"/b/F-000002.zar"}},
      {"a name the keys cannot make is never touched",
       {good("/b/G-000001.zar"), good("/b/F-000002.zar"), good("/b/F-000003.zar")}, 1, {"/b/F-000002.zar"}},
      {"keep 0 is off", {good("/b/F-000001.zar"), good("/b/F-000002.zar")}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LedgerBeyondKeep(c.ledger, c.keep, "/b/", keys), c.removed) << c.what;
  }
  // An old name whose volumes are those of a kept name (same name but the extension) stays.
  const ArchiveNameKeys any = Keys("", 0, 0);
  EXPECT_TRUE(LedgerBeyondKeep({good("/b/.zar"), good("/b/.zar")}, 1, "/b/", any).empty());
}

// The docs' example: a date without time (FileD=4), three runs a day, Keep=7: after twelve days
// the newest seven days stay and each older day has gone, however many runs wrote each name.
TEST(Retention, RepeatedNamesAreRemovedOnceOldEnough) {
  const ArchiveNameKeys keys = Keys("d", 4, 0);
  std::vector<LedgerEntry> ledger;
  std::vector<std::string> removedAll;
  for (int day = 1; day <= 12; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "/b/d202601%02d.zar", day);
    for (int run = 0; run < 3; ++run) {
      NoteArchive(ledger, {name, true});
      for (const std::string& path : LedgerBeyondKeep(ledger, 7, "/b/", keys)) {
        removedAll.push_back(path);
        std::erase_if(ledger, [&](const LedgerEntry& e) { return e.path == path; });
      }
    }
  }
  EXPECT_EQ(removedAll, (std::vector<std::string>{"/b/d20260101.zar", "/b/d20260102.zar", "/b/d20260103.zar",
                                                  "/b/d20260104.zar", "/b/d20260105.zar"}));
  ASSERT_EQ(ledger.size(), 7u);
  EXPECT_EQ(ledger.front().path, "/b/d20260106.zar");
}

TEST(Retention, TheLedgerIsReadAsItWasWritten) {
  testing::TempFolder dir("ledger");
  auto made = platform::NewFileSystem({dir.path().string(), dir.path().string()});
  ASSERT_TRUE(made.ok());
  platform::FileSystem& fs = **made;
  const std::string path = dir.home() + "t.archives";
  EXPECT_TRUE(ReadArchiveLedger(fs, path, "T").empty());
  const std::vector<LedgerEntry> entries{{"/b/F 1.zar", true}, {"/b/F-2.zar", false}, {"ftp:/x/F-3.zar", true}};
  ASSERT_TRUE(WriteArchiveLedger(fs, path, "T", entries).ok());
  EXPECT_EQ(ReadArchiveLedger(fs, path, "T"), entries);
  // Another task's ledger (a digest that met) or a file that is no ledger is not read as ours.
  EXPECT_TRUE(ReadArchiveLedger(fs, path, "U").empty());
  testing::WriteFileBytes(path, "1 /b/F-1.zar\n");
  EXPECT_TRUE(ReadArchiveLedger(fs, path, "T").empty());
}

TEST(Retention, RemovesASetWithItsVolumes) {
  std::map<std::string, bool> files{{"/b/F.zar", true}, {"/b/F.002", true}, {"/b/F.003", true}, {"/b/F.005", true},
                                    {"/b/G.zar", true}};
  std::vector<std::string> asked;
  ArchiveStore store;
  store.exists = [&](const std::string& p) { return files.count(p) != 0; };
  store.remove = [&](const std::string& p) {
    asked.push_back(p);
    if (p == "/b/H.002") return platform::Status::Error("550 Cannot delete.");
    files.erase(p);
    return platform::Status::Ok();
  };
  auto removed = RemoveArchiveSet(store, "/b/F.zar");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, (std::vector<std::string>{"/b/F.zar", "/b/F.002", "/b/F.003"}));
  EXPECT_EQ(files.count("/b/F.005"), 1u);  // after a gap, as the job itself stops
  EXPECT_EQ(files.count("/b/G.zar"), 1u);
  // A first volume already gone still takes the others; an error stops the set.
  files = {{"/b/H.002", true}, {"/b/H.003", true}};
  auto failed = RemoveArchiveSet(store, "/b/H.zar");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(files.count("/b/H.003"), 1u);
}

}  // namespace
}  // namespace ombrel
