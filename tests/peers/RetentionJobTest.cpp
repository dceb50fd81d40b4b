// Runs under ThreadSanitizer
//
// Given a task with Keep=2 and real runs, a complete run removes the task's archives beyond the
// newest two, with all their volumes, in its local folder and on the scripted FTP server; files
// of other tasks, files the task did not record and names its keys cannot make stay; a failed run
// removes nothing; a server that refuses to delete is logged and the run stays complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ini/Profile.h"
#include "job/UploadStage.h"
#include "tests/peers/JobFixture.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

class RetentionJobTest : public testing::JobFixture {
 protected:
  void Start(const std::string& script, bool ftp) {
    // 200 KB that do not compress, in volumes of 64 KiB (five of them).
    StartHome("retention-", 200000, ftp ? script : "");
    environment_->uploadStage = [](TBackupThd& job) { RunUploadStage(job, platform::Network::Default(), std::chrono::seconds(10)); };
    environment_->remoteStore = [](TBackupThd& job) { return FtpArchiveStore(job, platform::Network::Default(), std::chrono::seconds(10)); };
    task_ = "[T]\nPathCount=1\nPath0=" + Home() + "src\nFileH=F\nFileD=0\nFileT=1\nKeep=2\nVolume=1\nVolSize=64\n";
    task_ += ftp ? FtpTaskLines() : "LocalPath=" + Home() + "out\n";
    std::ofstream(Home() + "Mivo.tsk") << task_;
  }
  // A run started at 00:00:`second`.
  JobOutcome Run(int second) {
    std::tm start{};
    start.tm_year = 126;
    start.tm_mday = 2;
    start.tm_sec = second;
    return RunTask("T", start);
  }
  static std::vector<std::string> Set(const std::string& stem) {
    return {stem + ".002", stem + ".003", stem + ".004", stem + ".005", stem + ".zar"};
  }
  std::vector<std::string> RetentionEntries(platform::EventType type) const {
    std::vector<std::string> texts;
    for (const auto& e : log_.entries()) {
      if (e.eventId == CurrentTexts()->LangSevrIdBase + kEventRetention && e.type == type) texts.push_back(e.text);
    }
    return texts;
  }
  // Runs 1 to 4 with files beside them that are not the task's to remove.
  void RunFourTimes(const std::string& folder) {
    for (const char* other : {"Other.zar", "F-000009.zar", "F-000001.txt"}) std::ofstream(home_ / folder / other) << "x";
    for (int second = 1; second <= 4; ++second) ASSERT_EQ(Run(second), JobOutcome::kComplete) << second;
  }

  std::string task_;
};

TEST_F(RetentionJobTest, LocalFolderKeepsTheNewestTwoSets) {
  Start("", false);
  RunFourTimes("out");
  std::vector<std::string> expected{"F-000001.txt", "F-000009.zar", "Other.zar"};
  for (const char* stem : {"F-000003", "F-000004"}) {
    for (const std::string& f : Set(stem)) expected.push_back(f);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files("out"), expected);
  EXPECT_EQ(RetentionEntries(platform::EventType::kInformation).size(), 2u);

  // A failed run (a self-restoring archive this environment cannot make) removes nothing.
  std::ofstream(Home() + "Mivo.tsk") << task_ << "SelfExec=1\n";
  ASSERT_EQ(Run(5), JobOutcome::kFailed);
  EXPECT_EQ(Files("out"), expected);
}

TEST_F(RetentionJobTest, FtpServerKeepsTheNewestTwoSets) {
  Start("{}", true);
  RunFourTimes("server/backup");
  std::vector<std::string> expected{"F-000001.txt", "F-000009.zar", "Other.zar"};
  for (const char* stem : {"F-000003", "F-000004"}) {
    for (const std::string& f : Set(stem)) expected.push_back(f);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files("server/backup"), expected);
  EXPECT_EQ(RetentionEntries(platform::EventType::kInformation).size(), 2u);
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString("T", "Recent10", ""), "/backup/F-000004.zar");
}

TEST_F(RetentionJobTest, FtpServerThatRefusesToDeleteKeepsTheRunComplete) {
  Start(R"({"fail_dele": "all"})", true);
  // Uploads go under temporary names that are renamed; the run's record, which this server will
  // not delete, stays as a small NAME.TOKEN.done beside each archive.
  for (int second = 1; second <= 3; ++second) ASSERT_EQ(Run(second), JobOutcome::kComplete) << second;
  std::vector<std::string> files = Files("server/backup");
  EXPECT_EQ(files.size(), 18u);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& f) { return f.size() > 5 && f.substr(f.size() - 5) == ".done"; }),
            3);
  const auto warnings = RetentionEntries(platform::EventType::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("/backup/F-000001.zar was not removed: "), std::string::npos) << warnings[0];
}

// Runs that do not count toward Keep: one whose source folder was empty (a share not mounted
// leaves its mount point empty) never pushes out the last real archive; once a real run follows,
// both older ones go. The ledger carries this across runs.
TEST_F(RetentionJobTest, AnEmptyRunDoesNotCount) {
  Start("", false);
  task_ = "[T]\nPathCount=1\nPath0=" + Home() + "src\nFileH=F\nFileD=0\nFileT=1\nKeep=1\nLocalPath=" + Home() + "out\n";
  std::ofstream(Home() + "Mivo.tsk") << task_;
  ASSERT_EQ(Run(1), JobOutcome::kComplete);
  const std::vector<std::string> data = Files("src");
  for (const std::string& f : data) fs::rename(home_ / "src" / f, home_ / f);
  ASSERT_EQ(Run(2), JobOutcome::kComplete);
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"F-000001.zar", "F-000002.zar"}));
  for (const std::string& f : data) fs::rename(home_ / f, home_ / "src" / f);
  ASSERT_EQ(Run(3), JobOutcome::kComplete);
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"F-000003.zar"}));
  EXPECT_EQ(RetentionEntries(platform::EventType::kInformation).size(), 3u);  // one note, two removals
}

// An incremental task: each archive holds only what changed, so Keep removes nothing and says so.
TEST_F(RetentionJobTest, AnIncrementalTaskKeepsEveryArchive) {
  Start("", false);
  task_ = "[T]\nPathCount=1\nPath0=" + Home() + "src\nFileH=F\nFileD=0\nFileT=1\nKeep=2\nBackMode=1\nLocalPath=" +
          Home() + "out\n";
  std::ofstream(Home() + "Mivo.tsk") << task_;
  for (int second = 1; second <= 3; ++second) {
    std::ofstream(home_ / "src" / ("r" + std::to_string(second))) << "file of run " << second;
    ASSERT_EQ(Run(second), JobOutcome::kComplete) << second;
  }
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"F-000001.zar", "F-000002.zar", "F-000003.zar"}));
  const auto warnings = RetentionEntries(platform::EventType::kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("removes nothing for an incremental task (BackMode=1)"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace ombrel
