// The writer's compact path list: paths come back in the order added, a path added twice is held
// once (compared exactly for POSIX names: case counts; without regard to case for Windows names),
// the front path stands before all others unindexed, and paths longer than a chunk are held whole.
#include "archive/PathList.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(PathListTest, HoldsEachPathOnceInOrder) {
  PathList list(platform::PathStyle::kPosix);
  const std::string longPath = "/" + std::string(3 << 20, 'x');
  std::vector<std::string> added;
  for (int k = 0; k < 200000; ++k) {
    std::string path = "/data/folder" + std::to_string(k % 97) + "/file" + std::to_string(k);
    ASSERT_TRUE(list.Add(path));
    added.push_back(path);
    if (k == 1000) {
      ASSERT_TRUE(list.Add(longPath));
      added.push_back(longPath);
    }
  }
  EXPECT_FALSE(list.Add("/data/folder0/file0"));
  EXPECT_FALSE(list.Add(longPath));
  EXPECT_TRUE(list.Add("/data/folder0/FILE0"));
  added.push_back("/data/folder0/FILE0");
  EXPECT_TRUE(list.Contains("/data/folder5/file5"));
  EXPECT_FALSE(list.Contains("/data/folder5/file"));
  ASSERT_EQ(list.size(), added.size());
  for (std::size_t k = 0; k < added.size(); ++k) ASSERT_EQ(list[k], added[k]) << k;

  list.SetFront("/tmp/FID1234");
  ASSERT_EQ(list.size(), added.size() + 1);
  EXPECT_EQ(list[0], "/tmp/FID1234");
  EXPECT_EQ(list[1], added[0]);
  EXPECT_FALSE(list.Contains("/tmp/FID1234"));
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.Add("/data/folder0/file0"));
}

TEST(PathListTest, WindowsNamesDifferingOnlyByCaseAreOneFile) {
  struct Case {
    const char* held;
    const char* added;
    bool same;
    bool unicode = false;  // folded by the Windows backend only
  };
  const Case cases[] = {
      {"C:/Data/Report.TXT", "c:/data/report.txt", true},
      {"C:/Data/Report.TXT", "C:\\DATA\\report.txt", true},
      {"//Server/Share/a.txt", "//SERVER/share/A.TXT", true},
      {"C:/Data/\xc3\xa4rger.txt", "C:/DATA/\xc3\x84RGER.TXT", true, true},  // "ärger"
      {"C:/Data/a.txt", "C:/Data/a.txt.bak", false},
      {"C:/Data/a.txt", "C:/Dat/a.txt", false},
  };
  for (const Case& c : cases) {
    if (c.unicode && platform::kNativePathStyle != platform::PathStyle::kWindows) continue;
    SCOPED_TRACE(std::string(c.held) + " / " + c.added);
    PathList list(platform::PathStyle::kWindows);
    ASSERT_TRUE(list.Add(c.held));
    EXPECT_EQ(list.Contains(c.added), c.same);
    EXPECT_EQ(list.Add(c.added), !c.same);
    EXPECT_EQ(list[0], c.held);  // held as first given
    EXPECT_EQ(platform::SameFileName(c.held, c.added, platform::PathStyle::kWindows), c.same);
  }
}

}  // namespace
}  // namespace ombrel
