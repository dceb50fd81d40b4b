// A backup job's world for the tests that run whole jobs: a home folder with tmp/, out/,
// server/backup/ and src/ (data that does not compress), the language, the file system, a message
// loop and the job environment wired to them, and on request the scripted FTP server serving
// server/. Each test sets what its own jobs need (the upload stage, the console...) after Start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/MessageLoop.h"
#include "platform/fake/FakeEventLog.h"
#include "tests/peers/PeerProcess.h"

namespace ombrel::testing {

class JobFixture : public ::testing::Test {
 protected:
  // `ftpScript`: the FTP server's script (JSON), or empty for no server.
  void StartHome(const std::string& prefix, std::size_t dataBytes, const std::string& ftpScript) {
    namespace fs = std::filesystem;
    home_ = fs::temp_directory_path() /
            (prefix + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    for (const char* folder : {"tmp", "out", "server/backup", "src"}) fs::create_directories(home_ / folder);
    if (!ftpScript.empty()) {
      server_ = std::make_unique<PeerProcess>(std::vector<std::string>{
          "/usr/bin/python3", kPeersScript, "ftp-server", "--root", (home_ / "server").string(), "--log",
          (home_ / "commands.jsonl").string(), "--script", ftpScript, "--lifetime", "120"});
    }
    LoadLanguage(Home());
    auto made = platform::NewFileSystem({.programFolder = Home(), .tempFolder = Home() + "tmp"});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fileSystem_ = std::move(made.value());
    environment_ = std::make_shared<JobEnvironment>();
    environment_->eventLog = &log_;
    environment_->fileSystem = fileSystem_.get();
    environment_->programFolder = Home();
    environment_->tempFolder = Home() + "tmp/";
    environment_->schedulerEnabled = [] { return true; };
    environment_->diagnostics = [](const std::string&, const std::string&) {};
    environment_->onEnded = [this](const TBackupThd& job) {
      outcome_ = job.Outcome;
      loop_->Quit();
    };
    std::string data(dataBytes, '\0');
    std::uint32_t x = 12345;
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    std::ofstream(home_ / "src/data.bin", std::ios::binary) << data;
  }

  void TearDown() override {
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    server_.reset();
    std::filesystem::remove_all(home_);
  }

  // Runs `task` as started at `start` and waits until it has ended. A loop that has quit takes
  // no more work: each run has its own.
  JobOutcome RunTask(const std::string& task, const std::tm& start) {
    loop_ = platform::NewMessageLoop();
    loop_->BindToCurrentThread();
    environment_->mainLoop = loop_.get();
    TBackupThd::Create(environment_, task, start);
    loop_->Run();
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    return outcome_;
  }

  std::string Home() const { return home_.string() + "/"; }
  std::string FtpTaskLines() const {
    return "Position=2\nFTPPath=/backup\nFTPHost=127.0.0.1\nFTPPort=" + std::to_string(server_->port()) +
           "\nFTPPasv=1\nFTPAuth=0\nFTPMail=ops@example.org\n";
  }
  // The names in `folder` (below the home), sorted.
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_ / folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path home_;
  std::unique_ptr<PeerProcess> server_;
  std::unique_ptr<platform::FileSystem> fileSystem_;
  std::unique_ptr<platform::MessageLoop> loop_;
  platform::FakeEventLog log_;
  std::shared_ptr<JobEnvironment> environment_;
  JobOutcome outcome_ = JobOutcome::kComplete;
};

}  // namespace ombrel::testing
