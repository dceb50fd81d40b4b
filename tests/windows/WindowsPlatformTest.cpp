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
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrArchive).ok());
  auto info = (*fs_->OpenForRead(path))->Info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*fs_->ClearArchiveBits({{path, info->size, info->modifiedNanoseconds, info->device, info->inode,
                                     info->changedNanoseconds}}),
            1u);
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrArchive, 0u);
}

// A source file is known by its volume, file ID and change time: the same file opened again is
// the same, another file (one renamed over it, same size and time) is not, and its mark is cleared
// only while it is the file that was read. Below a source folder no link or junction is followed:
// not at the file's name, not on its way (where the system here can make one).
TEST_F(WindowsPlatformTest, SourceFilesAreKnownByTheirFileIdAndNoLinkIsFollowed) {
  ASSERT_TRUE(::CreateDirectoryW(Wide(folder_.home() + "src").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(Wide(folder_.home() + "src/sub").c_str(), nullptr));
  const std::string a = Write("src/sub/a.txt", "same size");
  const std::string b = Write("src/sub/b.txt", "same size");
  const std::size_t root = (folder_.home() + "src").size();
  auto opener = fs_->NewSourceOpener();
  auto identity = [&](const std::string& path) -> FileInfo {
    auto file = opener->Open(path, root);
    EXPECT_TRUE(file.ok()) << path << ": " << file.status().message();
    if (!file.ok()) return {};
    auto info = (*file)->Info();
    EXPECT_TRUE(info.ok());
    return info.ok() ? *info : FileInfo{};
  };
  const FileInfo first = identity(a);
  EXPECT_NE(first.device, 0u);
  EXPECT_NE(first.inode, 0u);
  EXPECT_EQ(identity(a).inode, first.inode);
  EXPECT_NE(identity(b).inode, first.inode);
  auto archived = [](const std::string& path, const FileInfo& info) {
    return ArchivedFile{path, info.size, info.modifiedNanoseconds, info.device, info.inode, info.changedNanoseconds};
  };
  EXPECT_EQ(*fs_->ClearArchiveBits({archived(a, first)}), 1u);

  // Renamed over it: same name, size and last-write time, another file.
  const FileInfo before = identity(a);
  const std::string c = Write("src/sub/c.tmp", "same size");
  {
    HANDLE from = ::CreateFileW(Wide(a).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    HANDLE to = ::CreateFileW(Wide(c).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    FILETIME created, accessed, written;
    ASSERT_TRUE(::GetFileTime(from, &created, &accessed, &written));
    ASSERT_TRUE(::SetFileTime(to, nullptr, nullptr, &written));
    ::CloseHandle(from);
    ::CloseHandle(to);
  }
  ASSERT_TRUE(::MoveFileExW(Wide(c).c_str(), Wide(a).c_str(), MOVEFILE_REPLACE_EXISTING));
  const FileInfo after = identity(a);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modifiedNanoseconds, before.modifiedNanoseconds);
  EXPECT_NE(after.inode, before.inode);
  EXPECT_EQ(*fs_->ClearArchiveBits({archived(a, before)}), 0u) << "the file read is gone";
  // Written to after it was read: its change time moved.
  const FileInfo read = identity(b);
  ::Sleep(20);
  {
    auto file = fs_->OpenForAppend(b);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->Write("!", 1).ok());
  }
  EXPECT_NE(identity(b).changedNanoseconds, read.changedNanoseconds);
  EXPECT_EQ(*fs_->ClearArchiveBits({archived(b, read)}), 0u);

  // A link at a file's name and a junction-like link on a file's way.
  const std::string outside = Write("outside.txt", "not below the source");
  ASSERT_TRUE(::CreateDirectoryW(Wide(folder_.home() + "elsewhere").c_str(), nullptr));
  Write("elsewhere/secret.txt", "not below the source");
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode)
  const bool fileLink =
      ::CreateSymbolicLinkW(Wide(folder_.home() + "src/sub/link.txt").c_str(), Wide(outside).c_str(), kUnprivileged);
  const bool folderLink = ::CreateSymbolicLinkW(Wide(folder_.home() + "src/linked").c_str(),
                                                Wide(folder_.home() + "elsewhere").c_str(),
                                                SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged);
  // Wine says it made them, but they lead nowhere.
  auto works = [&](const std::string& link, const std::string& through) {
    const DWORD attributes = ::GetFileAttributesW(Wide(link).c_str());
    HANDLE file = ::CreateFileW(Wide(through).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           file != INVALID_HANDLE_VALUE;
  };
  if (!fileLink || !folderLink || !works(folder_.home() + "src/sub/link.txt", folder_.home() + "src/sub/link.txt") ||
      !works(folder_.home() + "src/linked", folder_.home() + "src/linked/secret.txt")) {
    GTEST_SKIP() << "this system makes no working symbolic links here (Wine)";
  }
  auto entries = fs_->ListFolder(folder_.home() + "src/sub");
  ASSERT_TRUE(entries.ok());
  for (const DirEntry& entry : *entries) EXPECT_EQ(entry.isSymlink, entry.name == "link.txt") << entry.name;
  for (const std::string& path : {folder_.home() + "src/sub/link.txt", folder_.home() + "src/linked/secret.txt"}) {
    auto file = opener->Open(path, root);
    ASSERT_FALSE(file.ok()) << path << " was opened through a link";
    EXPECT_NE(file.status().message().find("symbolic link or junction"), std::string::npos) << file.status().message();
  }
  // The source folder itself may be a link: the user named it.
  auto named = opener->Open(folder_.home() + "src/linked/secret.txt", (folder_.home() + "src/linked").size());
  EXPECT_TRUE(named.ok()) << named.status().message();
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
