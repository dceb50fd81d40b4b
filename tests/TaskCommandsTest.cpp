// Given a program folder with a task file, `MivoSvr next`, `task` and `encode-password` print what
// the scheduler and a job would see, never show a password, and fail clearly on bad input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tasks/Crypt.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;

struct Result {
  int exitCode;
  std::string out;
  std::string err;
};

class TaskCommandsTest : public ::testing::Test {
 protected:
  TaskCommandsTest() {
    home_ = fs::temp_directory_path() /
            ("ombrel-cmd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  ~TaskCommandsTest() override { fs::remove_all(home_); }

  void WriteTasks(const std::string& text) { std::ofstream(home_ / "Mivo.tsk", std::ios::binary) << text; }

  // Runs MivoSvr with `args` (shell words) and `input` on standard input.
  Result Run(const std::string& args, const std::string& input = "", const std::string& env = "") {
    fs::path in = home_ / "stdin", out = home_ / "stdout", err = home_ / "stderr";
    std::ofstream(in, std::ios::binary) << input;
    std::string command = env + " '" + std::string(MIVOSVR_PATH) + "' --home '" + home_.string() + "' " + args +
                          " <'" + in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(command.c_str());
    return Result{WEXITSTATUS(status), ReadFileBytes(out), ReadFileBytes(err)};
  }

  fs::path home_;
};

TEST_F(TaskCommandsTest, NextListsRunsInTimeThenFileOrder) {
  WriteTasks("[Hourly]\nAutoBack=1\nBackTime=00:30:00\nRepeat=1\nInterval=60\n"
             "[Weekend]\nAutoBack=1\nBackDate=2\nWDay=1000001\nBackTime=01:30\n"
             "[Off]\nBackTime=01:00\n"
             "[Rule5]\nAutoBack=1\nBackDate=5\n"
             "[NoDays]\nAutoBack=1\nBackDate=1\n");
  // 2026-03-07 is a Saturday.
  Result r = Run("next --from '2026-03-07 00:45:00' --count 4", "", "TZ=UTC");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-03-07 01:30:00 +0000\tHourly\n"
            "2026-03-07 01:30:00 +0000\tWeekend\n"
            "2026-03-07 02:30:00 +0000\tHourly\n"
            "2026-03-07 03:30:00 +0000\tHourly\n");
  EXPECT_EQ(r.err,
            "Task \"Off\" never runs on its schedule: AutoBack is off\n"
            "Task \"Rule5\" never runs on its schedule: BackDate 5 is not a day rule (0 to 2)\n"
            "Task \"NoDays\" never runs on its schedule: BackDate 1 and no day of the month marked in MDay\n");

  EXPECT_EQ(Run("next").exitCode, 0);  // from now
  EXPECT_EQ(Run("next --count 0 --from 2026-01-01").out, "");
}

// Given the service's state file, `next` lists after the runs each task's last missed and last
// caught-up run, and a due time that passed since the service last ran, with what the next start
// does about it (CatchUp); a bad state file is named on standard error and the list still comes.
TEST_F(TaskCommandsTest, NextShowsMissedAndCaughtUpRuns) {
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\n[Plain]\nAutoBack=1\nBackTime=09:00:00\n");
  // Last alive 2026-03-07 06:00:00 UTC; Plain missed a run on the 5th, Catch made one up on the 6th.
  std::ofstream(home_ / "MivoSvr.state") << R"({"version": 1, "lastAlive": 1772863200, "tasks": [
    {"taskName": "Catch", "caughtUp": 1, "lastCaughtUpDue": 1772784000, "lastCaughtUpAt": 1772785800, "lastDue": 1772784000},
    {"taskName": "Plain", "missed": 2, "lastMissed": 1772701200, "lastDue": 1772701200}]})";
  Result r = Run("next --from '2026-03-07 10:00:00' --count 1", "", "TZ=UTC");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "2026-03-08 08:00:00 +0000\tCatch\n"
            "caught up 2026-03-06 08:00:00 +0000\tCatch\tran at 2026-03-06 08:30:00 +0000 (1 in all)\n"
            "due while stopped 2026-03-07 08:00:00 +0000\tCatch\truns at the next start (CatchUp=1)\n"
            "missed 2026-03-05 09:00:00 +0000\tPlain\tnot made up (2 in all)\n"
            "due while stopped 2026-03-07 09:00:00 +0000\tPlain\tnot made up at the next start (CatchUp=0)\n");
  EXPECT_EQ(r.err, "");

  // Each due time is listed, the oldest first; a run cut short by a stop too.
  std::ofstream(home_ / "MivoSvr.state") << R"({"version": 1, "lastAlive": 1772863200, "tasks": [
    {"taskName": "Catch", "lastDue": 1772784000, "runningDue": 1772784000},
    {"taskName": "Plain", "missed": 2, "lastMissed": 1772701200, "lastDue": 1772701200}]})";
  Result days = Run("next --from '2026-03-08 10:00:00' --count 0", "", "TZ=UTC");
  EXPECT_EQ(days.out,
            "cut short 2026-03-06 08:00:00 +0000\tCatch\truns at the next start (CatchUp=1)\n"
            "due while stopped 2026-03-07 08:00:00 +0000\tCatch\truns at the next start (CatchUp=1)\n"
            "due while stopped 2026-03-08 08:00:00 +0000\tCatch\truns at the next start (CatchUp=1)\n"
            "missed 2026-03-05 09:00:00 +0000\tPlain\tnot made up (2 in all)\n"
            "due while stopped 2026-03-07 09:00:00 +0000\tPlain\tnot made up at the next start (CatchUp=0)\n"
            "due while stopped 2026-03-08 09:00:00 +0000\tPlain\tnot made up at the next start (CatchUp=0)\n");

  // While the service runs (alive within the last two minutes), nothing is due while stopped.
  Result running = Run("next --from '2026-03-07 06:01:00' --count 0", "", "TZ=UTC");
  EXPECT_EQ(running.out.find("due while stopped"), std::string::npos) << running.out;

  std::ofstream(home_ / "MivoSvr.state") << "{broken";
  Result bad = Run("next --from '2026-03-07 10:00:00' --count 1", "", "TZ=UTC");
  EXPECT_EQ(bad.exitCode, 0);
  EXPECT_EQ(bad.out, "2026-03-08 08:00:00 +0000\tCatch\n");
  EXPECT_NE(bad.err.find("is not JSON; it is read as empty"), std::string::npos) << bad.err;
}

// In the machine's zone (TZ, with the system's zone database), `next` shows the runs across the
// changes of clocks as the tick makes them, with the offset in force.
TEST_F(TaskCommandsTest, NextAcrossDaylightSavingChanges) {
  WriteTasks("[Night]\nAutoBack=1\nBackTime=02:30:00\n");
  Result berlin = Run("next --from '2026-03-28 12:00:00' --count 3", "", "TZ=Europe/Berlin");
  EXPECT_EQ(berlin.out,
            "2026-03-29 03:00:00 +0200\tNight\n"
            "2026-03-30 02:30:00 +0200\tNight\n"
            "2026-03-31 02:30:00 +0200\tNight\n") << berlin.err;
  berlin = Run("next --from '2026-10-24 12:00:00' --count 2", "", "TZ=Europe/Berlin");
  EXPECT_EQ(berlin.out, "2026-10-25 02:30:00 +0200\tNight\n2026-10-26 02:30:00 +0100\tNight\n");

  WriteTasks("[Often]\nAutoBack=1\nBackTime=00:30:00\nRepeat=1\nInterval=40\n");
  Result newYork = Run("next --from '2026-11-01 00:45:00' --count 3", "", "TZ=America/New_York");
  EXPECT_EQ(newYork.out,
            "2026-11-01 01:10:00 -0400\tOften\n"
            "2026-11-01 01:50:00 -0400\tOften\n"
            "2026-11-01 01:30:00 -0500\tOften\n") << newYork.err;
}

// The service's switches count only in front of a command: a task may be called "-install" or
// "/Silent".
TEST_F(TaskCommandsTest, SwitchesOnlyInFrontOfACommand) {
  WriteTasks("[/Silent]\nFileH=a\n[-install]\nFileH=b\n");
  Result slash = Run("task /Silent");
  EXPECT_EQ(slash.exitCode, 0) << slash.err;
  EXPECT_NE(slash.out.find("TaskName: /Silent\n"), std::string::npos) << slash.out;
  Result dash = Run("task -- -install");
  EXPECT_EQ(dash.exitCode, 0) << dash.err;
  EXPECT_NE(dash.out.find("TaskName: -install\n"), std::string::npos) << dash.out;
}

TEST_F(TaskCommandsTest, NextOverAThousandTasksAndAYear) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "[T" + std::to_string(i) + "]\nAutoBack=1\nBackDate=1\nMDay=" + std::string(i % 31, '0') +
            "1\nBackTime=" + std::to_string(i % 24) + ":" + std::to_string(i % 60) + ":00\n";
  }
  WriteTasks(text);
  // About 12 runs a year per task: the whole year ahead.
  Result r = Run("next --from '2026-01-01 00:00:00' --count 12000");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, previous;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(previous.substr(0, 19), line.substr(0, 19));
    previous = line;
    ++count;
  }
  EXPECT_EQ(count, 12000);
}

TEST_F(TaskCommandsTest, BadInputGivesAClearErrorAndNonZeroExit) {
  // One bad task is named and the others are still listed.
  WriteTasks("[Broken]\nBackTime=99:00\n[Good]\nAutoBack=1\nBackTime=01:00\n");
  Result next = Run("next --from '2026-01-01 00:00:00' --count 1", "", "TZ=UTC");
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_NE(next.err.find("Task \"Broken\": key BackTime"), std::string::npos) << next.err;
  EXPECT_EQ(next.out, "2026-01-01 01:00:00 +0000\tGood\n");

  Result task = Run("task Broken");
  EXPECT_EQ(task.exitCode, 1);
  EXPECT_NE(task.err.find("Task \"Broken\": key BackTime"), std::string::npos) << task.err;

  for (const char* args : {"no-such-command", "next --count", "next --from yesterday", "next --bogus", "task"}) {
    Result r = Run(args);
    EXPECT_NE(r.exitCode, 0) << args;
    EXPECT_FALSE(r.err.empty()) << args;
  }
}

TEST_F(TaskCommandsTest, TaskShowsFieldsButNeverPasswords) {
  const std::string stored = EncodePassword("hunter2-secret");
  WriteTasks("[Nightly]\nPathCount=2\nPath0=/home /s\nPath1=/etc\nVolType=3\nPassword=archive-secret\n"
             "UsePassword=1\nFTPPwrd=" + stored + "\nFTPUser=backup\n");
  Result r = Run("task Nightly");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* expected : {"Sequence: 0\n", "Paths: 2\nPaths[0]: /home /s\nPaths[1]: /etc\n", "FileD: 4\n",
                               "VolSize: 98078\n", "Templet: Normal\n", "Password: set\n", "Shift: empty\n",
                               "FTPUser: backup\n", "FTPPwrd: set\n", "ProPwrd: empty\n", "TaskName: Nightly\n"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find(stored), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;

  Result missing = Run("task Gone");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("there is no section [Gone]"), std::string::npos) << missing.err;
}

TEST_F(TaskCommandsTest, EncodePasswordRoundTripsThroughTheTaskFile) {
  Result plain = Run("encode-password", "pa ss=word\n");
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_FALSE(plain.out.empty());
  const std::string stored = plain.out.substr(0, plain.out.size() - 1);
  EXPECT_EQ(DecodePassword(stored), "pa ss=word");

  // Header keys set through the environment: the stored form needs the same keys.
  const std::string env = "OMBREL_PASSWORD_START=1 OMBREL_PASSWORD_MULTIPLIER=2 OMBREL_PASSWORD_ADDEND=3";
  Result keyed = Run("encode-password", "other", env);
  ASSERT_EQ(keyed.exitCode, 0) << keyed.err;
  const std::string keyedStored = keyed.out.substr(0, keyed.out.size() - 1);
  EXPECT_EQ(DecodePassword(keyedStored, HeaderKeys{1, 2, 3}), "other");
  WriteTasks("[T]\nFTPPwrd=" + keyedStored + "\nProPwrd=" + EncodePassword("", HeaderKeys{1, 2, 3}) + "\n");
  EXPECT_NE(Run("task T", "", env).out.find("FTPPwrd: set\n"), std::string::npos);
  EXPECT_NE(Run("task T --password-start 1 --password-multiplier 2 --password-addend 3").out.find("FTPPwrd: set"),
            std::string::npos);
  EXPECT_EQ(Run("encode-password --password-start 70000").exitCode != 0, true);

  // The longest password a task file holds is encoded; one character more is refused, with the
  // limit in the message.
  Result longest = Run("encode-password", std::string(kMaxStoredPasswordLength, 'p'));
  ASSERT_EQ(longest.exitCode, 0) << longest.err;
  EXPECT_EQ(DecodePassword(longest.out.substr(0, longest.out.size() - 1)), std::string(kMaxStoredPasswordLength, 'p'));
  Result tooLong = Run("encode-password", std::string(kMaxStoredPasswordLength + 1, 'p'));
  EXPECT_NE(tooLong.exitCode, 0);
  EXPECT_TRUE(tooLong.out.empty());
  EXPECT_NE(tooLong.err.find("669 at most"), std::string::npos) << tooLong.err;
}

}  // namespace
}  // namespace ombrel
