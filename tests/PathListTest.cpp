// The writer's compact path list: paths come back in the order added, a path added twice is held
// once (compared exactly: case counts), the front path stands before all others unindexed, and
// paths longer than a chunk are held whole.
#include "archive/PathList.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(PathListTest, HoldsEachPathOnceInOrder) {
  PathList list;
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

}  // namespace
}  // namespace ombrel
