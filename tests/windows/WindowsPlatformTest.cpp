// Given real files, processes and locks on Windows (run under Wine in CI), the Windows backend
// of the platform keeps the contracts the core relies on. Where Wine cannot show a behaviour
// (it keeps no archive attribute: every file always carries it), the test says so.
#include <windows.h>
// Names of ours that <windows.h> makes macros of.
#undef CreateFile
#undef WriteProfileString

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ini/Profile.h"
#include "platform/FileLock.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "tests/support/TestFiles.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::TempFolder;

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class WindowsPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewFileSystem({});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fs_ = std::move(*made);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = folder_.home() + name;
    auto file = fs_->CreateFile(path);
    EXPECT_TRUE(file.ok());
    EXPECT_TRUE((*file)->Write(content.data(), content.size()).ok());
    EXPECT_TRUE((*file)->Close().ok());
    return path;
  }
  TempFolder folder_{"windows"};
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(WindowsPlatformTest, PathsUseDrivesAndForwardSlashes) {
  for (const std::string& path : {fs_->CurrentFolder(), *fs_->TempFolder(), ExecutablePath()}) {
    ASSERT_GE(path.size(), 3u) << path;
    EXPECT_EQ(path[1], ':') << path;
    EXPECT_EQ(path.find('\\'), std::string::npos) << path;
  }
  // A path written with backslashes names the same file.
  const std::string path = Write("back.txt", "x");
  std::string backslashed = path;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  EXPECT_TRUE(fs_->FileExists(backslashed));
  EXPECT_EQ(MakeAbsolutePath("BACK.TXT", folder_.home()), folder_.home() + "BACK.TXT");
}

TEST_F(WindowsPlatformTest, AttributesAndDosTimesComeFromTheFile) {
  const std::string hidden = Write("hidden.txt", "abc");
  const std::string system = Write("system.txt", "abcd");
  ASSERT_TRUE(::SetFileAttributesW(Wide(hidden).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(::SetFileAttributesW(Wide(system).c_str(), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE));
  // 2024-02-29 13:45:58 local time, as MS-DOS time.
  SYSTEMTIME local{2024, 2, 4, 29, 13, 45, 58, 0}, utc;
  FILETIME written;
  ASSERT_TRUE(::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  ASSERT_TRUE(::SystemTimeToFileTime(&utc, &written));
  {
    HANDLE file = ::CreateFileW(Wide(hidden).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &written));
    ::CloseHandle(file);
  }
  auto entries = fs_->ListFolder(folder_.home());
  ASSERT_TRUE(entries.ok()) << entries.status().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "hidden.txt");  // sorted by name
  EXPECT_EQ((*entries)[0].size, 3u);
  EXPECT_NE((*entries)[0].attributes & kAttrHidden, 0u);
  EXPECT_NE((*entries)[1].attributes & kAttrSystem, 0u);
  EXPECT_EQ((*entries)[0].dosTime, static_cast<std::int32_t>((((2024 - 1980) << 9 | 2 << 5 | 29) << 16) |
                                                              (13 << 11 | 45 << 5 | 58 / 2)));
  auto stat = fs_->Stat(hidden);
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(stat->dosTime, (*entries)[0].dosTime);
  EXPECT_EQ(stat->attributes, (*entries)[0].attributes);
}

TEST_F(WindowsPlatformTest, TheArchiveAttributeIsTheFilesOwn) {
  const std::string path = Write("a.txt", "abc");
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrArchive).ok());
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  ASSERT_TRUE(fs_->SetAttributes(path, 0).ok());
  if (UnderWine()) {
    GTEST_SKIP() << "Wine keeps no archive attribute (every file carries it), so clearing it cannot be seen here";
  }
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  auto info = fs_->Stat(path, ArchiveBit::kSkip);
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrArchive).ok());
  EXPECT_EQ(*fs_->ClearArchiveBits({{path, info->size, info->modifiedNanoseconds}}), 1u);
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrArchive, 0u);
}

TEST_F(WindowsPlatformTest, ProcessesGetTheirArgumentsAndGiveTheirExitCode) {
  auto code = SpawnAndWait({"cmd.exe", "/c", "exit 7"});
  ASSERT_TRUE(code.ok()) << code.status().message();
  EXPECT_EQ(*code, 7);
  EXPECT_FALSE(SpawnAndWait({folder_.home() + "missing program.exe"}).ok());
  EXPECT_TRUE(ProgramExists("cmd"));
  EXPECT_FALSE(ProgramExists("surely-no-such-program"));
}

TEST_F(WindowsPlatformTest, LocksHoldAgainstEveryOtherHolder) {
  const std::string path = folder_.home() + "locks/service.lock";
  auto first = TryLockFile(path);
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_NE(*first, nullptr);
  auto second = TryLockFile(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, nullptr);
  first->reset();
  auto third = TryLockFile(path);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, nullptr);
}

// Given two threads writing keys of one profile file at once, every key of both is kept: each
// write is read, changed and replaced under the file's lock.
TEST_F(WindowsPlatformTest, ConcurrentProfileWritesLoseNoKey) {
  const std::string path = folder_.home() + "Mivo.tsk";
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(ini::WriteProfileString(path, "Task", prefix + std::to_string(i), std::to_string(i)).ok());
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  const ini::ProfileFile file = ini::ProfileFile::Load(path);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(file.ReadString("task", "a" + std::to_string(i), "missing"), std::to_string(i));
    EXPECT_EQ(file.ReadString("task", "b" + std::to_string(i), "missing"), std::to_string(i));
  }
}

}  // namespace
}  // namespace ombrel::platform
