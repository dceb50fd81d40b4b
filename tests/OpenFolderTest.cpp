// Files put into an open folder by name: a new file is created exclusively with its data and
// time, a name that is taken is reported and left alone (a link at it is never written through),
// and renames replace; a path that is no folder does not open.
#include "platform/OpenFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "tests/support/TestFiles.h"

namespace ombrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;

std::int64_t ModifiedSeconds(const fs::path& path) {
  const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

TEST(OpenFolderTest, NewFilesRenamesAndTakenNames) {
  TempFolder temp("open-folder");
  const fs::path dir = temp.path();
  auto folder = OpenFolder::Open(dir);
  ASSERT_TRUE(folder.ok()) << folder.status().message();

  const std::string data = "sixteen bytes ok";
  auto written = (*folder)->WriteNewFile("a.tmp", data.data(), data.size(), 1483699146);
  ASSERT_TRUE(written.ok()) << written.status().message();
  EXPECT_TRUE(*written);
  EXPECT_EQ(ReadFileBytes(dir / "a.tmp"), data);
  EXPECT_EQ(ModifiedSeconds(dir / "a.tmp"), 1483699146);

  // A taken name: nothing is written, whatever is there stays.
  auto again = (*folder)->WriteNewFile("a.tmp", "other", 5, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadFileBytes(dir / "a.tmp"), data);
  std::error_code linked;
  fs::create_symlink(dir / "victim", dir / "link.tmp", linked);
  if (!linked) {
    auto through = (*folder)->WriteNewFile("link.tmp", "x", 1, std::nullopt);
    ASSERT_TRUE(through.ok());
    EXPECT_FALSE(*through);
    EXPECT_FALSE(fs::exists(dir / "victim"));
  }

  // An empty file without a time gets the time of its writing.
  auto empty = (*folder)->WriteNewFile("empty", nullptr, 0, std::nullopt);
  ASSERT_TRUE(empty.ok() && *empty);
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);

  // Rename replaces a file at the new name; Remove removes.
  WriteFileBytes(dir / "target.txt", "old");
  ASSERT_TRUE((*folder)->Rename("a.tmp", "target.txt").ok());
  EXPECT_EQ(ReadFileBytes(dir / "target.txt"), data);
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  EXPECT_TRUE((*folder)->Remove("empty").ok());
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_FALSE((*folder)->Remove("empty").ok());
  EXPECT_FALSE((*folder)->Rename("missing", "target.txt").ok());
  EXPECT_EQ(ReadFileBytes(dir / "target.txt"), data);

  // Into a folder that is gone, nothing is created.
  WriteFileBytes(dir / "sub" / "x", "x");
  auto sub = OpenFolder::Open(dir / "sub");
  ASSERT_TRUE(sub.ok());
  fs::remove_all(dir / "sub");
  EXPECT_FALSE((*sub)->WriteNewFile("y", "y", 1, std::nullopt).ok());

  EXPECT_FALSE(OpenFolder::Open(dir / "target.txt").ok());
  EXPECT_FALSE(OpenFolder::Open(dir / "missing").ok());
}

}  // namespace
}  // namespace ombrel::platform
