// Runs under ThreadSanitizer
//
// Given an FTP task and the scripted FTP server, a job builds its archive in volumes in the
// temporary folder and its upload stage sends each volume over a connection of its own, shows
// the upload display, marks the record 6, records the remote path, and leaves no volume behind;
// a transfer that fails, or a server that never answers, ends the run as failed with the error
// entry of the upload stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "job/ArchiveNaming.h"
#include "job/UploadStage.h"
#include "ini/Profile.h"
#include "tests/peers/JobFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::RecordingConsole;

class UploadStageTest : public testing::JobFixture {
 protected:
  void Start(const std::string& script) {
    // 300 KB that do not compress, in volumes of 64 KiB.
    StartHome("upload-", 300000, script);
    environment_->console = console_;
    environment_->updateScheduleRecord = [this](const TaskIdentity&, std::uint8_t state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    };
    environment_->diagnostics = [this](const std::string&, const std::string& message) {
      std::lock_guard lock(mutex_);
      diagnostics_.push_back(message);
    };
    environment_->uploadStage = [this](TBackupThd& job) {
      RunUploadStage(job, platform::Network::Default(), timeout_);
    };
    std::ofstream(Home() + "Mivo.tsk") << "[Ftp]\nPathCount=1\nPath0=" << Home() << "src\nFileH=F\nFileD=0\nFileT=0\n"
                                       << FtpTaskLines() << "Volume=1\nVolSize=64\n";
  }
  JobOutcome Run() {
    std::tm start{};
    start.tm_year = 104;
    start.tm_mday = 1;
    return RunTask("Ftp", start);
  }

  std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
  std::mutex mutex_;
  std::vector<std::uint8_t> states_;
  std::vector<std::string> diagnostics_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(10);
};

TEST_F(UploadStageTest, EveryVolumeTravelsOverItsOwnConnection) {
  Start("{}");
  ASSERT_EQ(Run(), JobOutcome::kComplete) << (diagnostics_.empty() ? "" : diagnostics_[0]);
  const std::vector<std::string> remote = Files("server/backup");
  ASSERT_GE(remote.size(), 3u);
  EXPECT_EQ(remote.back(), "F.zar");
  EXPECT_EQ(remote[0], "F.002");
  EXPECT_TRUE(Files("tmp").empty());

  // A connection for the run record, one for each volume under its temporary name, one for the
  // commit.
  auto commands = testing::CommandsByConnection(Home() + "commands.jsonl");
  ASSERT_EQ(commands.size(), remote.size() + 2);
  const std::vector<std::string> login = {"USER Anonymous", "PASS ops@example.org", "TYPE I", "SYST", "CWD /backup/"};
  for (const auto& [conn, list] : commands) {
    ASSERT_GE(list.size(), login.size());
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 5), login);
    if (conn == 1 || conn == static_cast<int>(commands.size())) continue;
    const std::string name = conn == 2 ? "F.zar" : VolumeFileName("F.zar", conn - 1);
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[6].substr(0, 5 + name.size() + 1), "STOR " + name + ".");
    EXPECT_EQ(list[6].substr(list[6].size() - 5), ".part");
  }
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString("Ftp", "Recent10", ""), "/backup/F.zar");
  EXPECT_EQ(log_.entries().at(0).eventId, 1006);
  {
    std::lock_guard lock(mutex_);
    EXPECT_NE(std::find(states_.begin(), states_.end(), 6), states_.end());
  }
  // The displays: the resolving word at 1% first, the transfer with its speed later.
  std::string uploads;
  for (const testing::ShownDisplay& d : console_->shown()) {
    if (d.display.kind == JobDisplay::Kind::kUpload) uploads += d.display.statusText + "\n";
  }
  EXPECT_THAT(uploads, HasSubstr("Uploading\r\nFtp\r\n(Resolving hostname:1%)\r\n"));
  EXPECT_THAT(uploads, HasSubstr("Speed:"));
  EXPECT_THAT(uploads, HasSubstr("KB/s\r\nRemaining:"));
}

TEST_F(UploadStageTest, AFailedTransferOfVolumeTwoFailsTheRun) {
  Start(R"({"drop_data": [3], "drop_data_after": 20000})");
  std::ofstream(home_ / "server/backup/F.zar") << "old first volume";
  std::ofstream(home_ / "server/backup/F.002") << "old second volume";
  ASSERT_EQ(Run(), JobOutcome::kFailed);
  // The previous archive is as it was, and nothing of the run stays beside it.
  EXPECT_EQ(Files("server/backup"), (std::vector<std::string>{"F.002", "F.zar"}));
  EXPECT_EQ(testing::ReadFileBytes((home_ / "server/backup/F.zar").string()), "old first volume");
  EXPECT_EQ(testing::ReadFileBytes((home_ / "server/backup/F.002").string()), "old second volume");
  EXPECT_TRUE(Files("tmp").empty());  // the end of the run removed the volumes not sent
  ASSERT_EQ(log_.entries().size(), 1u);
  EXPECT_EQ(log_.entries()[0].eventId, 1009);
  EXPECT_EQ(log_.entries()[0].type, platform::EventType::kError);
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString("Ftp", "Recent10", ""), "");
}

// A server that cannot report sizes: the run completes, and a warning in the event log says that
// the upload was not checked.
TEST_F(UploadStageTest, AServerWithoutSizeCompletesWithAWarning) {
  Start(R"({"no_size": true})");
  ASSERT_EQ(Run(), JobOutcome::kComplete) << (diagnostics_.empty() ? "" : diagnostics_[0]);
  ASSERT_EQ(log_.entries().size(), 2u);
  EXPECT_EQ(log_.entries()[0].type, platform::EventType::kWarning);
  EXPECT_EQ(log_.entries()[0].eventId, 1020);
  EXPECT_THAT(log_.entries()[0].text, HasSubstr("not checked"));
  EXPECT_EQ(log_.entries()[1].eventId, 1006);
}

// A server that accepts the connection and never answers: the client's time-out ends the stage,
// and the run fails with the upload stage's error entry and leaves no volume behind.
TEST_F(UploadStageTest, AServerThatNeverAnswersEndsTheRunAsFailed) {
  timeout_ = std::chrono::seconds(1);
  Start(R"({"silent": true})");
  ASSERT_EQ(Run(), JobOutcome::kFailed);
  EXPECT_TRUE(Files("server/backup").empty());
  EXPECT_TRUE(Files("tmp").empty());
  ASSERT_EQ(log_.entries().size(), 1u);
  EXPECT_EQ(log_.entries()[0].eventId, 1009);
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString("Ftp", "Recent10", ""), "");
}

}  // namespace
}  // namespace ombrel
