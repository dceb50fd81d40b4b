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
#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/MessageLoop.h"
#include "platform/fake/FakeEventLog.h"
#include "tests/peers/PeerProcess.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

class RetentionJobTest : public ::testing::Test {
 protected:
  void Start(const std::string& script, bool ftp) {
    home_ = fs::temp_directory_path() /
            ("retention-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "server/backup");
    fs::create_directories(home_ / "out");
    if (ftp) {
      server_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
          "/usr/bin/python3", testing::kPeersScript, "ftp-server", "--root", (home_ / "server").string(), "--log",
          (home_ / "commands.jsonl").string(), "--script", script, "--lifetime", "120"});
    }
    LoadLanguage(Home());
    auto made = platform::NewFileSystem({.programFolder = Home(), .tempFolder = Home() + "tmp"});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fileSystem_ = std::move(made.value());
    loop_ = platform::NewMessageLoop();
    loop_->BindToCurrentThread();
    environment_ = std::make_shared<JobEnvironment>();
    environment_->mainLoop = loop_.get();
    environment_->eventLog = &log_;
    environment_->fileSystem = fileSystem_.get();
    environment_->programFolder = Home();
    environment_->tempFolder = Home() + "tmp/";
    environment_->schedulerEnabled = [] { return true; };
    environment_->diagnostics = [](const std::string&, const std::string&) {};
    environment_->uploadStage = [](TBackupThd& job) { RunUploadStage(job, platform::Network::Default(), std::chrono::seconds(10)); };
    environment_->remoteStore = [](TBackupThd& job) { return FtpArchiveStore(job, platform::Network::Default(), std::chrono::seconds(10)); };
    environment_->onEnded = [this](const TBackupThd& job) {
      outcome_ = job.Outcome;
      loop_->Quit();
    };
    // 200 KB that do not compress, in volumes of 64 KiB (five of them).
    fs::create_directories(home_ / "src");
    std::string data(200000, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(home_ / "src/data.bin", std::ios::binary) << data;
    task_ = "[T]\nPathCount=1\nPath0=" + Home() + "src\nFileH=F\nFileD=0\nFileT=1\nKeep=2\nVolume=1\nVolSize=64\n";
    if (ftp) {
      task_ += "Position=2\nFTPPath=/backup\nFTPHost=127.0.0.1\nFTPPort=" + std::to_string(server_->port()) +
               "\nFTPPasv=1\nFTPAuth=0\nFTPMail=ops@example.org\n";
    } else {
      task_ += "LocalPath=" + Home() + "out\n";
    }
    std::ofstream(Home() + "Mivo.tsk") << task_;
  }
  void TearDown() override {
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    server_.reset();
    fs::remove_all(home_);
  }
  // A run started at 00:00:`second`.
  JobOutcome Run(int second) {
    std::tm start{};
    start.tm_year = 126;
    start.tm_mday = 2;
    start.tm_sec = second;
    // A loop that has quit takes no more work: each run has its own.
    loop_ = platform::NewMessageLoop();
    loop_->BindToCurrentThread();
    environment_->mainLoop = loop_.get();
    TBackupThd::Create(environment_, "T", start);
    loop_->Run();
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    return outcome_;
  }
  std::string Home() const { return home_.string() + "/"; }
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_ / folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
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

  fs::path home_;
  std::unique_ptr<testing::PeerProcess> server_;
  std::unique_ptr<platform::FileSystem> fileSystem_;
  std::unique_ptr<platform::MessageLoop> loop_;
  platform::FakeEventLog log_;
  std::shared_ptr<JobEnvironment> environment_;
  JobOutcome outcome_ = JobOutcome::kComplete;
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
  // Uploads delete the name first, which this server refuses too; a name that is not there yet
  // goes up anyway.
  for (int second = 1; second <= 3; ++second) ASSERT_EQ(Run(second), JobOutcome::kComplete) << second;
  EXPECT_EQ(Files("server/backup").size(), 15u);
  const auto warnings = RetentionEntries(platform::EventType::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("/backup/F-000001.zar was not removed: "), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace ombrel
