// Runs under ThreadSanitizer
// Given profile (INI) text as the front-end or a user writes it, the reader finds values with the
// Windows rules and the writer changes exactly one key, atomically, even with several writers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ini/Profile.h"
#include "platform/EventLog.h"
#include "platform/ProfileFiles.h"
#include "tasks/pStru.h"
#include "tests/support/TestFiles.h"

namespace ombrel::ini {
namespace {

namespace fs = std::filesystem;
using platform::ProfileLockPath;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::WriteFileBytes;
using ombrel::testing::TempFolder;

// One parsed text holds all the odd lines at once and is then queried row by row, so a rule that
// spoils a neighbouring line shows up in that neighbour's row as well.
TEST(ProfileRead, LooksUpKeysByTheWindowsRules) {
  // Must stay at least as long as kMaxValueLength: the "long" row expects the value cut to that
  // limit, and a shorter input would never reach the cut.
  const std::string longValue(3000, 'v');
  // Two sections differ in case alone and count as one. A lookup goes on into the repeat, so
  // "later" is found there, while "dq" keeps its first value. Just a matching pair of quotes comes
  // off: "quoted  " keeps its two inner blanks, but the mixed pair and the lone quote stay as they
  // are.
  ProfileFile file = ProfileFile::Parse(
      "orphan=before any section\n"
      "; comment=not a key\n"
      "[Task One]\r\n"
      "  Path0   =   /home/a b  \r\n"
      "dq=\"quoted  \"\n"
      "sq=' single'\n"
      "mixed=\"not closed'\n"
      "lonequote=\"\n"
      "empty=\n"
      "Dup=first\n"
      "dup=second\n"
      "a line without an equals sign\n"
      "long=" + longValue + "\n"
      "[  other ]\n"
      "x=1\n"
      "[TASK ONE]\n"
      "later=from the repeated section\n"
      "dq=ignored, the first wins\n");
  // "<default>" in expected means the key was not found. It differs from the empty string, which
  // the "empty" row expects because that key exists without a value.
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  } cases[] = {
      {"task one", "PATH0", "/home/a b"},
      {"Task One", " path0 ", "/home/a b"},
      {"Task One", "dq", "quoted  "},
      {"Task One", "sq", " single"},
      {"Task One", "mixed", "\"not closed'"},
      {"Task One", "lonequote", "\""},
      {"Task One", "empty", ""},
      {"Task One", "dup", "first"},
      {"Task One", "long", std::string(ProfileFile::kMaxValueLength, 'v')},
      {"Task One", "later", "from the repeated section"},
      {"Task One", "a line without an equals sign", "<default>"},
      {"Task One", "; comment", "<default>"},
      {"Task One", "orphan", "<default>"},
      {"other", "x", "1"},
      {"missing", "x", "<default>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file.ReadString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
  }
  // A key without a value still exists, so callers can tell an empty setting from an absent one,
  // which ReadString with an empty default cannot do.
  EXPECT_TRUE(file.HasKey("TASK ONE", "EMPTY"));
  EXPECT_FALSE(file.HasKey("Task One", "nothing"));
  // A repeated section is listed once, in the place of its first appearance.
  EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"Task One", "other"}));
}

// Decimal text must fit a signed int, but hexadecimal text may fill all 32 bits and is taken as
// the bit pattern: 2147483648 is refused while 0xFFFFFFFF gives -1. A ninth significant digit, as
// in 0x100000000, is refused too.
TEST(ProfileRead, IntegersAreDecimalOrHexadecimal) {
  struct Case {
    const char* text;
    // Whether a leading $ is accepted as a hexadecimal prefix: "$10" gives 16 with it and nothing
    // without it.
    bool dollar;
    // An empty optional means the text is refused as a whole; "12abc" does not yield 12. The
    // smallest int is written as -2147483647 - 1 because 2147483648 is no int literal.
    std::optional<int> expected;
  } cases[] = {
      {"42", false, 42},        {"-7", false, -7},         {"+7", false, 7},
      {" 12 ", false, 12},      {"0x10", false, 16},       {"0X1f", false, 31},
      {"0x", false, {}},        {"$10", true, 16},         {"$10", false, {}},
      {"$", true, {}},          {"", false, {}},           {"12abc", false, {}},
      {"1.5", false, {}},       {"2147483647", false, 2147483647},
      {"2147483648", false, {}}, {"-2147483648", false, -2147483647 - 1},
      {"0xFFFFFFFF", false, -1}, {"0x100000000", false, {}}, {"99999999999999999999", false, {}},
      {"-", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseProfileInteger(c.text, c.dollar), c.expected) << "'" << c.text << "'";
  }
  // Text that does not parse, an empty value and an absent key all fall back to the caller's
  // default. The default is 5 and not 0, so that a parser returning zero for junk would be
  // noticed.
  ProfileFile file = ProfileFile::Parse("[s]\nn=0x10\nbad=abc\nempty=\n");
  EXPECT_EQ(file.ReadInteger("s", "n", 5), 16);
  EXPECT_EQ(file.ReadInteger("s", "bad", 5), 5);
  EXPECT_EQ(file.ReadInteger("s", "empty", 5), 5);
  EXPECT_EQ(file.ReadInteger("s", "missing", 5), 5);
}

TEST(ProfileRead, SectionNamesStopWhereTheBufferIsFull) {
  // 2000 names of 9 characters plus a zero byte each: 1638 fit into 16384 bytes.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    char name[16];
    // The fixed five digits keep each name at nine characters, which the count below relies on:
    // 16384 / 10 leaves 1638 whole names and 4 bytes over, and the name that does not fit is left
    // out, not cut.
    std::snprintf(name, sizeof name, "Task%05d", i);
    text += "[" + std::string(name) + "]\nAutoBack=1\n";
  }
  std::vector<std::string> names = ProfileFile::Parse(text).SectionNames();
  // This has to stop the test on failure, since front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(names.size(), 1638u);
  EXPECT_EQ(names.front(), "Task00000");
  EXPECT_EQ(names.back(), "Task01637");
}

TEST(ProfileRead, JunkNeverCrashesAndMissingFilesReadEmpty) {
  std::string junk;
  // 7919 is odd, so each run of 256 steps produces all byte values, including zero, line ends,
  // brackets and quotes. The largest product, 99999 * 7919, is about 792 million and still fits an
  // int.
  for (int i = 0; i < 100000; ++i) junk += static_cast<char>((i * 7919) % 256);
  // Two extreme lines follow the noise: a section line of 100001 opening brackets that is never
  // closed, and a line of 100001 equals signs with no key in front.
  junk += "\n[" + std::string(100000, '[') + "\n=" + std::string(100000, '=');
  ProfileFile parsed = ProfileFile::Parse(junk);
  (void)parsed.SectionNames();
  EXPECT_EQ(parsed.ReadString("nothing", "k", "d"), "d");

  TempFolder dir;
  // Load hands back a profile and no status, so a path that cannot be read looks like a file
  // without sections.
  EXPECT_TRUE(ProfileFile::Load((dir.path() / "missing.ini").string()).SectionNames().empty());
  EXPECT_TRUE(ProfileFile::Load(dir.path().string()).SectionNames().empty());  // a folder
}

// Whole texts are compared, so a byte changed outside the edited line fails too. A replaced line
// is rewritten with the caller's spelling and without its old blanks: "  Seq = 1 " becomes
// "SEQ=2". A new key goes right behind the last key of its section, before blank lines and
// comments, with the line end the text already uses.
TEST(ProfileEdit, ChangesOnlyTheOneKey) {
  struct Case {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  } cases[] = {
      {"replace in place, other bytes kept", "; c\n[A]\n  Seq = 1 \n x=y\n\n[B]\nSeq=9\n", "a", "SEQ", "2",
       "; c\n[A]\nSEQ=2\n x=y\n\n[B]\nSeq=9\n"},
      {"add after the section's last key", "[A]\nk=1\n\n; tail\n[B]\n", "A", "n", "v",
       "[A]\nk=1\nn=v\n\n; tail\n[B]\n"},
      {"add to an empty section", "[A]\n[B]\n", "A", "n", "v", "[A]\nn=v\n[B]\n"},
      {"add to the last line without line end", "[A]\nk=1", "A", "n", "v", "[A]\nk=1\nn=v\n"},
      {"add a section", "[A]\nk=1", "B", "n", "v", "[A]\nk=1\n[B]\nn=v\n"},
      {"new file", "", "B", "n", "v", "[B]\nn=v\n"},
      {"CR LF kept", "[A]\r\nk=1\r\n", "A", "n", "v", "[A]\r\nk=1\r\nn=v\r\n"},
      {"CR LF replace", "[A]\r\nk=1\r\nz=2\r\n", "A", "k", "3", "[A]\r\nk=3\r\nz=2\r\n"},
      {"key in a repeated section", "[A]\na=1\n[B]\n[a]\nk=1\n", "A", "k", "2", "[A]\na=1\n[B]\n[a]\nk=2\n"},
      {"new key goes to the first of repeated sections", "[A]\na=1\n[A]\nb=1\n", "A", "k", "2",
       "[A]\na=1\nk=2\n[A]\nb=1\n"},
  };
  for (const Case& c : cases) {
    // The edit works on text alone and touches no disk, so the file tests further down need to
    // cover just locking, replacing and modes.
    StatusOr<std::string> edited = EditProfileText(c.before, c.section, c.key, c.value);
    ASSERT_TRUE(edited.ok()) << c.name << ": " << edited.status().message();
    EXPECT_EQ(*edited, c.after) << c.name;
  }
}

TEST(ProfileEdit, RefusesWhatWouldInjectLines) {
  // Written as given, this value would read back as a second section, Evil, with StartBack set in
  // it.
  EXPECT_FALSE(EditProfileText("", "A", "k", "x\n[Evil]\nStartBack=1").ok());
  EXPECT_FALSE(EditProfileText("", "A", "k", "x\ry").ok());
  // The line would become "k=j=v" and read back as key "k" with the value "j=v", so the caller
  // could never find what was stored.
  EXPECT_FALSE(EditProfileText("", "A", "k=j", "v").ok());
  EXPECT_FALSE(EditProfileText("", "", "k", "v").ok());
  EXPECT_FALSE(EditProfileText("", "A", "", "v").ok());
}

TEST(ProfileWrite, WritesTheFileAndKeepsItsMode) {
  TempFolder dir;
  fs::path path = dir.path() / "Mivo.tsk";
  WriteFileBytes(path, "[Demo]\nSequence=4\n");
  // An explicit mode of 0600 differs from what a new file gets under a common umask (0644 with
  // 022), so a replacement that does not copy the mode is caught below.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteProfileString(path.string(), "Demo", "Sequence", "5").ok());
  ASSERT_TRUE(WriteProfileString(path.string(), "Demo", "Recent10", "/a/b.zar").ok());
  EXPECT_EQ(ReadFileBytes(path), "[Demo]\nSequence=5\nRecent10=/a/b.zar\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it; the lock file stays.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  // A directory iterator gives entries in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mivo.tsk", "Mivo.tsk.lock"}));

  fs::path fresh = dir.path() / "new.ini";
  ASSERT_TRUE(WriteProfileString(fresh.string(), "S", "k", "v").ok());
  EXPECT_EQ(ProfileFile::Load(fresh.string()).ReadString("s", "K", ""), "v");

  // A missing parent folder is an error and is not created; the message has to name the path so
  // that the user can see which file failed.
  Status missingFolder = WriteProfileString((dir.path() / "no" / "x.ini").string(), "S", "k", "v");
  EXPECT_FALSE(missingFolder.ok());
  EXPECT_NE(missingFolder.message().find("no/x.ini"), std::string::npos);
  // A refused value must be noticed before the file is touched, which the unchanged bytes confirm.
  EXPECT_FALSE(WriteProfileString(path.string(), "Demo", "k", "a\nb").ok());
  EXPECT_EQ(ReadFileBytes(path), "[Demo]\nSequence=5\nRecent10=/a/b.zar\n");
}

// The first half checks which texts count as holding a secret, the second what UpdateProfileText
// does to the file mode when that check says yes or no.
TEST(SecretFiles, ATaskFileWithASecretIsItsOwnersAloneWhoeverMadeIt) {
  struct Case {
    const char* text;
    bool secret;
  };
  // A key counts when it has a value, whatever its case and whichever section it is in. An empty
  // value, a pair of quotes around nothing and a commented-out key do not count.
  for (const Case& c : {Case{"[A]\nFTPPwrd=1234567\n", true}, Case{"[A]\nftppwrd = 12\n", true},
                        Case{"[A]\nShift=pass\n", true}, Case{"[A]\nNotifyURL=https://x/y\n", true},
                        Case{"[A]\nProPwrd=9\n", true}, Case{"[A]\nPassword=p\n", true},
                        Case{"[B]\nPathCount=0\n[A]\r\nShift=s\r\n", true}, Case{"[A]\nFTPPwrd=\n", false},
                        Case{"[A]\nShift=\"\"\n", false}, Case{"[A]\n;FTPPwrd=123\n", false},
                        Case{"[A]\nFTPUser=ann\nLocalPath=/x\n", false}, Case{"", false}}) {
    EXPECT_EQ(TaskTextHoldsSecret(c.text), c.secret) << c.text;
  }
  TempFolder dir;
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto holds = [](const std::string& text) { return TaskTextHoldsSecret(text); };
  // Builds an edit step that ignores the current text and returns a fixed one. The text is
  // captured by copy because the returned lambda outlives the parameter.
  const auto set = [](std::string text) {
    return [text](const std::string&) -> platform::StatusOr<std::string> { return text; };
  };
  constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  // A new file with a password: 0600 whatever the umask lets through.
  fs::path fresh = dir.path() / "new.tsk";
  ASSERT_TRUE(platform::UpdateProfileText(fresh.string(), set("[A]\nFTPPwrd=1\n"), holds).ok());
  EXPECT_EQ(mode(fresh), kPrivate);
  // A file someone made readable by all: private again at the write that keeps a secret in it.
  fs::path shared = dir.path() / "Mivo.tsk";
  WriteFileBytes(shared, "[A]\nPathCount=0\n");
  fs::permissions(shared, kPrivate | fs::perms::group_read | fs::perms::others_read);
  // The control case: the mode stays 0644 without a secret, so the tightening after the next write
  // comes from the secret and not from writing as such.
  ASSERT_TRUE(platform::UpdateProfileText(shared.string(), set("[A]\nPathCount=0\n"), holds).ok());
  EXPECT_EQ(mode(shared), kPrivate | fs::perms::group_read | fs::perms::others_read) << "no secret: mode kept";
  ASSERT_TRUE(platform::UpdateProfileText(shared.string(), set("[A]\nNotifyURL=https://h/k\n"), holds).ok());
  EXPECT_EQ(mode(shared), kPrivate);
  // Opens the mode from 0600 to 0660 while the secret is already in the file. The next write must
  // close it again, not just the write that first brings a secret in.
  fs::permissions(shared, fs::perms::group_read | fs::perms::group_write, fs::perm_options::add);
  ASSERT_TRUE(platform::UpdateProfileText(shared.string(), set("[A]\nNotifyURL=https://h/k\nSequence=2\n"), holds).ok());
  EXPECT_EQ(mode(shared), kPrivate);
}

TEST(SecretFiles, TheEventLogIsItsOwnersAloneAlsoWhenItWasMadeReadable) {
  TempFolder dir;
  const std::string folder = dir.path().string() + "/";
  const fs::path file = dir.path() / "EventLog.jsonl";
  // With syslog off, the entries of this test stay out of the system's log.
  auto log = platform::NewFileEventLog(folder, /*useSyslog=*/false);
  platform::EventEntry entry;
  entry.source = "test";
  entry.text = "first";
  ASSERT_TRUE(log->Write(entry).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Widens 0600 to 0644 between two writes through the same log object, so setting the mode at
  // creation alone would not pass.
  fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  entry.text = "second";
  ASSERT_TRUE(log->Write(entry).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(ReadFileBytes(file).find("second"), std::string::npos);
}

TEST(ProfileWrite, SeveralKeysGoInOneWriteOrNotAtAll) {
  TempFolder dir;
  fs::path path = dir.path() / "Mivo.tsk";
  WriteFileBytes(path, "[Other]\r\nx=1\r\n[Demo]\r\nRecent0=old\r\n");
  // The pairs apply in order, so for a repeated key the last value wins: Recent0 is first emptied,
  // then set to "new", and stays one line. Sequence is not there yet and is added behind it with
  // the file's CR LF.
  ASSERT_TRUE(WriteProfileStrings(path.string(), "demo", {{"Recent0", ""}, {"Sequence", "2"}, {"Recent0", "new"}}).ok());
  EXPECT_EQ(ReadFileBytes(path), "[Other]\r\nx=1\r\n[Demo]\r\nRecent0=new\r\nSequence=2\r\n");
  // One bad key, and the file keeps every byte.
  EXPECT_FALSE(WriteProfileStrings(path.string(), "Demo", {{"Sequence", "3"}, {"Bad", "a\rb"}}).ok());
  // Sequence=3 stands before the bad pair, so writing key by key would have left it in the file.
  EXPECT_EQ(ReadFileBytes(path), "[Other]\r\nx=1\r\n[Demo]\r\nRecent0=new\r\nSequence=2\r\n");
}

constexpr int kKeysPerWriter = 150;

// Even numbers go to the writer's own section and odd ones to "Shared", 75 each, so two writers
// meet both in one file and in one section. The prefix is part of the key, which keeps their keys
// apart: a1 and b1 both land in "Shared". An update lost between reading and replacing the file
// shows later as a missing key.
void WriteKeys(const std::string& path, const std::string& prefix) {
  for (int i = 0; i < kKeysPerWriter; ++i) {
    Status status = WriteProfileString(path, i % 2 ? "Shared" : prefix, prefix + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(status.ok()) << status.message();
  }
}

// Must run after all writers have ended, as the file is loaded once. The choice of section has to
// match WriteKeys. Losses are counted, so a broken lock gives one failure with a number and not
// hundreds of lines.
void ExpectEveryKey(const std::string& path, const std::vector<std::string>& prefixes) {
  ProfileFile file = ProfileFile::Load(path);
  int missing = 0;
  for (const std::string& prefix : prefixes) {
    for (int i = 0; i < kKeysPerWriter; ++i) {
      if (file.ReadString(i % 2 ? "Shared" : prefix, prefix + std::to_string(i), "") != std::to_string(i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

// Helper run as a separate process by the test below; does nothing in a normal run.
TEST(ProfileWriterProcess, WritesKeysWhenAsked) {
  // The settings come through the environment because the helper is started as an ordinary run of
  // this test binary, narrowed by a filter.
  const char* path = std::getenv("OMBREL_PROFILE_WRITER_FILE");
  const char* prefix = std::getenv("OMBREL_PROFILE_WRITER_PREFIX");
  if (!path || !prefix) GTEST_SKIP() << "helper for ProfileWrite.TwoProcessesLoseNoKey";
  WriteKeys(path, prefix);
}

TEST(ProfileWrite, TwoProcessesLoseNoKey) {
  TempFolder dir;
  std::string path = (dir.path() / "Mivo.tsk").string();
  // On Linux this link names the running executable, so the child processes are the same build as
  // this test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The assignments stand before the command, so each child sees its own prefix. Standard output
  // is dropped, while errors still reach the test log.
  auto writer = [&](const char* prefix) {
    return "OMBREL_PROFILE_WRITER_FILE='" + path + "' OMBREL_PROFILE_WRITER_PREFIX=" + prefix + " '" + self +
           "' --gtest_filter=ProfileWriterProcess.* >/dev/null";
  };
  // Waiting for each process by its number passes on its exit status, and set -e ends the shell at
  // the first failure. A helper that merely skipped would still exit with 0; the key count
  // afterwards catches that.
  std::string command = "set -e; " + writer("a") + " & p1=$!; " + writer("b") + " & p2=$!; wait $p1; wait $p2";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ExpectEveryKey(path, {"a", "b"});
}

// Threads need their own case: some file locks belong to the whole process and would not hold two
// of its threads apart.
TEST(ProfileWrite, TwoThreadsLoseNoKey) {
  TempFolder dir;
  std::string path = (dir.path() / "Mivo.tsk").string();
  std::thread a([&] { WriteKeys(path, "a"); });
  std::thread b([&] { WriteKeys(path, "b"); });
  // Both threads must be done before the file is read, and before path, which they use by
  // reference, goes away.
  a.join();
  b.join();
  ExpectEveryKey(path, {"a", "b"});
}

// Files as editors write them: a UTF-8 byte-order mark, Ctrl-Z and vertical tabs, brackets in
// section names; files that cannot be read as meant say so.
TEST(ProfileRead, FilesAsEditorsWriteThem) {
  struct Case {
    const char* name;
    // A std::string built with an explicit length, since the UTF-16 rows contain zero bytes at
    // which a plain C string would end.
    std::string text;
    std::vector<std::string> sections;
    std::string backTime;  // of the first section
    bool problem;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF[Docs]\r\nBackTime=01:00:00\r\n[B]\r\n", {"Docs", "B"}, "01:00:00", false},
      {"Ctrl-Z after a value and at the end", "[Docs]\nBackTime=01:00:00\x1a\n\x1a", {"Docs"}, "01:00:00", false},
      {"vertical tab", "[Docs]\v\n\vBackTime\v=\v01:00:00\v\n", {"Docs"}, "01:00:00", false},
      {"name to the last bracket", "[Docs [old]]\nBackTime=01:00:00\n", {"Docs [old]"}, "01:00:00", false},
      {"no closing bracket is no section", "[Docs]\nBackTime=01:00:00\n[Open\nx=1\n", {"Docs"}, "01:00:00", false},
      {"empty name is no task", "[]\nBackTime=09:00\n[Docs]\nBackTime=01:00:00\n", {"Docs"}, "01:00:00", false},
      {"UTF-16 with mark", std::string("\xFF\xFE[\0D\0]\0\n\0", 10), {}, "", true},
      {"UTF-16 without mark", std::string("[\0D\0o\0c\0s\0]\0", 12), {}, "", true},
      {"CR-only line ends", "[Docs]\rBackTime=01:00:00\r[B]\r", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFile file = ProfileFile::Parse(c.text);
    EXPECT_EQ(file.SectionNames(), c.sections);
    // Tests the expected list, not the one read: if no section was found, the lookup returns an
    // empty string and fails as a normal check, with no access to an empty vector.
    if (!c.sections.empty()) {
      EXPECT_EQ(file.ReadString(c.sections[0], "BackTime", ""), c.backTime);
    }
    EXPECT_EQ(!file.Problem().empty(), c.problem) << file.Problem();
  }
  EXPECT_NE(ProfileFile::Parse("\xFF\xFE[").Problem().find("UTF-16"), std::string::npos);
  EXPECT_NE(ProfileFile::Parse("[a]\rb=1\r").Problem().find("CR only"), std::string::npos);
  // A single CR at the very end is not reported, whereas the text above, with a CR between its
  // lines as well, is.
  EXPECT_EQ(ProfileFile::Parse("[a]\r").Problem(), "");
  // A text that reads as empty is never written to: a UTF-8 section appended to it would corrupt
  // it for its editor and still be unreadable here.
  for (const std::string& text : {std::string("\xFF\xFE[\0D\0]\0\n\0", 10),
                                  std::string(";*c\r\n[A\r\n[\0\r\n", 13),
                                  std::string("[a]\rb=1\r")}) {
    // The middle text has no byte-order mark and proper line ends, but a zero byte behind an
    // unclosed bracket; it is refused as well.
    EXPECT_FALSE(EditProfileText(text, "Docs", "Sequence", "1").ok());
  }
}

// A write to a file with a byte-order mark changes its first section in place (no second copy
// of it) and keeps the mark; brackets in a section name survive a write.
TEST(ProfileEdit, KeepsTheByteOrderMarkAndBracketedNames) {
  const std::string bom = "\xEF\xBB\xBF";
  StatusOr<std::string> edited = EditProfileText(bom + "[Docs]\r\nRecent10=a\r\n", "docs", "Recent10", "b");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, bom + "[Docs]\r\nRecent10=b\r\n");
  edited = EditProfileText(bom + "[Docs]\nPath0=/a\n", "Docs", "Sequence", "1");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, bom + "[Docs]\nPath0=/a\nSequence=1\n");
  // A file holding nothing but the mark counts as empty: the new section follows the mark
  // directly, with no line end in between.
  edited = EditProfileText(bom, "New", "k", "v");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, bom + "[New]\nk=v\n");
  edited = EditProfileText("[Docs [old]]\nk=1\n", "Docs [old]", "k", "2");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, "[Docs [old]]\nk=2\n");
  // Checked by reading back, not by bytes: a closing bracket in the name is allowed because the
  // reader takes the name up to the last bracket of the line.
  edited = EditProfileText("", "A]", "k", "v");
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(ProfileFile::Parse(*edited).ReadString("A]", "k", ""), "v");
}

// A write keeps the file's owner, group and mode, and goes through a symbolic link to its target,
// which stays the one real file.
TEST(ProfileWrite, KeepsOwnerAndWritesThroughLinks) {
  TempFolder dir;
  fs::create_directories(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "tasks.ini";
  const fs::path link = dir.path() / "Mivo.tsk";
  WriteFileBytes(target, "[Demo]\nSequence=4\n");
  // The link is relative, so it has to be resolved from the folder it lies in and not from the
  // working directory.
  fs::create_symlink("real/tasks.ini", link);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Giving a file to another user takes root. Other users can only check that the file remains
  // their own.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The owner must differ from the writing user; otherwise a replacement file left with its
    // creator's ownership would pass unnoticed.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }

  ASSERT_TRUE(WriteProfileString(link.string(), "Demo", "Sequence", "5").ok());
  // A new file renamed over the path as given would replace the link itself and leave the target
  // with its old text.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileBytes(target), "[Demo]\nSequence=5\n");
  EXPECT_EQ(ProfileFile::Load(link.string()).ReadString("Demo", "Sequence", ""), "5");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  } else {
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
  // No temporary file beside the link or the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "real"), fs::directory_iterator()), 1);

  // A link that dangles: the file is made at its target.
  fs::create_symlink("real/later.ini", dir.path() / "Later.ini");
  ASSERT_TRUE(WriteProfileString((dir.path() / "Later.ini").string(), "S", "k", "v").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Later.ini"));
  EXPECT_EQ(ReadFileBytes(dir.path() / "real" / "later.ini"), "[S]\nk=v\n");
}

// Our writer and an external writer that takes the documented lock (`flock Mivo.tsk.lock ...`)
// and edits the file in place race 300 writes each: no key of either is lost.
TEST(ProfileWrite, ExternalWriterWithTheLockFileLosesNoKey) {
  constexpr int kWrites = 300;
  TempFolder dir;
  const std::string path = (dir.path() / "Mivo.tsk").string();
  // The order matters: the external writer appends at the end of the file, so External must come
  // last. Our keys go in behind "x=1", above that header, and never between it and the appended
  // lines.
  WriteFileBytes(path, "[Ours]\nx=1\n[External]\n");
  // Each append runs in a shell that flock starts while holding the lock, and opens the file by
  // name only then, so it reaches the current file even after ours was replaced. The outer shell
  // fills in $i; the first failing append ends the loop with status 1.
  const std::string script = "for i in $(seq 0 " + std::to_string(kWrites - 1) + "); do flock '" +
                             ProfileLockPath(path) + "' sh -c \"printf 'e%d=%d\\n' $i $i >> '" + path +
                             "'\" || exit 1; done";
  // Starts as a failure value and is set by the thread, so it may be read only after the join.
  int externalStatus = -1;
  std::thread external([&] { externalStatus = std::system(script.c_str()); });
  for (int i = 0; i < kWrites; ++i) {
    Status status = WriteProfileString(path, "Ours", "o" + std::to_string(i), std::to_string(i));
    ASSERT_TRUE(status.ok()) << status.message();
  }
  external.join();
  ASSERT_EQ(externalStatus, 0);
  ProfileFile file = ProfileFile::Load(path);
  // Both sides are counted together, up to 600 keys: a lost "o" key means the external append
  // broke our write, a lost "e" key means our replacement dropped an append.
  int missing = 0;
  for (int i = 0; i < kWrites; ++i) {
    if (file.ReadString("Ours", "o" + std::to_string(i), "") != std::to_string(i)) ++missing;
    if (file.ReadString("External", "e" + std::to_string(i), "") != std::to_string(i)) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace ombrel::ini
