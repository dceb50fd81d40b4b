// Given task files as users and the front-end write them, LoadTask fills the task with every key,
// default, 8-bit wrap and volume size, and fails with the task's and the key's name on bad values.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tasks/pStru.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Each test works in a folder named after itself, so tests with different names cannot see each
// other's task file. A test calls Write first and then Load or LoadError; Write replaces the whole
// file, so nothing of an earlier round of a loop stays behind.
class TaskFileTest : public ::testing::Test {
 protected:
  TaskFileTest() {
    folder_ = fs::temp_directory_path() /
              ("ombrel-pstru-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The folder is cleared before use as well as afterwards: a file left by a run that ended
    // before the destructor would break the test that starts without a task file.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = TaskFilePath(folder_.string() + "/");
  }
  ~TaskFileTest() override { fs::remove_all(folder_); }

  void Write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  // A false return is recorded as a failure but the task is still handed back, so the caller's own
  // checks run too. A TaskError is not caught here and ends the test.
  TBackupTask Load(const std::string& name) {
    TBackupTask task;
    EXPECT_TRUE(task.LoadTask(path_, name));
    return task;
  }
  // Gives the TaskError's text for comparison. A load that does not throw, whether it returns true
  // or false, gives "<no error>", which matches none of the expected prefixes.
  std::string LoadError(const std::string& name) {
    try {
      TBackupTask task;
      task.LoadTask(path_, name);
    } catch (const TaskError& e) {
      return e.what();
    }
    return "<no error>";
  }

  fs::path folder_;
  std::string path_;
};

// These are the values for keys that are absent. A key that is present but empty can differ:
// Templet is "Normal" here and "" in ReadsEveryKey, where the file holds "Templet=".
void ExpectDefaults(const TBackupTask& t) {
  EXPECT_TRUE(t.Paths.empty());
  EXPECT_EQ(t.Sequence, 0);
  EXPECT_EQ(t.FileH, "");
  EXPECT_EQ(t.FileD, 4);
  EXPECT_EQ(t.FileT, 1);
  EXPECT_EQ(t.Position, 0);
  EXPECT_EQ(t.CompressRate, 2);
  EXPECT_EQ(t.BackMode, 0);
  EXPECT_TRUE(t.ResArchive);
  EXPECT_FALSE(t.SelfExec);
  EXPECT_EQ(t.Templet, "Normal");
  EXPECT_FALSE(t.UsePassword);
  EXPECT_FALSE(t.Volume);
  EXPECT_EQ(t.VolSize, 0);
  EXPECT_EQ(t.FTPPort, 21);
  EXPECT_TRUE(t.FTPAuth);
  EXPECT_FALSE(t.FTPPasv);
  EXPECT_EQ(t.FTPTls, 0);
  EXPECT_EQ(t.FTPTlsPin, "");
  EXPECT_EQ(t.ProPort, 21);
  EXPECT_EQ(t.ProType, 0);
  EXPECT_FALSE(t.InProxy);
  EXPECT_FALSE(t.ProAuth);
  EXPECT_EQ(t.FTPPwrd, "");
  EXPECT_EQ(t.ProPwrd, "");
}

// A section without keys loads with every default; a task whose section is gone (removed after
// the last reload, or misspelt) does not load at all, so no job runs with defaults.
TEST_F(TaskFileTest, EmptySectionGivesDefaultsAndMissingSectionFails) {
  // Nothing has been written yet, so this also fixes that a missing file is reported in the same
  // way as a missing section.
  EXPECT_NE(LoadError("Nightly").find("there is no section [Nightly]"), std::string::npos) << LoadError("Nightly");
  // FileD=9 belongs to the neighbouring section: if a read ran past the end of [Nightly],
  // ExpectDefaults would find 9 instead of 4.
  Write("[Nightly]\n[Other]\nFileD=9\n");
  {
    SCOPED_TRACE("section without keys");
    TBackupTask t = Load("Nightly");
    EXPECT_EQ(t.TaskName, "Nightly");
    ExpectDefaults(t);
  }
  {
    SCOPED_TRACE("names compare without regard to case");
    EXPECT_EQ(Load("OTHER").FileD, 9);
  }
  // rfind with position 0 can match at the start of the text alone, so a result of 0 means that
  // the message begins with the expected words.
  EXPECT_EQ(LoadError("Deleted").rfind("Task \"Deleted\": there is no section [Deleted]", 0), 0u) << LoadError("Deleted");
}

TEST_F(TaskFileTest, ReadsEveryKey) {
  const std::string ftp = EncodePassword("ftp secret");
  const std::string proxy = EncodePassword("proxy secret");
  // Path1 is left out under PathCount=3, FileD is hexadecimal, and FileT and ProType do not fit in
  // 8 bits. The two encoded passwords must come back decoded, while Password is taken as written.
  Write("[Full]\nPathCount=3\nPath0=/home/a /s\nPath2=/etc/hosts\nFileH=Back\nFileD=0x10\nFileT=300\n"
        "FileE=.end\nPosition=2\nLocalPath=/l\nNetPath=/n\nFTPPath=/remote\nCompressRate=3\nBackMode=1\n"
        "ResArchive=0\nSelfExec=1\nTemplet=\nUsePassword=1\nPassword=pw\nShift=shift\nVolume=1\n"
        "VolType=2\nVolSize=500\nVolPause=1\nComment=1\nCommentText=\"  spaced  \"\nSequence=-5\n"
        "BackTime=7:05 pm\nFTPHost=ftp.example\nFTPPort=2121\nFTPPasv=1\nFTPMail=me@x\nFTPAuth=0\n"
        "FTPUser=user\nFTPPwrd=" + ftp + "\nFTPTls=2\nFTPTlsPin=AB:CD\nInProxy=1\nProHost=proxy\nProPort=1080\nProType=-1\nProAuth=1\n"
        "ProUser=puser\nProPwrd=" + proxy + "\n");
  // The section is [Full] but the caller asks for "full"; TaskName keeps the caller's spelling.
  TBackupTask t = Load("full");
  EXPECT_EQ(t.TaskName, "full");
  // The missing Path1 becomes an empty entry rather than being dropped, so Path2 keeps index 2.
  EXPECT_EQ(t.Paths, (std::vector<std::string>{"/home/a /s", "", "/etc/hosts"}));
  EXPECT_EQ(t.FileH, "Back");
  EXPECT_EQ(t.FileD, 16);
  EXPECT_EQ(t.FileT, 44);  // 300 kept in 8 bits
  EXPECT_EQ(t.FileE, ".end");
  EXPECT_EQ(t.Position, 2);
  EXPECT_EQ(t.LocalPath, "/l");
  EXPECT_EQ(t.NetPath, "/n");
  EXPECT_EQ(t.FTPPath, "/remote");
  EXPECT_EQ(t.CompressRate, 3);
  EXPECT_EQ(t.BackMode, 1);
  EXPECT_FALSE(t.ResArchive);
  EXPECT_TRUE(t.SelfExec);
  EXPECT_EQ(t.Templet, "");  // present and empty: not "Normal"
  EXPECT_TRUE(t.UsePassword);
  EXPECT_EQ(t.Password, "pw");
  EXPECT_EQ(t.Shift, "shift");
  EXPECT_TRUE(t.Volume);
  EXPECT_EQ(t.VolSize, 2880);
  EXPECT_TRUE(t.VolPause);
  EXPECT_TRUE(t.Comment);
  EXPECT_EQ(t.CommentText, "  spaced  ");
  EXPECT_EQ(t.Sequence, -5);
  EXPECT_EQ(t.FTPHost, "ftp.example");
  EXPECT_EQ(t.FTPPort, 2121);
  EXPECT_TRUE(t.FTPPasv);
  EXPECT_EQ(t.FTPMail, "me@x");
  EXPECT_FALSE(t.FTPAuth);
  EXPECT_EQ(t.FTPUser, "user");
  EXPECT_EQ(t.FTPPwrd, "ftp secret");
  EXPECT_EQ(t.FTPTls, 2);
  EXPECT_EQ(t.FTPTlsPin, "AB:CD");
  EXPECT_TRUE(t.InProxy);
  EXPECT_EQ(t.ProHost, "proxy");
  EXPECT_EQ(t.ProPort, 1080);
  // -1 kept in 8 bits is 255.
  EXPECT_EQ(t.ProType, 255);
  EXPECT_TRUE(t.ProAuth);
  EXPECT_EQ(t.ProUser, "puser");
  EXPECT_EQ(t.ProPwrd, "proxy secret");
}

TEST_F(TaskFileTest, VolumeSizeFollowsTheTable) {
  // Types 1 to 6 have a fixed size in kib and ignore VolSize; the others leave the size to
  // VolSize. In 8 bits 256 would be 0 and -1 would be 255, both outside 1 to 6, hence 9 and 12.
  // Text that is no number gives 0.
  struct Case {
    const char* keys;
    std::int32_t kib;
  } cases[] = {
      {"VolType=0\nVolSize=500", 500}, {"VolType=1\nVolSize=500", 1440},  {"VolType=2\nVolSize=500", 2880},
      {"VolType=3", 98078},            {"VolType=4", 116000},             {"VolType=5", 650000},
      {"VolType=6", 700000},           {"VolType=7\nVolSize=500", 500},   {"VolType=256\nVolSize=9", 9},
      {"VolType=-1\nVolSize=12", 12},  {"VolSize=77", 77},                {"VolType=x\nVolSize=x", 0},
  };
  for (const Case& c : cases) {
    Write(std::string("[T]\n") + c.keys + "\n");
    EXPECT_EQ(Load("T").VolSize, c.kib) << c.keys;
  }
}

TEST_F(TaskFileTest, BadValuesNameTheTaskAndTheKey) {
  // An empty BackTime or FTPPwrd is an error although leaving the key out is not. PathCount is
  // refused for its size alone, with no PathN key in the file.
  struct Case {
    const char* keys;
    const char* expected;
  } cases[] = {
      {"BackTime=", "Task \"T\": key BackTime"},
      {"BackTime=25:00", "Task \"T\": key BackTime"},
      {"BackTime=noon", "Task \"T\": key BackTime"},
      {"FTPPwrd=", "Task \"T\": key FTPPwrd"},
      {"FTPPwrd=123", "Task \"T\": key FTPPwrd"},
      {"ProPwrd=xyz", "Task \"T\": key ProPwrd"},
      {"PathCount=2000000000", "Task \"T\": key PathCount"},
  };
  for (const Case& c : cases) {
    Write(std::string("[T]\n") + c.keys + "\n");
    EXPECT_EQ(LoadError("T").rfind(c.expected, 0), 0u) << c.keys << " -> " << LoadError("T");
  }
  // A password too long for a value is cut at 2047 characters: a conversion error, never the
  // empty password. The longest that fits reads back whole.
  Write("[T]\nFTPPwrd=" + EncodePassword(std::string(kMaxStoredPasswordLength + 1, 'p')) + "\n");
  EXPECT_EQ(LoadError("T").rfind("Task \"T\": key FTPPwrd", 0), 0u) << LoadError("T");
  Write("[T]\nFTPPwrd=" + EncodePassword(std::string(kMaxStoredPasswordLength, 'p')) + "\n");
  EXPECT_EQ(Load("T").FTPPwrd, std::string(kMaxStoredPasswordLength, 'p'));
  // The error text never holds a stored password.
  Write("[T]\nFTPPwrd=98765432109876543210\n");
  EXPECT_EQ(LoadError("T").find("98765"), std::string::npos);
}

TEST(ParseTimeOfDay, TwentyFourHourClockWithOptionalSecondsAndMarker) {
  // With a marker, 7:05 pm becomes 19:05, 12 AM becomes hour 0 and 12 PM stays 12; 13:00 PM is
  // refused. {} is an empty optional, the result for text that is out of range, incomplete or has
  // a part too many.
  struct Case {
    const char* text;
    std::optional<TimeOfDay> time;
  } cases[] = {
      {"14:30:00", TimeOfDay{14, 30, 0}}, {"8:00:30", TimeOfDay{8, 0, 30}}, {"08:05", TimeOfDay{8, 5, 0}},
      {" 23 : 59 : 59 ", TimeOfDay{23, 59, 59}}, {"00:00:00", TimeOfDay{0, 0, 0}},
      {"7:05 pm", TimeOfDay{19, 5, 0}}, {"12:00:01 AM", TimeOfDay{0, 0, 1}}, {"12:00PM", TimeOfDay{12, 0, 0}},
      {"11:59:59 Pm", TimeOfDay{23, 59, 59}},
      {"", {}}, {"14", {}}, {"24:00", {}}, {"12:60", {}}, {"12:00:60", {}}, {"13:00 PM", {}},
      {"12:00 XM", {}}, {"12:00:", {}}, {"1:2:3:4", {}}, {"123:00", {}}, {"-1:00", {}}, {"12.30", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeOfDay(c.text), c.time) << "'" << c.text << "'";
}

TEST_F(TaskFileTest, ReadStartBack) {
  // A value that is no number counts as off, and so do a missing key and a missing file: unlike
  // LoadTask, this gives false rather than an error.
  Write("[On]\nStartBack=1\n[Off]\nStartBack=0\n[Junk]\nStartBack=yes\n[None]\n");
  EXPECT_TRUE(ReadStartBack(path_, "on"));
  EXPECT_FALSE(ReadStartBack(path_, "Off"));
  EXPECT_FALSE(ReadStartBack(path_, "Junk"));
  EXPECT_FALSE(ReadStartBack(path_, "None"));
  EXPECT_FALSE(ReadStartBack(path_ + ".missing", "On"));
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// NotifyCommand keeps its double quotes (they group a path with blanks), even around the whole
// value; NotifyOn with a word that is no event leaves the task out with the task's and key's name.
TEST_F(TaskFileTest, NotifyCommandKeepsItsQuotesAndNotifyOnIsChecked) {
  // The last case is the contrast: single quotes around the whole value are taken off.
  struct Case {
    const char* value;
    const char* command;
  } cases[] = {
      {"\"/path with blanks/note.sh\"", "\"/path with blanks/note.sh\""},
      {"\"/path with blanks/note.sh\" \"an arg\"", "\"/path with blanks/note.sh\" \"an arg\""},
      {"/usr/bin/note --all", "/usr/bin/note --all"},
      {"'/usr/bin/note'", "/usr/bin/note"},
  };
  for (const Case& c : cases) {
    Write(std::string("[T]\nNotifyCommand=") + c.value + "\nNotifyOn=fail, STALE\n");
    EXPECT_EQ(Load("T").NotifyCommand, c.command) << c.value;
    EXPECT_EQ(ReadTaskOperations(path_, "T").NotifyCommand, c.command) << c.value;
  }
  Write("[T]\nNotifyOn=fail failure\n");
  // "failure" starts with the event "fail" and is still refused, so whole words are compared;
  // STALE above shows that case does not matter.
  EXPECT_EQ(LoadError("T"), "Task \"T\": key NotifyOn: \"failure\" is not an event (start, success, fail, cancel, stale)");
  EXPECT_EQ(NotifyOnProblem(""), "");
  EXPECT_EQ(NotifyOnProblem(" start,success\tfail , cancel stale"), "");
  EXPECT_NE(NotifyOnProblem("fails"), "");
}

}  // namespace
}  // namespace ombrel
