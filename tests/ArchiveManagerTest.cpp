// Given archives that a task wrote (made here with zar), the manager lists the task's archives and
// no other files, tests and lists them, and restores chosen entries by the overwrite rules, never
// through a link and never outside the chosen folder; a wrong password or a missing volume is told
// apart from damage.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/ArchiveManager.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;

// Each test builds a small source tree in a temporary folder, has the zar program pack it into
// archives, and checks what the manager's listing, testing and restoring functions make of them.
// SetUp writes the source files first; a test then calls Zar, and Task where a task file is
// needed, with everything kept below home(). Entries carry the absolute source path unless zar is
// given -C, so a restored file is expected at the chosen folder plus that path without its leading
// slash. The last test needs none of this and checks only the matching of names.
class ArchiveManagerTest : public ::testing::Test {
 protected:
  // The three files made here are the 3 that later tests expect as listed, restored or refused; a
  // file added here changes those numbers.
  void SetUp() override {
    fs::create_directories(src() / "sub");
    fs::create_directories(dest());
    std::string text;
    // Repetitive text of 110,890 bytes, which packs well, in contrast to the noise below.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the first file\n";
    WriteFileBytes(src() / "a.txt", text);
    WriteFileBytes(src() / "sub" / "b.txt", "bee\n");
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the
    // archive stays large enough for the tests that split it to get a third volume.
    std::mt19937 random(3);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFileBytes(src() / "sub" / "noise.bin", noise);
  }

  fs::path home() const { return folder_.path(); }
  fs::path src() const { return folder_.path() / "src"; }
  fs::path dest() const { return folder_.path() / "dest"; }
  // The same folder as home(), but as a string that ends in a slash, the form handed to zar and to
  // the manager; the two names differ only in their first letter.
  std::string Home() const { return home().string() + "/"; }

  // zar create ARCHIVE SOURCE [options], with the password on standard input when given.
  void Zar(const fs::path& archive, const std::string& options, const std::string& password = "") {
    // Paths stand in single quotes, so a quote inside one would break the command. The options are
    // pasted in unquoted, and a caller with a path among them quotes it itself. The program's
    // output is thrown away.
    std::string command = "'" + std::string(ZAR_PATH) + "' create --format " + format_ + " --home '" + Home() + "' " + options + " '" +
                          archive.string() + "' '" + src().string() + "' >/dev/null 2>&1";
    // printf '%s' adds no newline, which would otherwise reach zar behind the password. The shell
    // reports the status of the last command in a pipe, so a failure of zar still shows.
    if (!password.empty()) command = "printf '%s' '" + password + "' | " + command + " --password-stdin";
    // A failed ASSERT leaves only this helper: the test is marked as failed but runs on without
    // its archive.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Writes the task file anew with one section, T, whose archives go to dest() and start with "T".
  // The keys are appended as they are, so each needs its own line end.
  void Task(const std::string& keys) {
    WriteFileBytes(home() / "Mivo.tsk", "[T]\nPathCount=1\nPath0=" + src().string() + "\nLocalPath=" +
                                            dest().string() + "\nFileH=T\n" + keys);
  }

  // Read when Zar is called, so a test that wants another format sets it before its first archive.
  std::string format_ = "1";  // of the archives Zar writes
  TempFolder folder_{"manager"};
};

TEST_F(ArchiveManagerTest, ListsTheTaskArchivesAndNothingElse) {
  Zar(dest() / "T20260101-020000.zar", "");
  Zar(dest() / "T20260102-020000.zar", "--volume-size 100");
  // Three files that must not be listed: an archive with another head, an unfinished part file,
  // and a file that starts with T but is no archive.
  WriteFileBytes(dest() / "Other.zar", "x");
  WriteFileBytes(dest() / ".T20260103-020000.zar.AbCdEf.part", "x");
  WriteFileBytes(dest() / "T-notes.txt", "x");
  // One recent archive is also in the folder and must appear once, not twice; the other is gone
  // from the disk but still has to be listed.
  Task("Recent9=" + (dest() / "T20260101-020000.zar").string() + "\nRecent10=" + (dest() / "Gone.zar").string() + "\n");

  // The section is [T], so asking for "t" also checks that case does not matter.
  std::vector<ArchiveInfo> archives = TaskArchives(Home(), "t", "/tmp/");
  std::vector<std::string> paths;
  for (const ArchiveInfo& a : archives) paths.push_back(fs::path(a.path).filename().string());
  // The order matters: the checks below take the missing archive at 0, the single one at 1 and the
  // split one at 2.
  EXPECT_EQ(paths, (std::vector<std::string>{"Gone.zar", "T20260101-020000.zar", "T20260102-020000.zar"}));
  EXPECT_FALSE(archives[0].exists);
  EXPECT_TRUE(archives[1].recent);
  EXPECT_GE(archives[2].volumes, 2);
  // The size covers the whole set, so it exceeds that of the first volume's file alone.
  EXPECT_GT(archives[2].size, fs::file_size(dest() / "T20260102-020000.zar"));

  EXPECT_TRUE(FindTaskArchive(Home(), "T", "/tmp/", (dest() / "T20260101-020000.zar").string()));
  // Being listed is not enough, as the archive that is gone shows, and neither is naming the right
  // file: the last path leads to a real archive of the task but is spelled through "..".
  for (const std::string& refused : {(dest() / "Gone.zar").string(), (dest() / "Other.zar").string(),
                                     std::string("/etc/passwd"), (dest() / "../dest/T20260101-020000.zar").string()}) {
    EXPECT_FALSE(FindTaskArchive(Home(), "T", "/tmp/", refused)) << refused;
  }
  // An unknown task gives an empty list.
  EXPECT_TRUE(TaskArchives(Home(), "nothing", "/tmp/").empty());
  EXPECT_EQ(archives[2].missingVolume, 0);

  // A volume lost in the middle of the set is flagged with its number.
  ASSERT_TRUE(fs::exists(dest() / "T20260102-020000.003"));
  // The first volume is the .zar file and the second is .002. With .003 still there this leaves a
  // gap, so the count stops at 1 and the missing number is 2.
  fs::remove(dest() / "T20260102-020000.002");
  archives = TaskArchives(Home(), "t", "/tmp/");
  ASSERT_EQ(archives.size(), 3u);
  EXPECT_EQ(archives[2].volumes, 1);
  EXPECT_EQ(archives[2].missingVolume, 2);
}

TEST_F(ArchiveManagerTest, RestoresChosenEntriesByTheOverwriteRule) {
  const fs::path archive = dest() / "T.zar";
  Zar(archive, "");
  ArchiveListing listing = ListArchiveFiles(archive.string(), "");
  ASSERT_EQ(listing.problem.kind, ArchiveProblem::Kind::kNone) << listing.problem.message;
  ASSERT_EQ(listing.files.size(), 3u);

  const fs::path out = home() / "out";
  // The path must be made relative first: joining out with an absolute path would drop out and
  // give the source file itself.
  const fs::path a = out / fs::relative(src() / "a.txt", "/");
  const fs::path b = out / fs::relative(src() / "sub" / "b.txt", "/");
  struct Case {
    const char* mode;
    TRestoreMode rule;
    // Set against the rule where time should not count: "skip" meets an older file, which a time
    // rule would replace, and "always" a newer one, which a time rule would keep.
    bool existingIsNewer;
    bool replaced;
  } cases[] = {{"skip", rmNoOverwrite, false, false},
               {"newer, the archive's copy newer", rmNewer, false, true},
               {"newer, the file on disk newer", rmNewer, true, false},
               {"always", rmAll, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears the last case's files, so that b.txt and noise.bin are absent again and only a.txt
    // can be skipped.
    fs::remove_all(out);
    fs::create_directories(a.parent_path());
    WriteFileBytes(a, "changed since");
    const auto archived = fs::last_write_time(src() / "a.txt");
    // Set after the write, which would itself reset the time. A full hour either way keeps coarse
    // stored times from tipping the comparison.
    fs::last_write_time(a, archived + (c.existingIsNewer ? std::chrono::hours(1) : -std::chrono::hours(1)));

    // One item names a file, the other a folder with a trailing slash.
    RestoreRequest request{.archive = archive.string(), .items = {(src() / "a.txt").string(), (src() / "sub").string() + "/"},
                           .folder = out.string(), .mode = c.rule};
    ArchiveProgress progress;
    RestoreResult result = RestoreArchive(request, progress);
    EXPECT_EQ(result.problem.kind, ArchiveProblem::Kind::kNone) << result.problem.message;
    EXPECT_EQ(ReadFileBytes(a) == ReadFileBytes(src() / "a.txt"), c.replaced);
    EXPECT_EQ(ReadFileBytes(b), "bee\n") << "a chosen folder brings what lies below it";
    // Each of the three files is counted once: under "skip" two are restored and one is skipped,
    // under "always" all three are restored.
    EXPECT_EQ(result.restored + result.skipped, 3);
    EXPECT_EQ(result.skipped, c.replaced ? 0 : 1);
  }
}

// The first format keeps no modes: the manager, running in the service as root, restores its
// files 0600 and the folders it makes 0700 as zar and the restore program do, whatever the umask,
// and leaves the service's umask as it was (other threads of the service write files meanwhile).
TEST_F(ArchiveManagerTest, RestoresAsRootOwnerOnlyAndLeavesTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's restores are narrowed";
  const fs::path archive = dest() / "T.zar";
  Zar(archive, "");
  const fs::path out = home() / "out";
  fs::create_directories(out);
  // Set to something other than 0700, so the last check can tell an untouched folder from one the
  // restore narrowed.
  fs::permissions(out, fs::perms(0755));
  // A known mask to compare with afterwards; the old one is kept to be put back.
  const mode_t before = ::umask(022);
  RestoreRequest request{.archive = archive.string(), .items = {"/"}, .folder = out.string(), .mode = rmAll};
  ArchiveProgress progress;
  RestoreResult result = RestoreArchive(request, progress);
  // The mask can only be read by setting it, so this one call fetches what the restore left and
  // puts the old mask back, ahead of any ASSERT that could end the test.
  const mode_t during = ::umask(before);
  EXPECT_EQ(during, 022u) << "the restore changed the process's umask";
  ASSERT_EQ(result.problem.kind, ArchiveProblem::Kind::kNone) << result.problem.message;
  EXPECT_EQ(result.restored, 3);
  for (const fs::path& file : {src() / "a.txt", src() / "sub" / "b.txt", src() / "sub" / "noise.bin"}) {
    const fs::path restored = out / fs::relative(file, "/");
    EXPECT_EQ(ReadFileBytes(restored), ReadFileBytes(file));
    EXPECT_EQ(fs::status(restored).permissions() & fs::perms::all, fs::perms(0600)) << restored;
  }
  // Climbs from the restored "sub" to just below out, checking every folder the restore had to
  // make on the way; out itself existed before and is checked on its own.
  for (fs::path folder = out / fs::relative(src() / "sub", "/"); folder != out; folder = folder.parent_path()) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700)) << folder;
  }
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0755)) << "the chosen folder stays as it was";
}

TEST_F(ArchiveManagerTest, NeverWritesThroughALinkOrOutsideTheFolder) {
  const fs::path archive = dest() / "T.zar";
  Zar(archive, "");
  const fs::path out = home() / "out";
  const fs::path outside = home() / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  // The first folder of the entries' path is a link out of the chosen folder.
  const std::string first = *fs::relative(src(), "/").begin();
  // With sources below /tmp, for example, out/tmp becomes the link, and every entry's path runs
  // through it.
  fs::create_directory_symlink(outside, out / first);

  RestoreRequest request{.archive = archive.string(), .items = {"/"}, .folder = out.string(), .mode = rmAll};
  ArchiveProgress progress;
  RestoreResult result = RestoreArchive(request, progress);
  EXPECT_EQ(result.restored, 0);
  // Refused entries are counted one by one, and the link's target stays empty.
  EXPECT_EQ(result.refused, 3);
  EXPECT_TRUE(fs::is_empty(outside));

  // A folder reached through a link is no folder to restore to.
  EXPECT_FALSE(IsPlainFolder((out / first).string()));
  // Refused for its spelling, although it leads back to out, which is accepted below.
  EXPECT_FALSE(IsPlainFolder((out / ".." / "out").string()));
  EXPECT_FALSE(IsPlainFolder("relative/folder"));
  EXPECT_TRUE(IsPlainFolder(out.string()));
  request.folder = (out / first).string();
  // A bad destination is a fault of the whole request, unlike the entries refused singly above.
  EXPECT_EQ(RestoreArchive(request, progress).problem.kind, ArchiveProblem::Kind::kFault);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ArchiveManagerTest, WrongPasswordAndMissingVolumeAreToldApart) {
  const fs::path secret = dest() / "S.zar";
  Zar(secret, "", "right");
  const fs::path split = dest() / "V.zar";
  Zar(split, "--volume-size 100");
  // Makes sure there is a third volume to lose; without it the last case would test nothing.
  ASSERT_TRUE(fs::exists(dest() / "V.003"));
  fs::remove(dest() / "V.003");

  struct Case {
    const char* what;
    fs::path archive;
    std::string password;
    ArchiveProblem::Kind kind;
    // Both password failures have the same kind; this flag alone tells a wrong password from none.
    bool passwordGiven;
  } cases[] = {{"no password", secret, "", ArchiveProblem::Kind::kPassword, false},
               {"a wrong one", secret, "wrong", ArchiveProblem::Kind::kPassword, true},
               {"the right one", secret, "right", ArchiveProblem::Kind::kNone, true},
               {"a volume missing", split, "", ArchiveProblem::Kind::kVolume, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveProgress progress;
    ArchiveTestResult test = TestArchive(c.archive.string(), c.password, progress);
    EXPECT_EQ(test.problem.kind, c.kind) << test.problem.message;
    if (c.kind == ArchiveProblem::Kind::kPassword) {
      EXPECT_EQ(test.problem.passwordGiven, c.passwordGiven);
    }
    if (c.kind == ArchiveProblem::Kind::kVolume) {
      // The message has to name the file that is missing.
      EXPECT_NE(test.problem.message.find("V.003"), std::string::npos) << test.problem.message;
    }

    const fs::path out = home() / "out";
    // A fresh folder for each case, so the check for emptiness speaks of this restore alone.
    fs::remove_all(out);
    fs::create_directories(out);
    RestoreRequest request{.archive = c.archive.string(), .password = c.password, .items = {"/"},
                           .folder = out.string(), .mode = rmAll};
    RestoreResult restored = RestoreArchive(request, progress);
    EXPECT_EQ(restored.problem.kind, c.kind) << restored.problem.message;
    if (c.kind == ArchiveProblem::Kind::kPassword) {
      EXPECT_TRUE(fs::is_empty(out)) << "nothing is written with a wrong password";
    }
  }
}

// Given sealed archives, the manager lists, tests and restores them as it does the first format's:
// a wrong or missing password and a missing volume are told apart, nothing is written unopened, and
// restored files keep their modes.
TEST_F(ArchiveManagerTest, SealedArchivesAreListedTestedAndRestored) {
  format_ = "2";
  // Set before the archive is made, since the mode checked after the restore is the one stored
  // with the entry.
  fs::permissions(src() / "a.txt", fs::perms(0600));
  const fs::path secret = dest() / "S.zar";
  Zar(secret, "", "right");
  const fs::path split = dest() / "V.zar";
  Zar(split, "--volume-size 8");
  ASSERT_TRUE(fs::exists(dest() / "V.003"));

  ArchiveListing listing = ListArchiveFiles(secret.string(), "right");
  ASSERT_EQ(listing.problem.kind, ArchiveProblem::Kind::kNone) << listing.problem.message;
  EXPECT_EQ(listing.files.size(), 3u);
  // A wrong password already stops the listing, before any test or restore.
  EXPECT_EQ(ListArchiveFiles(secret.string(), "wrong").problem.kind, ArchiveProblem::Kind::kPassword);

  const fs::path out = home() / "out";
  fs::create_directories(out);
  ArchiveProgress progress;
  RestoreRequest request{.archive = secret.string(), .password = "right", .items = {(src() / "a.txt").string()},
                         .folder = out.string(), .mode = rmAll};
  RestoreResult restored = RestoreArchive(request, progress);
  EXPECT_EQ(restored.problem.kind, ArchiveProblem::Kind::kNone) << restored.problem.message;
  const fs::path a = out / fs::relative(src() / "a.txt", "/");
  EXPECT_EQ(ReadFileBytes(a), ReadFileBytes(src() / "a.txt"));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms(0600));

  // Names stored relative to a folder (zar create -C) go below the chosen folder, and to "the
  // original place" below the current folder.
  const fs::path relative = dest() / "R.zar";
  // With -C the entries are named from home() down, so the file is chosen below as "src/a.txt",
  // without a leading slash.
  Zar(relative, "-C '" + home().string() + "'");
  const fs::path here = home() / "here";
  fs::create_directories(here);
  for (const bool original : {false, true}) {
    SCOPED_TRACE(original ? "to the original place" : "to a folder");
    // An empty folder asks for the original place.
    RestoreRequest chosen{.archive = relative.string(), .items = {"src/a.txt"},
                          .folder = original ? std::string() : out.string(), .mode = rmAll};
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is changed for this one call and put
    // back before the results are checked.
    if (original) fs::current_path(here);
    RestoreResult result = RestoreArchive(chosen, progress);
    fs::current_path(before);
    EXPECT_EQ(result.problem.kind, ArchiveProblem::Kind::kNone) << result.problem.message;
    EXPECT_TRUE(result.refusals.empty());
    EXPECT_EQ(ReadFileBytes((original ? here : out) / "src" / "a.txt"), ReadFileBytes(src() / "a.txt"));
  }

  // Removed only now, after the check above that the set had a third volume; the last case below
  // relies on the gap.
  fs::remove(dest() / "V.003");
  struct Case {
    const char* what;
    fs::path archive;
    std::string password;
    ArchiveProblem::Kind kind;
  } cases[] = {{"no password", secret, "", ArchiveProblem::Kind::kPassword},
               {"a wrong one", secret, "wrong", ArchiveProblem::Kind::kPassword},
               {"the right one", secret, "right", ArchiveProblem::Kind::kNone},
               {"a volume missing", split, "", ArchiveProblem::Kind::kVolume}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveTestResult test = TestArchive(c.archive.string(), c.password, progress);
    EXPECT_EQ(test.problem.kind, c.kind) << test.problem.message;
    if (c.kind == ArchiveProblem::Kind::kVolume) {
      EXPECT_NE(test.problem.message.find("V.003"), std::string::npos) << test.problem.message;
    }
    fs::remove_all(out);
    fs::create_directories(out);
    RestoreRequest all{.archive = c.archive.string(), .password = c.password, .items = {"/"},
                       .folder = out.string(), .mode = rmAll};
    RestoreResult result = RestoreArchive(all, progress);
    EXPECT_EQ(result.problem.kind, c.kind) << result.problem.message;
    if (c.kind == ArchiveProblem::Kind::kPassword) {
      EXPECT_TRUE(fs::is_empty(out));
    }
  }
}

// An item chooses the entry of that name or all that lies below it, by whole path parts:
// "/home/ann" takes /home/ann/a.txt but not /home/anna/a.txt, and "/home/ann/a" is no prefix match
// for a.txt. A leading slash missing from the entry makes no difference, "*" is an ordinary
// character, "/" takes everything and an empty list nothing.
TEST(ArchiveManagerChoice, EntriesAreChosenByNameOrFolder) {
  struct Case {
    const char* entry;
    std::vector<std::string> items;
    bool chosen;
  } cases[] = {{"/home/ann/a.txt", {"/home/ann/a.txt"}, true},
               {"home/ann/a.txt", {"/home/ann/a.txt"}, true},
               {"/home/ann/a.txt", {"/home/ann"}, true},
               {"/home/ann/a.txt", {"/home/ann/"}, true},
               {"/home/anna/a.txt", {"/home/ann"}, false},
               {"/home/ann/a.txt", {"/home/ann/a"}, false},
               {"/home/ann/a.txt", {"/home/*"}, false},
               {"/home/ann/a.txt", {"/"}, true},
               {"/home/ann/a.txt", {}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(EntryChosen(c.entry, c.items), c.chosen) << c.entry << " by " << (c.items.empty() ? "" : c.items[0]);
  }
}

}  // namespace
}  // namespace ombrel
