// Given real files on Windows (under Wine in CI), where names differ by case only in their
// spelling, the writer takes a file named twice in different case once, keeps its own archive and
// volumes out of its sources however they are spelled, and the job's staging knows its own
// files in any case; paths a user reads are written with backslashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/Backup.h"
#include "job/ArchiveStaging.h"
#include "platform/FileSystem.h"
#include "tests/support/ArchiveDecoder.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

using testing::DecodeArchive;
using testing::DecodedArchive;

std::string Upper(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

class WindowsNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::NewFileSystem({});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fs_ = std::move(*made);
    std::filesystem::create_directories(folder_.path() / "src");
  }
  std::string Write(const std::string& relative, const std::string& content) {
    std::ofstream(folder_.path() / relative, std::ios::binary) << content;
    return folder_.home() + relative;
  }
  static std::vector<std::string> Names(const DecodedArchive& archive) {
    std::vector<std::string> names;
    for (const auto& entry : archive.entries) names.push_back(entry.name);
    return names;
  }
  ombrel::testing::TempFolder folder_{"names"};
  std::unique_ptr<platform::FileSystem> fs_;
};

TEST_F(WindowsNamesTest, TheWriterComparesNamesWithoutRegardToCase) {
  ASSERT_EQ(platform::kNativePathStyle, platform::PathStyle::kWindows);
  std::mt19937 random(7);
  std::string data(60000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  const std::string a = Write("src/a.txt", data);
  // An earlier run's archive in volumes, inside the source folder.
  {
    TBackupFile first(*fs_);
    first.SetMaxSize(20000);
    first.OnNeedDisk = [](TBackupFile&, std::uint16_t, bool&) {};
    ASSERT_TRUE(first.BackupFiles({a}, folder_.home() + "src/Out.zar")) << first.LastErrorDetail();
  }
  ASSERT_TRUE(fs_->FileExists(folder_.home() + "src/Out.002"));

  // This run writes the same archive, spelled in other case, and names a.txt twice.
  TBackupFile writer(*fs_);
  writer.SetMaxSize(20000);
  writer.OnNeedDisk = [](TBackupFile&, std::uint16_t, bool&) {};
  const std::string archive = Upper(folder_.home()) + "SRC/OUT.ZAR";
  ASSERT_TRUE(writer.BackupFiles({folder_.home() + "src/*.*", Upper(a)}, archive)) << writer.LastErrorDetail();
  DecodedArchive decoded = DecodeArchive(folder_.home() + "src/Out.zar");
  ASSERT_TRUE(decoded.complete) << decoded.error;
  EXPECT_EQ(Names(decoded), std::vector<std::string>{a});
  EXPECT_EQ(decoded.entries[0].data, data);
}

TEST_F(WindowsNamesTest, TheStagingKnowsItsOwnFilesInAnyCase) {
  ArchiveStaging staging(*fs_, folder_.home() + "Backups/", "Docs.zar");
  const std::string upperFolder = Upper(folder_.home()) + "BACKUPS/";
  EXPECT_TRUE(staging.IsOwnFile(upperFolder + "DOCS.ZAR"));
  EXPECT_TRUE(staging.IsOwnFile(upperFolder + "DOCS.014"));
  EXPECT_FALSE(staging.IsOwnFile(upperFolder + "DOCS.ZIP"));
  EXPECT_FALSE(staging.IsOwnFile(Upper(folder_.home()) + "OTHER/DOCS.ZAR"));
}

TEST(WindowsPathDisplayTest, UsersReadBackslashes) {
  EXPECT_EQ(platform::NativePath("C:/Backups/docs.zar"), "C:\\Backups\\docs.zar");
  EXPECT_EQ(platform::NativePath("//server/share/x"), "\\\\server\\share\\x");
  auto fs = platform::NewFileSystem({});
  ASSERT_TRUE(fs.ok());
  auto missing = (*fs)->Stat("C:/no/such/folder/file.txt", platform::ArchiveBit::kSkip);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("C:\\no\\such\\folder\\file.txt"), std::string::npos)
      << missing.status().message();
}

}  // namespace
}  // namespace ombrel
