// Source selection over real folder trees: which files a task's source paths stand for, and in
// which order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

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

// Only regular files are archived; a linked folder named as a source is followed, as is a linked
// file (listed under the path it leads to); below a source no link is followed, to a folder (a
// link back up would loop for ever) or to a file (it may lead to a file that is not the user's):
// each is reported as left out, as are sources that do not exist, sources with wildcards and
// folders that cannot be read. FIFOs are passed over.
TEST_F(SourceSelectionTest, LinksAndSpecialFiles) {
  Make("real/inner.txt");
  Make("tree/file.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "tree/linked");
  fs::create_directory_symlink(root_ / "tree", root_ / "tree/loop");
  fs::create_symlink(root_ / "real/inner.txt", root_ / "tree/filelink");
  fs::create_symlink(root_ / "gone", root_ / "tree/dangling");
  ASSERT_EQ(std::system(("mkfifo '" + Root() + "/tree/fifo'").c_str()), 0);
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  fs::create_symlink(root_ / "real/inner.txt", root_ / "named");

  const std::string tree = Root() + "/tree";
  std::vector<std::string> reported;
  SourceReport report;
  report.leftOut = [&](const std::string& path, const std::string& reason) { reported.push_back(path + ": " + reason); };
  EXPECT_EQ(SourceFiles(*fs_, {tree}, "/", report), (std::vector<std::string>{tree + "/file.txt"}));
  const std::string link = ": a symbolic link, which a backup never follows";
  EXPECT_EQ(reported, (std::vector<std::string>{tree + "/dangling" + link, tree + "/filelink" + link,
                                                tree + "/linked" + link, tree + "/loop" + link}));
  EXPECT_EQ(report.roots, std::vector<std::string>{tree});
  EXPECT_EQ(report.found, 1u);

  reported.clear();
  SourceReport named;
  named.leftOut = report.leftOut;
  EXPECT_EQ(SourceFiles(*fs_, {Root() + "/alias", tree + "/fifo", Root() + "/named", Root() + "/nothing",
                               Root() + "/real/*.txt"},
                        "/", named),
            (std::vector<std::string>{Root() + "/alias/inner.txt", Root() + "/real/inner.txt"}));
  EXPECT_EQ(reported, (std::vector<std::string>{
                          Root() + "/nothing: it does not exist (a folder on a share that is not mounted?)",
                          Root() + "/real/*.txt: a source path cannot hold wildcards (* or ?)"}));
  EXPECT_EQ(named.roots, (std::vector<std::string>{Root() + "/alias", Root() + "/real"}));
  EXPECT_EQ(named.found, 3u);
}

// A folder that cannot be read, as an unprivileged user meets it, is named with the reason. Root
// reads every folder: run as root, the test is skipped (zarTest drops privileges to show it).
TEST_F(SourceSelectionTest, AnUnreadableFolderIsReported) {
  Make("data/a.txt");
  Make("data/closed/b.txt");
  fs::permissions(root_ / "data/closed", fs::perms::none);
  std::vector<std::string> reported;
  SourceReport report;
  report.leftOut = [&](const std::string& path, const std::string& reason) { reported.push_back(path + ": " + reason); };
  const std::vector<std::string> files = SourceFiles(*fs_, {Root() + "/data"}, "/", report);
  fs::permissions(root_ / "data/closed", fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder; zarTest covers this as an unprivileged user";
  EXPECT_EQ(files, std::vector<std::string>{Root() + "/data/a.txt"});
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind(Root() + "/data/closed: cannot read the folder: ", 0), 0u) << reported[0];
  EXPECT_NE(reported[0].find("Permission denied"), std::string::npos) << reported[0];
}

}  // namespace
}  // namespace ombrel
