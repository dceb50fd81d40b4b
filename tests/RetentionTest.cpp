// Given a task's naming keys and its record of archives, retention picks for removal only the
// task's own archives beyond the newest Keep: in its folder, with a name its keys can make, never
// a kept name or a volume of one; a name that repeats counts once. Removing a set takes its
// volumes up to the first one missing and stops at the first error.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job/Retention.h"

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

TEST(Retention, ArchivesBeyondKeep) {
  const ArchiveNameKeys keys = Keys("F", 0, 1);
  struct Case {
    const char* what;
    std::vector<std::string> archives;  // oldest first, the run's own last
    int keep;
    std::vector<std::string> removed;
  } cases[] = {
      {"keep 2 of 4", {"/b/F-000001.zar", "/b/F-000002.zar", "/b/F-000003.zar", "/b/F-000004.zar"}, 2,
       {"/b/F-000001.zar", "/b/F-000002.zar"}},
      {"fewer than keep", {"/b/F-000001.zar", "/b/F-000002.zar"}, 2, {}},
      {"a repeated name counts once, where written last",
       {"/b/F-000001.zar", "/b/F-000002.zar", "/b/F-000001.zar", "/b/F-000003.zar"}, 2, {"/b/F-000002.zar"}},
      {"another folder is never touched", {"/old/F-000001.zar", "/b/F-000002.zar", "/b/F-000003.zar"}, 1,
       {"/b/F-000002.zar"}},
      {"a name the keys cannot make is never touched", {"/b/G-000001.zar", "/b/F-000002.zar", "/b/F-000003.zar"}, 1,
       {"/b/F-000002.zar"}},
      {"keep 0 is off", {"/b/F-000001.zar", "/b/F-000002.zar"}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArchivesBeyondKeep(c.archives, c.keep, "/b/", keys), c.removed) << c.what;
  }
  // An old name whose volumes are those of a kept name (same name but the extension) stays.
  const ArchiveNameKeys any = Keys("", 0, 0);
  EXPECT_TRUE(ArchivesBeyondKeep({"/b/.zar", "/b/.zar"}, 1, "/b/", any).empty());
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
