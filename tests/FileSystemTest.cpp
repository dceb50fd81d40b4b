// Given the Linux file system behind platform::FileSystem: masks follow the Windows wildcard
// rules without regard to case, new files are private, folder listings are sorted and typed, and
// the emulated archive attribute stays cleared until the file's size, time or inode change. The
// batch clear looks files up on several threads.
// Runs under ThreadSanitizer
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/FileSystem.h"

namespace ombrel::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(MaskTest, WindowsWildcardsWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  } cases[] = {
      {"report.doc", "*.*", true},     {"README", "*.*", true},        {"a", "*", true},
      {"Report.DOC", "*.doc", true},   {"report.docx", "*.doc", false}, {"report.doc", "r?port.doc", true},
      {"rport.doc", "r?port.doc", false}, {"x.tar.gz", "*.gz", true},  {"abc", "a*c", true},
      {"ac", "a*c", true},             {"ab", "a*c", false},           {"FILE.TXT", "file.txt", true},
      {"file.txt", "file.tx", false},  {"aXbXc", "*b*c", true},        {"", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
}

TEST(MaskTest, AbsolutePaths) {
  EXPECT_EQ(MakeAbsolutePath("/a/b", "/cwd"), "/a/b");
  EXPECT_EQ(MakeAbsolutePath("b/c.txt", "/cwd"), "/cwd/b/c.txt");
  EXPECT_EQ(MakeAbsolutePath("../x/./y", "/cwd/sub"), "/cwd/x/y");
  EXPECT_EQ(MakeAbsolutePath("/..", "/cwd"), "/");
  EXPECT_EQ(MakeAbsolutePath("//a//b", "/"), "/a/b");
  // A drive letter is an ordinary name on Linux.
  EXPECT_EQ(MakeAbsolutePath("C:\\Data", "/cwd", PathStyle::kPosix), "/cwd/C:\\Data");
}

// Given Windows paths with drive letters, UNC shares, either separator and relative forms, the
// absolute path is the one Windows resolves, written with "/".
TEST(PathRules, WindowsPathsMadeAbsolute) {
  struct Case {
    const char* path;
    const char* current;
    const char* absolute;
  } cases[] = {
      {"C:\\Data", "C:\\Prog\\", "C:/Data"},
      {"c:/Data/./x/../y.txt", "D:/", "c:/Data/y.txt"},
      {"Data\\*.*", "C:/Prog", "C:/Prog/Data/*.*"},
      {"..\\..\\..", "C:/Prog/Sub", "C:/"},
      {"\\Temp", "D:/Work/Sub", "D:/Temp"},
      {"C:", "C:/Prog", "C:/Prog/"},
      {"C:x", "C:/Prog", "C:/Prog/x"},
      {"E:x", "C:/Prog", "E:/x"},
      {"\\\\server\\share\\a\\..\\..\\b", "C:/", "//server/share/b"},
      {"\\\\server\\share", "C:/", "//server/share/"},
      {"x\\", "//server/share/dir", "//server/share/dir/x/"},
      {"\\y", "//server/share/dir", "//server/share/y"},
      {"", "C:/Prog", "C:/Prog/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeAbsolutePath(c.path, c.current, PathStyle::kWindows), c.absolute) << c.path << " in " << c.current;
  }
  for (const char* absolute : {"C:\\", "c:/x", "\\\\server\\share", "//server/share/x", "\\x"}) {
    EXPECT_TRUE(IsAbsolutePath(absolute, PathStyle::kWindows)) << absolute;
  }
  for (const char* relative : {"", "x", "C:", "C:x", "..\\x"}) {
    EXPECT_FALSE(IsAbsolutePath(relative, PathStyle::kWindows)) << relative;
  }
  EXPECT_FALSE(IsAbsolutePath("C:\\x", PathStyle::kPosix));
  EXPECT_TRUE(IsAbsolutePath("/x", PathStyle::kPosix));
}

// Names compare as each system compares them, and a path is shown as its users write it.
TEST(PathRules, NamesCompareAndShowAsTheSystemDoes) {
  struct Case {
    const char* path;
    const char* key;    // FileNameKey
    const char* shown;  // NativePath
  };
  const Case windows[] = {
      {"C:/Backups/docs.zar", "C:/BACKUPS/DOCS.ZAR", "C:\\Backups\\docs.zar"},
      {"c:\\backups/Docs.ZAR", "C:/BACKUPS/DOCS.ZAR", "c:\\backups\\Docs.ZAR"},
      {"//server/Share/x 1.txt", "//SERVER/SHARE/X 1.TXT", "\\\\server\\Share\\x 1.txt"},
  };
  for (const Case& c : windows) {
    EXPECT_EQ(FileNameKey(c.path, PathStyle::kWindows), c.key) << c.path;
    EXPECT_EQ(NativePath(c.path, PathStyle::kWindows), c.shown) << c.path;
    EXPECT_TRUE(SameFileName(c.path, windows[0].path, PathStyle::kWindows) ==
                (std::string(c.key) == windows[0].key)) << c.path;
  }
  // On POSIX a name is its own key, case counts, and paths show as they are.
  EXPECT_EQ(FileNameKey("/srv/Docs.zar", PathStyle::kPosix), "/srv/Docs.zar");
  EXPECT_FALSE(SameFileName("/srv/Docs.zar", "/srv/docs.zar", PathStyle::kPosix));
  EXPECT_EQ(NativePath("/srv/a\\b", PathStyle::kPosix), "/srv/a\\b");
}

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("fstest-" + std::to_string(std::random_device{}()));
    stdfs::create_directories(root_ / "tmp");
    fs_ = Make();
  }
  void TearDown() override {
    fs_.reset();
    stdfs::remove_all(root_);
  }
  std::unique_ptr<FileSystem> Make() {
    auto made = NewFileSystem({root_.string(), (root_ / "tmp").string()});
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream((root_ / name).string(), std::ios::binary) << content;
    return (root_ / name).string();
  }
  stdfs::path root_;
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(PosixFileSystemTest, CreatedFilesAreOwnerOnlyAndAppendStartsAtTheEnd) {
  const std::string old = Write("old.zar", "previous");
  stdfs::permissions(old, stdfs::perms::all);
  auto created = fs_->CreateFile(old);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->Write("abc", 3).ok());
  EXPECT_EQ((*created)->Position(), 3u);
  EXPECT_TRUE((*created)->Close().ok());
  EXPECT_EQ(stdfs::status(old).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto appended = fs_->OpenForAppend(old);
  ASSERT_TRUE(appended.ok());
  EXPECT_EQ((*appended)->Position(), 3u);
  EXPECT_FALSE(fs_->OpenForAppend((root_ / "missing").string()).ok());

  auto full = fs_->CreateFile("/dev/full");
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE((*full)->Write("x", 1).ok());
}

// A file synced as it is written (flushed in the background as it grows) holds every byte,
// whether it is synced at the end or closed while a background flush may still run.
TEST_F(PosixFileSystemTest, SyncAsWrittenKeepsEveryByte) {
  std::string piece(1 << 20, '\0');
  for (bool syncAtEnd : {true, false}) {
    const std::string path = (root_ / (syncAtEnd ? "synced.zar" : "closed.zar")).string();
    auto created = fs_->CreateFile(path);
    ASSERT_TRUE(created.ok());
    (*created)->SyncAsWritten();
    for (int k = 0; k < 40; ++k) {
      std::fill(piece.begin(), piece.end(), static_cast<char>('a' + k % 26));
      ASSERT_TRUE((*created)->Write(piece.data(), piece.size()).ok());
    }
    if (syncAtEnd) {
      EXPECT_TRUE((*created)->Sync().ok());
    }
    EXPECT_TRUE((*created)->Close().ok());
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 40u << 20);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(bytes[(std::size_t{1} << 20) * k + 7], static_cast<char>('a' + k % 26));
  }
}

// Nothing is written through a symbolic link: CreateFile refuses one, CreateNewFile refuses any
// existing name; Rename replaces the link itself, never its target.
TEST_F(PosixFileSystemTest, NoFileIsWrittenThroughALink) {
  const std::string victim = Write("victim", "precious");
  stdfs::permissions(victim, stdfs::perms(0644));
  const std::string link = (root_ / "Name.002").string();
  stdfs::create_symlink(victim, link);
  EXPECT_FALSE(fs_->CreateFile(link).ok());
  EXPECT_FALSE(fs_->CreateNewFile(link).ok());
  EXPECT_FALSE(fs_->CreateNewFile(victim).ok());
  auto made = fs_->CreateNewFile((root_ / "new.part").string());
  ASSERT_TRUE(made.ok()) << made.status().message();
  ASSERT_TRUE((*made)->Write("new", 3).ok());
  ASSERT_TRUE((*made)->Close().ok());
  EXPECT_EQ(stdfs::status(root_ / "new.part").permissions() & stdfs::perms::all, stdfs::perms(0600));
  ASSERT_TRUE(fs_->Rename((root_ / "new.part").string(), link).ok());
  EXPECT_FALSE(stdfs::is_symlink(link));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(stdfs::status(victim).permissions(), stdfs::perms(0644));
}

// The batch clear takes the marks of the files as they were read, and leaves the mark of a file
// that changed since (another size, or another time), or that is gone. A batch of a tree of many
// files, which is looked up on several threads, clears exactly the unchanged ones too.
TEST_F(PosixFileSystemTest, ArchiveBitsAreClearedInOneBatchOnlyForUnchangedFiles) {
  for (int count : {4, 1500}) {
    SCOPED_TRACE(count);
    const std::string folder = "batch" + std::to_string(count);
    std::vector<ArchivedFile> files;
    for (int i = 0; i < count; ++i) {
      const std::string name = folder + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      stdfs::create_directories((root_ / name).parent_path());
      const std::string path = Write(name, "content");
      auto info = fs_->Stat(path);
      ASSERT_TRUE(info.ok());
      files.push_back({path, info->size, info->modifiedNanoseconds, info->device, info->inode,
                       info->changedNanoseconds});
    }
    // Every fourth file is unchanged; the others grew, were touched or are gone.
    for (int i = 0; i < count; ++i) {
      const stdfs::path path = files[i].path;
      if (i % 4 == 1) std::ofstream(path, std::ios::app) << " and more";
      if (i % 4 == 2) stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(5));
      if (i % 4 == 3) stdfs::remove(path);
    }
    auto cleared = fs_->ClearArchiveBits(files);
    ASSERT_TRUE(cleared.ok()) << cleared.status().message();
    EXPECT_EQ(*cleared, static_cast<std::size_t>((count + 3) / 4));
    for (int i = 0; i < count; ++i) {
      if (i % 4 == 3) continue;
      const bool marked = (*fs_->GetAttributes(files[i].path) & kAttrArchive) != 0;
      ASSERT_EQ(marked, i % 4 != 0) << files[i].path;
    }
  }
}

// A source opener follows the source folder as named (it may be a link) and nothing below it: a
// linked folder on the way or a linked file is refused, naming the link; with the file's own
// folder as the source folder only the file's name is checked. One opener serves files of several
// folders one after another, and its open folders follow the paths.
TEST_F(PosixFileSystemTest, TheSourceOpenerNeverFollowsALinkBelowTheSourceFolder) {
  for (const char* folder : {"real/a/b", "other"}) stdfs::create_directories(root_ / folder);
  Write("real/a/b/f.txt", "f");
  Write("real/a/g.txt", "g");
  Write("real/h.txt", "h");
  Write("other/x.txt", "x");
  stdfs::create_directory_symlink(root_ / "real", root_ / "named");
  stdfs::create_directory_symlink(root_ / "other", root_ / "real/a/hop");
  stdfs::create_symlink(root_ / "other/x.txt", root_ / "real/a/y.txt");
  const std::string named = (root_ / "named").string();
  struct Case {
    std::string path;
    std::size_t root;
    std::string result;  // the content, or a part of the error
  } cases[] = {
      {named + "/a/b/f.txt", named.size(), "f"},
      {named + "/a/g.txt", named.size(), "g"},
      {named + "/h.txt", named.size(), "h"},
      {named + "/a/hop/x.txt", named.size(), "the folder " + named + "/a/hop is a symbolic link"},
      {named + "/a/y.txt", named.size(), "it is a symbolic link"},
      {named + "/a/b/f.txt", named.size() + 4, "f"},
      {named + "/a/hop/x.txt", (named + "/a/hop").size(), "x"},  // the link is the source folder
      {named + "/a/nothing.txt", named.size(), "No such file"},
      {named + "/a/zz/nothing.txt", named.size(), "cannot open the folder " + named + "/a/zz"},
  };
  auto opener = fs_->NewSourceOpener();
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      auto file = opener->Open(c.path, c.root);
      if (file.ok()) {
        char buffer[16];
        auto n = (*file)->Read(buffer, sizeof buffer);
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(std::string(buffer, *n), c.result) << c.path;
      } else {
        EXPECT_NE(file.status().message().find(c.result), std::string::npos) << c.path << ": " << file.status().message();
      }
    }
  }
}

TEST_F(PosixFileSystemTest, TemporaryFilesArePrivateAndCarryTheirPrefix) {
  auto path = fs_->CreateTempFile("FID");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(stdfs::path(*path).parent_path(), root_ / "tmp");
  EXPECT_EQ(stdfs::path(*path).filename().string().substr(0, 3), "FID");
  EXPECT_EQ(stdfs::status(*path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Without a given folder, one is made (mode 0700) and removed again when empty.
  auto own = NewFileSystem({});
  ASSERT_TRUE(own.ok());
  auto folder = (*own)->TempFolder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(stdfs::status(*folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  own->reset();
  EXPECT_FALSE(stdfs::exists(*folder));
}

TEST_F(PosixFileSystemTest, ListingIsSortedAndTyped) {
  stdfs::create_directory(root_ / "l");
  Write("l/b.txt", "12345");
  Write("l/.hidden", "");
  stdfs::create_directory(root_ / "l/tmp");
  stdfs::create_directory(root_ / "l/a-folder");
  stdfs::create_directory_symlink(root_ / "l/a-folder", root_ / "l/c-link");
  stdfs::create_symlink("/dev/null", root_ / "l/d-device");
  auto entries = fs_->ListFolder((root_ / "l").string());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a-folder", "b.txt", "c-link", "d-device", "tmp"}));
  const DirEntry& hidden = (*entries)[0];
  EXPECT_TRUE(hidden.isRegular);
  EXPECT_NE(hidden.attributes & kAttrHidden, 0u);
  EXPECT_TRUE((*entries)[1].isFolder && !(*entries)[1].isSymlink);
  EXPECT_EQ((*entries)[2].size, 5u);
  EXPECT_NE((*entries)[2].attributes & kAttrArchive, 0u);
  // Skipping the archive bit changes nothing else.
  auto quick = fs_->ListFolder((root_ / "l").string(), ArchiveBit::kSkip);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ((*quick)[2].attributes, (*entries)[2].attributes & ~kAttrArchive);
  EXPECT_EQ((*quick)[0].attributes, hidden.attributes & ~kAttrArchive);
  EXPECT_EQ(fs_->Stat((root_ / "l/b.txt").string(), ArchiveBit::kSkip)->attributes & kAttrArchive, 0u);
  EXPECT_TRUE((*entries)[3].isFolder && (*entries)[3].isSymlink);
  EXPECT_FALSE((*entries)[4].isRegular || (*entries)[4].isFolder);
  EXPECT_EQ(fs_->FindFiles((root_ / "l").string(), "*.TXT").size(), 1u);
  EXPECT_TRUE(fs_->FindFiles((root_ / "missing").string(), "*").empty());
  EXPECT_FALSE(fs_->ListFolder((root_ / "missing").string()).ok());

  // The kinds-only listing tells the same kinds, links followed, and the folder and hidden bits.
  stdfs::create_symlink(root_ / "l/b.txt", root_ / "l/e-file-link");
  stdfs::create_symlink(root_ / "l/gone", root_ / "l/f-dangling");
  auto full = fs_->ListFolder((root_ / "l").string(), ArchiveBit::kSkip);
  auto kinds = fs_->ListKinds((root_ / "l").string());
  ASSERT_TRUE(full.ok() && kinds.ok());
  ASSERT_EQ(kinds->size(), full->size());
  for (std::size_t k = 0; k < kinds->size(); ++k) {
    const DirEntry &a = (*kinds)[k], &b = (*full)[k];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.isFolder, b.isFolder) << a.name;
    EXPECT_EQ(a.isRegular, b.isRegular) << a.name;
    EXPECT_EQ(a.isSymlink, b.isSymlink) << a.name;
    EXPECT_EQ(a.attributes & (kAttrDirectory | kAttrHidden), b.attributes & (kAttrDirectory | kAttrHidden)) << a.name;
  }
  EXPECT_FALSE(fs_->ListKinds((root_ / "missing").string()).ok());
}

TEST_F(PosixFileSystemTest, DosTimeIsTheLocalLastWriteTime) {
  const std::string path = Write("t.txt", "x");
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 15;
  local.tm_hour = 14;
  local.tm_min = 30;
  local.tm_sec = 21;
  local.tm_isdst = -1;
  const std::time_t when = std::mktime(&local);
  stdfs::last_write_time(path, stdfs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(when)));
  auto info = fs_->Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->dosTime, 1483699146);  // 2024-03-15 14:30:20, seconds halved
  stdfs::last_write_time(path, stdfs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0)));
  EXPECT_EQ(fs_->Stat(path)->dosTime, kNoDosTime);  // before 1980
}

TEST_F(PosixFileSystemTest, ArchiveAttributeStaysClearedUntilTheFileChanges) {
  const std::string path = Write("a.txt", "one");
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  ASSERT_TRUE(fs_->SetAttributes(path, *fs_->GetAttributes(path) & ~kAttrArchive).ok());
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrArchive, 0u);

  // The store lives in the program folder: a new instance sees the same state.
  fs_ = Make();
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  EXPECT_TRUE(stdfs::exists(root_ / "ArchiveState.db"));

  Write("a.txt", "two, longer");
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  ASSERT_TRUE(fs_->SetAttributes(path, 0).ok());
  // Same size and content, new inode (replaced by rename): marked again.
  Write("b.tmp", "two, longer");
  stdfs::last_write_time(root_ / "b.tmp", stdfs::last_write_time(path));
  stdfs::rename(root_ / "b.tmp", path);
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrArchive, 0u);
  // Setting the bit marks it explicitly.
  ASSERT_TRUE(fs_->SetAttributes(path, 0).ok());
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrArchive).ok());
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrArchive, 0u);
}

// A store written before the change time was kept (its table without ctime_ns) is taken over as
// it is: a file it cleared and that has not changed stays cleared (an upgrade brings no full
// backup), and every file it marked, or that changed or was replaced since, stays marked. Once a
// file is archived again its change time counts too.
TEST_F(PosixFileSystemTest, AStoreOfTheEarlierVersionKeepsItsMarks) {
  fs_.reset();
  stdfs::remove(root_ / "ArchiveState.db");
  struct File {
    std::string name;
    bool storedBefore;  // the earlier version cleared its mark
    const char* since;  // what happened to it after that
    bool marked;
  };
  const std::vector<File> files = {{"same.txt", true, "nothing", false},
                                   {"grown.txt", true, "written to", true},
                                   {"touched.txt", true, "a new modification time", true},
                                   {"replaced.txt", true, "replaced by rename, same size and time", true},
                                   {"never.txt", false, "nothing", true}};
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "ArchiveState.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE archive_state (path TEXT PRIMARY KEY, size INTEGER, mtime_ns INTEGER, "
                         "inode INTEGER, device INTEGER)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const File& f : files) {
    const std::string path = Write(f.name, "content of " + f.name);
    if (!f.storedBefore) continue;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string row = "INSERT INTO archive_state VALUES ('" + path + "', " + std::to_string(st.st_size) + ", " +
                            std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + ", " +
                            std::to_string(st.st_ino) + ", " + std::to_string(st.st_dev) + ")";
    ASSERT_EQ(sqlite3_exec(db, row.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << row;
  }
  sqlite3_close(db);
  const std::string grown = (root_ / "grown.txt").string();
  std::ofstream(grown, std::ios::app) << " and more";
  const std::string touched = (root_ / "touched.txt").string();
  stdfs::last_write_time(touched, stdfs::last_write_time(touched) + std::chrono::seconds(5));
  const stdfs::path replaced = root_ / "replaced.txt";
  Write("replacement.tmp", "content of replaced.txt");
  stdfs::last_write_time(root_ / "replacement.tmp", stdfs::last_write_time(replaced));
  stdfs::rename(root_ / "replacement.tmp", replaced);

  // Opened twice: the second open finds the store already migrated.
  for (int open = 0; open < 2; ++open) {
    fs_ = Make();
    for (const File& f : files) {
      EXPECT_EQ((*fs_->GetAttributes((root_ / f.name).string()) & kAttrArchive) != 0, f.marked)
          << f.name << " (" << f.since << "), open " << open;
    }
  }

  // Archived again, a file's mark is cleared with its change time: rewritten in place with its
  // size and modification time put back, it is marked again.
  const std::string same = (root_ / "same.txt").string();
  auto info = fs_->Stat(same);
  ASSERT_TRUE(info.ok());
  auto cleared = fs_->ClearArchiveBits(
      {{same, info->size, info->modifiedNanoseconds, info->device, info->inode, info->changedNanoseconds}});
  ASSERT_TRUE(cleared.ok()) << cleared.status().message();
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(*fs_->GetAttributes(same) & kAttrArchive, 0u);
  const auto written = stdfs::last_write_time(same);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(same, std::ios::binary | std::ios::trunc) << "CONTENT OF same.txt";
  stdfs::last_write_time(same, written);
  EXPECT_NE(*fs_->GetAttributes(same) & kAttrArchive, 0u);
}

TEST_F(PosixFileSystemTest, ReadOnlyFollowsTheWriteBits) {
  const std::string path = Write("r.txt", "x");
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrReadOnly | kAttrArchive).ok());
  EXPECT_NE(*fs_->GetAttributes(path) & kAttrReadOnly, 0u);
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::owner_write, stdfs::perms::none);
  ASSERT_TRUE(fs_->SetAttributes(path, kAttrArchive).ok());
  EXPECT_EQ(*fs_->GetAttributes(path) & kAttrReadOnly, 0u);
}

}  // namespace
}  // namespace ombrel::platform
