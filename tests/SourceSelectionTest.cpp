// Source selection over real folder trees: which files a task's source paths stand for, and in
// which order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "job/SourceSelection.h"
#include "platform/FileSystem.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

class SourceSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("sources-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto made = platform::NewFileSystem({});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fs_ = std::move(made.value());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Make(const std::string& relative) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << relative;
    return path.string();
  }
  std::string Root() const { return root_.string(); }

  fs::path root_;
  std::unique_ptr<platform::FileSystem> fs_;
};

// Given a tree with hidden files and nested folders, the folder stands for every file below it,
// each sub-folder walked completely where the listing meets it.
TEST_F(SourceSelectionTest, FolderListsEveryFileDepthFirst) {
  Make("data/a.txt");
  Make("data/b/.hidden");
  Make("data/b/c/deep.bin");
  Make("data/d.txt");
  Make("data/.config/x");
  fs::create_directories(root_ / "data/empty");
  const std::string data = Root() + "/data";
  const std::vector<std::string> expected = {data + "/.config/x", data + "/a.txt",
                                             data + "/b/.hidden", data + "/b/c/deep.bin",
                                             data + "/d.txt"};
  EXPECT_EQ(SourceFiles(*fs_, {data}, "/"), expected);
  // With and without the trailing separator the same entries.
  EXPECT_EQ(SourceFiles(*fs_, {data + "/"}, "/"), expected);
}

// Missing, empty and wildcard paths are skipped without a trace; a file named directly and again
// through its folder is listed twice (the writer stores it once); relative paths are taken from
// the base folder.
TEST_F(SourceSelectionTest, PathsAreTakenInOrderAndBadOnesSkipped) {
  const std::string file = Make("dir/one.txt");
  Make("dir/two.txt");
  const std::vector<std::string> paths = {"",         Root() + "/missing", Root() + "/dir/*.txt",
                                          file,       Root() + "/dir",     "dir/two.txt",
                                          Root() + "/dir/?ne.txt"};
  const std::vector<std::string> expected = {file, file, Root() + "/dir/two.txt",
                                             Root() + "/dir/two.txt"};
  EXPECT_EQ(SourceFiles(*fs_, paths, Root()), expected);
  EXPECT_TRUE(SourceFiles(*fs_, {}, "/").empty());
  EXPECT_TRUE(SourceFiles(*fs_, {Root() + "/nothing", ""}, "/").empty());
}

// Only regular files are archived; a linked folder named as a source is followed, one met while
// walking is not (a link back up would loop for ever); a link to a file counts as that file.
TEST_F(SourceSelectionTest, LinksAndSpecialFiles) {
  Make("real/inner.txt");
  Make("tree/file.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "tree/linked");
  fs::create_directory_symlink(root_ / "tree", root_ / "tree/loop");
  fs::create_symlink(root_ / "real/inner.txt", root_ / "tree/filelink");
  fs::create_symlink(root_ / "gone", root_ / "tree/dangling");
  ASSERT_EQ(std::system(("mkfifo '" + Root() + "/tree/fifo'").c_str()), 0);
  fs::create_directory_symlink(root_ / "real", root_ / "alias");

  const std::string tree = Root() + "/tree";
  EXPECT_EQ(SourceFiles(*fs_, {tree}, "/"),
            (std::vector<std::string>{tree + "/file.txt", tree + "/filelink"}));
  EXPECT_EQ(SourceFiles(*fs_, {Root() + "/alias", tree + "/fifo"}, "/"),
            (std::vector<std::string>{Root() + "/alias/inner.txt"}));
}

}  // namespace
}  // namespace ombrel
