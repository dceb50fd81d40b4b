// Runs under ThreadSanitizer
//
// The backup job over real files: a task file and a source tree in a temporary program folder,
// the real file system and main loop, an event log, console and schedule that record what the job
// did to them, and scripted answers to the next-disk prompt.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "archive/ArchiveReader.h"
#include "archive/ListPassword.h"
#include "archive/SealedReader.h"
#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/FileLock.h"
#include "platform/MessageLoop.h"
#include "ini/Profile.h"
#include "platform/fake/FakeEventLog.h"
#include "platform/fake/FaultyFileSystem.h"
#include "tests/support/ArchiveDecoder.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

using testing::RecordingConsole;
using testing::ShownDisplay;

// Answers the prompts from a script (OK when the script has run out) and keeps what it was asked.
class ScriptedMessageBox : public platform::MessageBoxHost {
 public:
  platform::MessageBoxResult Show(const std::string& text, const std::string& caption,
                                  platform::MessageBoxIcon, platform::MessageBoxButtons) override {
    std::lock_guard lock(mutex_);
    asked.push_back(text + "|" + caption);
    if (answers.empty()) return platform::MessageBoxResult::kOk;
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::vector<platform::MessageBoxResult> answers;
  std::vector<std::string> asked;

 private:
  std::mutex mutex_;
};

// The real main loop, with a signal when a worker hands over its end handler.
class SignallingLoop : public platform::MessageLoop {
 public:
  explicit SignallingLoop(std::unique_ptr<platform::MessageLoop> inner) : inner_(std::move(inner)) {}
  void BindToCurrentThread() override { inner_->BindToCurrentThread(); }
  bool InLoopThread() const override { return inner_->InLoopThread(); }
  bool Post(std::function<void()> work) override {
    posts_++;
    return inner_->Post(std::move(work));
  }
  bool Call(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      calls_++;
    }
    changed_.notify_all();
    return inner_->Call(std::move(work));
  }
  void SetTimer(std::function<void()> handler) override { inner_->SetTimer(std::move(handler)); }
  void EnableTimer(bool enabled) override { inner_->EnableTimer(enabled); }
  bool TimerEnabled() const override { return inner_->TimerEnabled(); }
  void SetErrorHandler(std::function<void(const std::string&)> h) override {
    inner_->SetErrorHandler(std::move(h));
  }
  void Run() override { inner_->Run(); }
  void ProcessMessages(bool wait) override { inner_->ProcessMessages(wait); }
  void Quit() override { inner_->Quit(); }
  bool HasQuit() const override { return inner_->HasQuit(); }

  void WaitForCalls(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= count; });
  }
  int posts() const { return posts_; }

 private:
  std::unique_ptr<platform::MessageLoop> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::atomic<int> posts_{0};
};

class BackupJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("job-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "dest");
    fs::create_directories(home_ / "tmp");
    LoadLanguage(Home());
    auto made = platform::NewFileSystem({.programFolder = Home(), .tempFolder = Home() + "tmp"});
    ASSERT_TRUE(made.ok()) << made.status().message();
    fileSystem_ = std::move(made.value());
    loop_ = new SignallingLoop(platform::NewMessageLoop());
    loopOwner_.reset(loop_);
    loop_->BindToCurrentThread();
    environment_ = std::make_shared<JobEnvironment>();
    environment_->mainLoop = loop_;
    environment_->eventLog = &log_;
    environment_->fileSystem = fileSystem_.get();
    environment_->messageBoxes = &prompts_;
    environment_->console = console_;
    environment_->programFolder = Home();
    environment_->tempFolder = Home() + "tmp/";
    environment_->schedulerEnabled = [this] { return schedulerOn_.load(); };
    environment_->updateScheduleRecord = [this](const TaskIdentity& task, std::uint8_t state) {
      std::lock_guard lock(statesMutex_);
      states_[task.name].push_back(state);
    };
    environment_->diagnostics = [this](const std::string&, const std::string& message) {
      std::lock_guard lock(statesMutex_);
      diagnostics_.push_back(message);
    };
    environment_->onEnded = [this](const TBackupThd& job) {
      outcomes_.push_back(job.Outcome);
      if (--waiting_ == 0) loop_->Quit();
    };
  }
  void TearDown() override {
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    fs::remove_all(home_);
  }

  std::string Home() const { return home_.string() + "/"; }
  std::string Dest() const { return Home() + "dest/"; }
  void WriteTasks(const std::string& text) { std::ofstream(Home() + "Mivo.tsk") << text; }
  std::string TaskKey(const std::string& task, const std::string& key) {
    return ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString(task, key, "<missing>");
  }
  std::string MakeSource(const std::string& relative, std::size_t size, char fill = 'x') {
    fs::path path = home_ / "src" / relative;
    fs::create_directories(path.parent_path());
    std::string data(size, fill);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(fill + (i * 7919) % 13);
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }
  std::vector<std::string> DestFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_ / "dest")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::tm Start() {
    std::tm t{};
    t.tm_year = 2004 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    return t;
  }
  // Runs one job of each task (created in this thread, as the tick does) to its end.
  std::vector<JobOutcome> Run(const std::vector<std::string>& tasks) {
    outcomes_.clear();
    waiting_ = static_cast<int>(tasks.size());
    loopOwner_.reset(loop_ = new SignallingLoop(platform::NewMessageLoop()));
    loop_->BindToCurrentThread();
    environment_->mainLoop = loop_;
    for (const auto& task : tasks) TBackupThd::Create(environment_, task, Start());
    loop_->Run();
    EXPECT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    return outcomes_;
  }
  JobOutcome RunOne(const std::string& task) { return Run({task}).at(0); }
  std::vector<std::uint8_t> States(const std::string& task) {
    std::lock_guard lock(statesMutex_);
    return states_[task];
  }

  fs::path home_;
  std::unique_ptr<platform::FileSystem> fileSystem_;
  SignallingLoop* loop_ = nullptr;
  std::unique_ptr<platform::MessageLoop> loopOwner_;
  platform::FakeEventLog log_;
  ScriptedMessageBox prompts_;
  std::shared_ptr<RecordingConsole> console_ = std::make_shared<RecordingConsole>();
  std::shared_ptr<JobEnvironment> environment_;
  std::atomic<bool> schedulerOn_{true};
  std::mutex statesMutex_;
  std::map<std::string, std::vector<std::uint8_t>> states_;
  std::vector<std::string> diagnostics_;
  std::vector<JobOutcome> outcomes_;
  int waiting_ = 0;
};

// Given a task with a folder and a file as sources, a run writes an archive that holds every file
// with its data, a title of the task's fields and the "MIVK" end tag; it logs the completion and
// records the archive; the record goes 1 ... 0 and the console ends in the running state.
TEST_F(BackupJobTest, CompletedRunWritesArchiveLogsAndRecords) {
  const std::string a = MakeSource("tree/a.bin", 40000);
  const std::string b = MakeSource("tree/sub/.b", 0);
  const std::string c = MakeSource("single.txt", 100, 'c');
  WriteTasks("[Daily]\nPathCount=3\nPath0=" + Home() + "src/tree\nPath1=" + c +
             "\nPath2=" + Home() + "src/missing\nFileH=Daily\nLocalPath=" + Dest() +
             "\nUsePassword=1\nPassword=stored\nShift=secret\nComment=1\nCommentText=weekly set\n");
  ASSERT_EQ(RunOne("Daily"), JobOutcome::kComplete);

  const std::string archive = Dest() + "Daily20040305-140709.zar";
  EXPECT_EQ(DestFiles(), std::vector<std::string>{"Daily20040305-140709.zar"});
  auto decoded = testing::DecodeArchive(archive, {.password = "secret",
                                                  .listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_TRUE(decoded.complete);
  EXPECT_EQ(decoded.endTags.back(), kMivkEndFlag);
  EXPECT_EQ(decoded.fileCount, 3);
  ASSERT_EQ(decoded.entries.size(), 4u);
  EXPECT_EQ(decoded.entries[0].name, "FILE:LIST");
  std::map<std::string, std::string> data;
  for (std::size_t i = 1; i < decoded.entries.size(); ++i) data[decoded.entries[i].name] = decoded.entries[i].data;
  EXPECT_EQ(data[a], testing::ReadFileBytes(a));
  EXPECT_EQ(data[b], "");
  EXPECT_EQ(data[c], testing::ReadFileBytes(c));
  // |task|yyyy-mm-dd hh:nn:ss|password|comment|
  ASSERT_EQ(decoded.title.size(), std::string("|Daily|2004-03-05 14:07:09|stored|weekly set|").size());
  EXPECT_EQ(decoded.title.substr(0, 7), "|Daily|");
  EXPECT_EQ(decoded.title.substr(26), "|stored|weekly set|");
  EXPECT_EQ(decoded.title[11], '-');
  EXPECT_EQ(decoded.title[17], ' ');

  // The source that does not exist is named, the task is told that its archives are not
  // confidential (it encrypts with the first format), then the run completes.
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 3u);
  std::map<int, std::string> warnings;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, platform::EventType::kWarning);
    warnings[entries[i].eventId] = entries[i].text;
  }
  EXPECT_NE(warnings[1010].find(Home() + "src/missing: it does not exist"), std::string::npos) << warnings[1010];
  EXPECT_NE(warnings[1017].find("Daily: archives of this task are not confidential: "), std::string::npos);
  entries.erase(entries.begin(), entries.begin() + 2);
  EXPECT_EQ(entries[0].type, platform::EventType::kInformation);
  EXPECT_EQ(entries[0].eventId, 1006);
  EXPECT_EQ(entries[0].category, 3);
  EXPECT_EQ(entries[0].text, "Ombrel Service - Backup <Daily> complete!");
  EXPECT_EQ(TaskKey("Daily", "Recent10"), archive);
  EXPECT_EQ(TaskKey("Daily", "Recent0"), "");
  EXPECT_EQ(TaskKey("Daily", "Sequence"), "<missing>");

  auto states = States("Daily");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), kRecordArchive);
  EXPECT_EQ(states.back(), kRecordIdle);

  auto shown = console_->shown();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.front().display.tip, "Ombrel Service - Doing Backup\r\nDaily");
  EXPECT_EQ(shown.front().display.statusText, "Doing Backup");
  EXPECT_EQ(shown.back().display.kind, JobDisplay::Kind::kRun);
  EXPECT_EQ(shown[shown.size() - 2].display.tip, "Ombrel Service - Doing Backup\r\nDaily(100%)");
  EXPECT_EQ(shown[shown.size() - 2].display.statusText,
            "Doing Backup\r\nDaily\r\n(100%)\r\n");
  for (const auto& s : shown) EXPECT_EQ(s.thread, std::this_thread::get_id());
}

// Given a task with ArchiveFormat=2 that encrypts, a run writes a sealed archive that opens only
// with the task's password and holds every file and folder; no warning is logged.
TEST_F(BackupJobTest, ASealedTaskWritesASealedArchive) {
  const std::string a = MakeSource("tree/a.bin", 40000);
  const std::string b = MakeSource("tree/sub/b.txt", 100, 'b');
  WriteTasks("[Sealed]\nPathCount=1\nPath0=" + Home() + "src/tree\nFileH=Sealed\nLocalPath=" + Dest() +
             "\nUsePassword=1\nPassword=stored\nShift=secret\nArchiveFormat=2\n");
  ASSERT_EQ(RunOne("Sealed"), JobOutcome::kComplete);
  const std::string archive = Dest() + DestFiles().at(0);
  FileVolumeSet volumes(archive);
  ASSERT_TRUE(IsSealedArchive(volumes));
  {
    SealedArchiveReader wrong(volumes, "guess");
    EXPECT_FALSE(wrong.Open());
    EXPECT_TRUE(wrong.passwordRefused());
  }
  SealedArchiveReader reader(volumes, "secret");
  ASSERT_TRUE(reader.Open()) << reader.fault()->Describe();
  EXPECT_EQ(reader.info().header.protection, kProtectAesGcm);
  EXPECT_EQ(reader.info().title.substr(0, 8), "|Sealed|");
  std::map<std::string, std::string> data;
  SealedEntryHead head;
  std::vector<std::uint8_t> block;
  while (reader.NextEntry(head)) {
    std::string& bytes = data[head.name];
    while (reader.ReadBlock(block)) bytes.append(block.begin(), block.end());
  }
  ASSERT_FALSE(reader.fault()) << reader.fault()->Describe();
  EXPECT_EQ(data[a], testing::ReadFileBytes(a));
  EXPECT_EQ(data[b], testing::ReadFileBytes(b));
  EXPECT_EQ(data.count(Home() + "src/tree/sub"), 1u);
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventId, 1006);
}

// While the main thread does not run its loop the worker still writes the whole archive (it never
// waits for a display); what it showed meanwhile reaches the console as one, the newest, progress
// display, before the end handler's state.
TEST_F(BackupJobTest, ProgressNeverWaitsForTheMainThreadAndIsCoalesced) {
  MakeSource("big.bin", 3 * 1024 * 1024);
  WriteTasks("[Big]\nPathCount=1\nPath0=" + Home() + "src\nFileH=Big\nFileD=0\nFileT=0\nCompressRate=0\nLocalPath=" +
             Dest() + "\n");
  outcomes_.clear();
  waiting_ = 1;
  TBackupThd::Create(environment_, "Big", Start());
  loop_->WaitForCalls(1);  // the worker is done and hands over its end handler
  EXPECT_EQ(loop_->posts(), 1);  // one display hand-over; the end handler is a call
  loop_->Run();
  ASSERT_EQ(outcomes_, std::vector<JobOutcome>{JobOutcome::kComplete});
  auto shown = console_->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].display.progress, 0);
  EXPECT_EQ(shown[1].display.progress, 100);
  EXPECT_EQ(shown[1].display.kind, JobDisplay::Kind::kBackup);
  EXPECT_EQ(shown[2].display.kind, JobDisplay::Kind::kRun);
}

// A destination folder that does not exist fails the run: error entry base + 8, nothing left
// behind, nothing recorded, the record idle again.
TEST_F(BackupJobTest, MissingDestinationFails) {
  MakeSource("a.txt", 10);
  WriteTasks("[Lost]\nPathCount=1\nPath0=" + Home() + "src\nFileD=1\nLocalPath=" + Home() +
             "nowhere\n");
  ASSERT_EQ(RunOne("Lost"), JobOutcome::kFailed);
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, platform::EventType::kError);
  EXPECT_EQ(entries[0].eventId, 1008);
  EXPECT_EQ(entries[0].text, "Ombrel Service - Backup <Lost> error!");
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));
  EXPECT_EQ(TaskKey("Lost", "Sequence"), "<missing>");
  EXPECT_EQ(TaskKey("Lost", "Recent10"), "<missing>");
  EXPECT_EQ(States("Lost").back(), kRecordIdle);
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_NE(diagnostics_[0].find("nowhere"), std::string::npos);
}

// A source the writer cannot read fails the run with the error entry of the archive stage; the
// writer's own reason reaches the diagnostics.
TEST_F(BackupJobTest, AWriterErrorFailsTheRunAndIsDiagnosed) {
  MakeSource("a.txt", 10);
  platform::FaultyFileSystem faulty(*fileSystem_);
  faulty.FailReadAt(Home() + "src/a.txt", 0);
  environment_->fileSystem = &faulty;
  WriteTasks("[Bad]\nPathCount=1\nPath0=" + Home() + "src\nFileH=B\nFileD=0\nFileT=0\nLocalPath=" + Dest() +
             "\n");
  ASSERT_EQ(RunOne("Bad"), JobOutcome::kFailed);
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventId, 1008);
  EXPECT_TRUE(DestFiles().empty());
  // The reason names the file.
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_EQ(diagnostics_[0].rfind("archive writer error 1: Cannot read file! (", 0), 0u);
  EXPECT_NE(diagnostics_[0].find(Home() + "src/a.txt"), std::string::npos);
}

// A task without sources or without a destination folder never starts: its creation fails with a
// message that names what is missing, and nothing is written anywhere (an empty LocalPath once
// meant the root folder). The same task with what it lacks runs.
TEST_F(BackupJobTest, ATaskWithoutSourcesOrDestinationDoesNotStart) {
  MakeSource("a.txt", 10);
  const std::string src = "PathCount=1\nPath0=" + Home() + "src\n";
  const std::string dest = "LocalPath=" + Dest() + "\n";
  struct Case {
    std::string task;
    std::string expected;
  } cases[] = {
      {"[T]\n" + dest, "names no source"},
      {"[T]\nPathCount=2\nPath0=\nPath1=  \n" + dest, "names no source"},
      {"[T]\n" + src, "no destination folder (LocalPath is empty)"},
      {"[T]\n" + src + "LocalPath= \n", "no destination folder (LocalPath is empty)"},
      {"[T]\n" + src + "Position=1\n" + dest, "no destination folder (NetPath is empty)"},
      {"[T]\n" + src + "Position=7\n", "no destination folder (LocalPath is empty)"},
  };
  for (const Case& c : cases) {
    WriteTasks(c.task);
    try {
      TBackupThd::Create(environment_, "T", Start());
      ADD_FAILURE() << c.task << " started";
      loop_->Run();
    } catch (const TaskRunningError&) {
      ADD_FAILURE() << c.task;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.task << ": " << e.what();
    }
    EXPECT_TRUE(DestFiles().empty()) << c.task;
    EXPECT_TRUE(States("T").empty()) << c.task;
  }
  EXPECT_TRUE(log_.entries().empty());
  EXPECT_EQ(TBackupThd::RunningJobs(), 0);
  WriteTasks("[T]\nFileH=T\nFileD=0\nFileT=0\n" + src + dest);
  EXPECT_EQ(RunOne("T"), JobOutcome::kComplete);
  EXPECT_EQ(DestFiles(), std::vector<std::string>{"T.zar"});
}

// Any task name makes a lock file of a name the system takes: 28 CJK characters (84 bytes, past
// the 255 bytes of a file name once each byte was written as %XX) run, and so does a name with a
// slash.
TEST_F(BackupJobTest, LongAndOddTaskNamesRun) {
  MakeSource("a.txt", 10);
  std::string cjk;
  for (int i = 0; i < 28; ++i) cjk += "\xE6\x97\xA5";
  for (const std::string& name : {cjk, std::string("a/b\\c:d"), std::string(600, 'n')}) {
    WriteTasks("[" + name + "]\nPathCount=1\nPath0=" + Home() + "src\nFileH=T\nFileD=0\nFileT=0\nLocalPath=" +
               Dest() + "\n");
    EXPECT_EQ(RunOne(name), JobOutcome::kComplete) << name;
    // The job gave the task its id, and its lock goes by it.
    const auto who = FindTaskIdentity(ini::ProfileFile::Load(Home() + "Mivo.tsk"), name);
    ASSERT_TRUE(who && IsTaskId(who->id)) << name;
    EXPECT_LE(fs::path(TaskLockPath(Home(), name, who->id)).filename().string().size(), 40u);
    EXPECT_EQ(testing::ReadFileBytes(TaskLockPath(Home(), name, who->id)), name + "\n");
    EXPECT_LE(fs::path(TaskLockPath(Home(), name)).filename().string().size(), 40u);
  }
  EXPECT_NE(TaskLockPath(Home(), "a"), TaskLockPath(Home(), "b"));
  EXPECT_EQ(TaskLockPath(Home(), "Daily"), TaskLockPath(Home(), "dAILY"));
}

// FileD 1 names by sequence: 1, then a failed run that keeps the number, then 2.
TEST_F(BackupJobTest, SequenceAdvancesOnlyWithCompletedRuns) {
  MakeSource("a.txt", 10);
  const std::string task = "[Seq]\nPathCount=1\nPath0=" + Home() + "src\nFileH=S\nFileD=1\nFileT=0\nLocalPath=";
  WriteTasks(task + Dest() + "\n");
  ASSERT_EQ(RunOne("Seq"), JobOutcome::kComplete);
  EXPECT_EQ(TaskKey("Seq", "Sequence"), "1");
  platform::Status moved = ini::WriteProfileString(Home() + "Mivo.tsk", "Seq", "LocalPath", Home() + "gone");
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(RunOne("Seq"), JobOutcome::kFailed);
  EXPECT_EQ(TaskKey("Seq", "Sequence"), "1");
  ASSERT_TRUE(ini::WriteProfileString(Home() + "Mivo.tsk", "Seq", "LocalPath", Dest()).ok());
  ASSERT_EQ(RunOne("Seq"), JobOutcome::kComplete);
  EXPECT_EQ(TaskKey("Seq", "Sequence"), "2");
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"S1.zar", "S2.zar"}));
  EXPECT_EQ(TaskKey("Seq", "Recent9"), Dest() + "S1.zar");
  EXPECT_EQ(TaskKey("Seq", "Recent10"), Dest() + "S2.zar");
}

// VolPause: the prompt names the disk and the task; Cancel at volume 2 cancels the run (warning
// base + 7), every volume goes, nothing is recorded. OK at every prompt writes all volumes.
TEST_F(BackupJobTest, NextDiskPromptCancelsOrGoesOn) {
  MakeSource("a.bin", 200000);
  WriteTasks("[Vol]\nPathCount=1\nPath0=" + Home() + "src\nFileH=V\nFileD=1\nFileT=0\nCompressRate=0\n"
             "Volume=1\nVolSize=40\nVolPause=1\nLocalPath=" + Dest() + "\n");
  prompts_.answers = {platform::MessageBoxResult::kCancel};
  ASSERT_EQ(RunOne("Vol"), JobOutcome::kCancelled);
  ASSERT_EQ(prompts_.asked.size(), 1u);
  EXPECT_EQ(prompts_.asked[0], "Please insert disk [2], then press <OK> to continue backup <Vol>.|Information");
  EXPECT_TRUE(DestFiles().empty());
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, platform::EventType::kWarning);
  EXPECT_EQ(entries[0].eventId, 1007);
  EXPECT_EQ(entries[0].text, "Ombrel Service - Backup <Vol> is cancelled!");
  EXPECT_EQ(TaskKey("Vol", "Sequence"), "<missing>");
  EXPECT_EQ(TaskKey("Vol", "Recent10"), "<missing>");

  prompts_.asked.clear();
  ASSERT_EQ(RunOne("Vol"), JobOutcome::kComplete);
  auto decoded = testing::DecodeArchive(Dest() + "V1.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_GE(decoded.volumes, 5);
  EXPECT_EQ(prompts_.asked.size(), static_cast<std::size_t>(decoded.volumes - 1));
  EXPECT_EQ(DestFiles().size(), static_cast<std::size_t>(decoded.volumes));
  EXPECT_EQ(DestFiles().back(), "V1.zar");
  EXPECT_EQ(decoded.entries.back().data, testing::ReadFileBytes(Home() + "src/a.bin"));
}

// An FTP task builds its archive in a folder of its own in the temporary folder; without an
// upload stage the run fails in the upload stage (base + 9) and the folder goes with everything
// in it, while the rest of the temporary folder is left alone.
TEST_F(BackupJobTest, FtpTaskWithoutUploadFailsInUploadStage) {
  MakeSource("a.txt", 10);
  WriteTasks("[Ftp]\nPathCount=1\nPath0=" + Home() + "src\nFileH=F\nFileD=0\nFileT=0\nPosition=2\n"
             "FTPPath=/backup\n[Loc]\nPathCount=1\nPath0=" + Home() + "src\nFileH=L\nFileD=0\nFileT=0\n"
             "LocalPath=" + Dest() + "\n");
  std::ofstream(Home() + "tmp/F.007") << "not this run's";
  ASSERT_EQ(RunOne("Ftp"), JobOutcome::kFailed);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_ / "tmp")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"F.007"});
  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].eventId, 1009);
  ASSERT_EQ(diagnostics_.size(), 1u);
  EXPECT_NE(diagnostics_[0].find("not uploaded to /backup/"), std::string::npos);

  // A local task that fails touches no file of an earlier run.
  fs::create_directory(Dest() + "L.zar");  // the archive cannot be put in place
  std::ofstream(Dest() + "L.004") << "stale";
  ASSERT_EQ(RunOne("Loc"), JobOutcome::kFailed);
  EXPECT_TRUE(fs::exists(Dest() + "L.004"));
  EXPECT_TRUE(fs::is_directory(Dest() + "L.zar"));
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"L.004", "L.zar"}));
  EXPECT_EQ(log_.entries().back().eventId, 1008);
}

// Incremental runs: with ResArchive on, a second run finds nothing new and a changed file is
// taken again, once; with ResArchive off every run takes every file. A run that ends while the
// scheduler is paused leaves the console in the paused state.
TEST_F(BackupJobTest, IncrementalRunsFollowResArchive) {
  const std::string a = MakeSource("a.txt", 10);
  MakeSource("b.txt", 20);
  const std::string common = "PathCount=1\nPath0=" + Home() + "src\nFileD=1\nFileT=0\nBackMode=1\nLocalPath=" + Dest();
  WriteTasks("[On]\nFileH=on\nResArchive=1\n" + common + "\n[Off]\nFileH=off\nResArchive=0\n" + common + "\n");
  auto count = [&](const std::string& name) {
    auto decoded = testing::DecodeArchive(Dest() + name, {.listPassword = ListPassword()});
    EXPECT_TRUE(decoded.error.empty()) << decoded.error;
    return decoded.fileCount;
  };
  ASSERT_EQ(RunOne("Off"), JobOutcome::kComplete);
  ASSERT_EQ(RunOne("Off"), JobOutcome::kComplete);
  EXPECT_EQ(count("off1.zar"), 2);
  EXPECT_EQ(count("off2.zar"), 2);
  ASSERT_EQ(RunOne("On"), JobOutcome::kComplete);
  ASSERT_EQ(RunOne("On"), JobOutcome::kComplete);
  EXPECT_EQ(count("on1.zar"), 2);
  EXPECT_EQ(count("on2.zar"), 0);
  std::ofstream(a, std::ios::app) << "more";
  schedulerOn_ = false;
  ASSERT_EQ(RunOne("On"), JobOutcome::kComplete);
  EXPECT_EQ(count("on3.zar"), 1);
  EXPECT_EQ(console_->shown().back().display.kind, JobDisplay::Kind::kPause);
  ASSERT_EQ(RunOne("On"), JobOutcome::kComplete);  // the changed file's new state was recorded
  EXPECT_EQ(count("on4.zar"), 0);
}

// Two jobs of different tasks run side by side; each record sees its own states.
TEST_F(BackupJobTest, TwoTasksRunSideBySide) {
  MakeSource("a.bin", 500000);
  const std::string common = "PathCount=1\nPath0=" + Home() + "src\nFileD=0\nFileT=0\nLocalPath=" + Dest();
  WriteTasks("[One]\nFileH=one\n" + common + "\n[Two]\nFileH=two\n" + common + "\n");
  auto outcomes = Run({"One", "Two"});
  EXPECT_EQ(outcomes, (std::vector<JobOutcome>{JobOutcome::kComplete, JobOutcome::kComplete}));
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"one.zar", "two.zar"}));
  EXPECT_EQ(States("One").front(), kRecordArchive);
  EXPECT_EQ(States("Two").back(), kRecordIdle);
  EXPECT_EQ(log_.entries().size(), 2u);
}

// Answers every prompt with OK, but only once the test lets it go; tells when it was asked.
class HeldMessageBox : public platform::MessageBoxHost {
 public:
  platform::MessageBoxResult Show(const std::string&, const std::string&, platform::MessageBoxIcon,
                                  platform::MessageBoxButtons) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return platform::MessageBoxResult::kOk;
  }
  void WaitUntilAsked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

// Given an incremental task with a fixed name and a complete archive of eight files, runs that
// fail (the disk fills up), are cancelled at a volume prompt or are stopped leave the previous
// archive and its volumes byte for byte, no file of their own, and every archive mark: the next
// run holds all eight files again. A run that does not complete never shows 100%.
TEST_F(BackupJobTest, AFailedCancelledOrStoppedRunLosesNothing) {
  std::vector<std::string> sources;
  for (int i = 1; i <= 8; ++i) {
    sources.push_back(MakeSource("r" + std::to_string(i), 30000, static_cast<char>('a' + i)));
  }
  WriteTasks("[Inc]\nPathCount=1\nPath0=" + Home() + "src\nFileH=Inc\nFileD=0\nFileT=0\n"
             "BackMode=1\nResArchive=1\nCompressRate=0\nVolume=1\nVolSize=64\nVolPause=1\n"
             "LocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("Inc"), JobOutcome::kComplete);
  const std::vector<std::string> set = DestFiles();
  ASSERT_EQ(set, (std::vector<std::string>{"Inc.002", "Inc.003", "Inc.004", "Inc.zar"}));
  std::map<std::string, std::string> bytes;
  for (const auto& name : set) bytes[name] = testing::ReadFileBytes(Dest() + name);
  for (const auto& path : sources) std::ofstream(path, std::ios::app) << "changed";

  struct Case {
    const char* what;
    JobOutcome outcome;
  };
  for (const Case& c : {Case{"disk full", JobOutcome::kFailed},
                        Case{"cancelled", JobOutcome::kCancelled},
                        Case{"stopped", JobOutcome::kCancelled}}) {
    SCOPED_TRACE(c.what);
    platform::FaultyFileSystem faulty(*fileSystem_);
    if (std::string(c.what) == "disk full") faulty.FailWriteAfter(Dest(), 20000);
    environment_->fileSystem = &faulty;
    prompts_.answers = {platform::MessageBoxResult::kOk, platform::MessageBoxResult::kCancel};
    console_->Clear();
    outcomes_.clear();
    waiting_ = 1;
    loopOwner_.reset(loop_ = new SignallingLoop(platform::NewMessageLoop()));
    loop_->BindToCurrentThread();
    environment_->mainLoop = loop_;
    HeldMessageBox held;
    if (std::string(c.what) == "stopped") environment_->messageBoxes = &held;
    TBackupThd::Create(environment_, "Inc", Start());
    if (std::string(c.what) == "stopped") {
      held.WaitUntilAsked();
      TBackupThd::CancelAll();  // as the service's stop and MivoSvr run's signals do
      held.Release();
    }
    loop_->Run();
    environment_->messageBoxes = &prompts_;
    ASSERT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
    environment_->fileSystem = fileSystem_.get();
    ASSERT_EQ(outcomes_, std::vector<JobOutcome>{c.outcome});
    EXPECT_EQ(DestFiles(), set);
    for (const auto& name : set) EXPECT_EQ(testing::ReadFileBytes(Dest() + name), bytes[name]) << name;
    if (c.outcome == JobOutcome::kCancelled) {
      for (const auto& shown : console_->shown()) {
        EXPECT_FALSE(shown.display.kind == JobDisplay::Kind::kBackup && shown.display.progress == 100);
      }
    }
  }
  EXPECT_EQ(TaskKey("Inc", "Recent9"), "");

  prompts_.answers.clear();
  ASSERT_EQ(RunOne("Inc"), JobOutcome::kComplete);
  auto decoded = testing::DecodeArchive(Dest() + "Inc.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.fileCount, 8);
  std::map<std::string, std::string> data;
  for (const auto& entry : decoded.entries) data[entry.name] = entry.data;
  for (const auto& path : sources) EXPECT_EQ(data[path], testing::ReadFileBytes(path)) << path;
}

// A run with a name that repeats replaces the whole set: a shorter set takes the older set's
// higher volumes away, a volume name planted as a link to another file is replaced and not
// written through, and files of other names stay.
TEST_F(BackupJobTest, ACompletedRunReplacesTheWholeSetAndNeverWritesThroughALink) {
  MakeSource("a.bin", 200000);
  WriteTasks("[Vol]\nPathCount=1\nPath0=" + Home() + "src\nFileH=V\nFileD=0\nFileT=0\nCompressRate=0\n"
             "Volume=1\nVolSize=40\nLocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("Vol"), JobOutcome::kComplete);
  ASSERT_GE(DestFiles().size(), 5u);
  std::ofstream(Dest() + "V.txt") << "someone else's";
  std::ofstream(Dest() + "V.250") << "a volume of a far longer set";
  std::ofstream(Home() + "victim") << "precious";
  fs::remove(Dest() + "V.002");
  fs::create_symlink(Home() + "victim", Dest() + "V.002");
  fs::permissions(Home() + "victim", fs::perms(0644));

  ASSERT_TRUE(ini::WriteProfileString(Home() + "Mivo.tsk", "Vol", "VolSize", "120").ok());
  ASSERT_EQ(RunOne("Vol"), JobOutcome::kComplete);
  EXPECT_EQ(DestFiles(), (std::vector<std::string>{"V.002", "V.txt", "V.zar"}));
  EXPECT_FALSE(fs::is_symlink(Dest() + "V.002"));
  EXPECT_EQ(testing::ReadFileBytes(Home() + "victim"), "precious");
  EXPECT_EQ(fs::status(Home() + "victim").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(Dest() + "V.002").permissions() & fs::perms::all, fs::perms(0600));
  auto decoded = testing::DecodeArchive(Dest() + "V.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.volumes, 2);
  EXPECT_EQ(decoded.entries.back().data, testing::ReadFileBytes(Home() + "src/a.bin"));
}

// What the product's reader makes of the archive at `first`: every file entry's data by name, or
// the fault it met.
std::map<std::string, std::string> ReadWithReader(const std::string& first, std::string& fault) {
  FileVolumeSet volumes(first);
  ArchiveReader reader(volumes, {"", ListPassword(), 1});
  std::map<std::string, std::string> files;
  if (reader.Open()) {
    ArchiveEntryHead head;
    std::vector<uint8_t> block;
    while (reader.NextEntry(head)) {
      if (head.isFileList) continue;
      std::string& data = files[head.name];
      while (reader.ReadBlock(block)) data.append(block.begin(), block.end());
    }
  }
  if (reader.fault()) fault = reader.fault()->Describe();
  return files;
}

// The crash-point harness. A run of a multi-volume archive over a previous set of the same name
// is stopped dead after each of its disk operations in turn (0, 1, 2, ... until a run goes
// through), as by a kill and as by a power cut that takes back all that was not flushed. Then the
// recovery of the next run or service start, then the reader: the archive in place is exactly the
// previous one or exactly the new one, never a mixture and never neither, nothing of the run is
// left, and the archive marks were cleared only where the new archive is the one in place.
TEST_F(BackupJobTest, EveryCrashPointLeavesThePreviousOrTheNewArchiveWhole) {
  std::vector<std::string> sources;
  for (int i = 0; i < 3; ++i) sources.push_back(MakeSource("f" + std::to_string(i), 50000, static_cast<char>('a' + i)));
  WriteTasks("[Mix]\nPathCount=1\nPath0=" + Home() + "src\nFileH=Mix\nFileD=0\nFileT=0\nResArchive=1\n"
             "CompressRate=0\nVolume=1\nVolSize=40\nLocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("Mix"), JobOutcome::kComplete);
  std::map<std::string, std::string> previousFiles;
  for (const std::string& name : DestFiles()) previousFiles[name] = testing::ReadFileBytes(Dest() + name);
  ASSERT_GE(previousFiles.size(), 4u);
  std::string fault;
  const auto previous = ReadWithReader(Dest() + "Mix.zar", fault);
  ASSERT_EQ(fault, "");

  // The new archive is longer (one volume more) and holds other data.
  for (const auto& path : sources) std::ofstream(path, std::ios::app) << std::string(9000, 'n');
  sources.push_back(MakeSource("new", 20000, 'q'));
  std::map<std::string, std::string> next;
  for (const auto& path : sources) next[path] = testing::ReadFileBytes(path);

  enum class Crash { kKill, kPowerCut };
  for (Crash crash : {Crash::kKill, Crash::kPowerCut}) {
    const char* how = crash == Crash::kKill ? "kill" : "power cut";
    int previousKept = 0, nextInPlace = 0;
    for (std::uint64_t point = 0;; ++point) {
      SCOPED_TRACE(std::string(how) + " after operation " + std::to_string(point));
      for (const std::string& name : DestFiles()) fs::remove(Dest() + name);
      for (const auto& [name, bytes] : previousFiles) testing::WriteFileBytes(Dest() + name, bytes);

      platform::FaultyFileSystem faulty(*fileSystem_);
      faulty.TrackDurability();
      faulty.StopAfter(point);
      environment_->fileSystem = &faulty;
      RunOne("Mix");
      environment_->fileSystem = fileSystem_.get();
      const bool ranThrough = !faulty.Stopped();
      if (crash == Crash::kPowerCut) {
        faulty.PowerCut();
      } else {
        faulty.Kill();
      }

      (void)RecoverArchiveFolder(*fileSystem_, Dest(), Home(), {});
      fault.clear();
      const auto found = ReadWithReader(Dest() + "Mix.zar", fault);
      ASSERT_EQ(fault, "");
      const bool isPrevious = found == previous, isNext = found == next;
      ASSERT_TRUE(isPrevious || isNext) << found.size() << " files, neither archive";
      ASSERT_NE(previous, next);
      for (const std::string& name : DestFiles()) EXPECT_NE(name.front(), '.') << name << " left behind";
      EXPECT_TRUE(!faulty.MarksCleared() || isNext) << "marks cleared, but the previous archive is in place";
      (isPrevious ? previousKept : nextInPlace)++;
      if (ranThrough) {
        EXPECT_TRUE(isNext);
        EXPECT_TRUE(faulty.MarksCleared());
        break;
      }
      ASSERT_LT(point, 1000u);
    }
    // Both outcomes occur: the crash points span the whole commit.
    EXPECT_GT(previousKept, 10) << how;
    EXPECT_GT(nextInPlace, 1) << how;
  }
}

// A rename that fails part way (an immutable old volume) turns the commit back: the previous
// archive is whole again and the run fails.
TEST_F(BackupJobTest, ARenameThatFailsTurnsTheCommitBack) {
  MakeSource("a.bin", 120000);
  WriteTasks("[K]\nPathCount=1\nPath0=" + Home() + "src\nFileH=k\nFileD=0\nFileT=0\nCompressRate=0\n"
             "Volume=1\nVolSize=40\nLocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("K"), JobOutcome::kComplete);
  std::map<std::string, std::string> before;
  for (const std::string& name : DestFiles()) before[name] = testing::ReadFileBytes(Dest() + name);
  MakeSource("a.bin", 130000, 'z');
  const std::vector<std::string> previousNames = DestFiles();
  for (const std::string& target : {std::string("k.002"), std::string("k.003")}) {
    SCOPED_TRACE(target);
    platform::FaultyFileSystem faulty(*fileSystem_);
    faulty.FailRenameFrom(Dest() + target);
    environment_->fileSystem = &faulty;
    EXPECT_EQ(RunOne("K"), JobOutcome::kFailed);
    environment_->fileSystem = fileSystem_.get();
    EXPECT_EQ(DestFiles(), previousNames);
    for (const auto& [name, bytes] : before) EXPECT_TRUE(testing::ReadFileBytes(Dest() + name) == bytes) << name;
  }
}

// A file that changes after the run has read it keeps its mark, so the next incremental run takes
// it again; the others, archived as they are, do not come again.
TEST_F(BackupJobTest, AFileChangedAfterItWasReadKeepsItsMark) {
  const std::string grows = MakeSource("grows.txt", 100);
  MakeSource("stays.txt", 100);
  WriteTasks("[Inc]\nPathCount=1\nPath0=" + Home() + "src\nFileH=I\nFileD=1\nFileT=0\nBackMode=1\n"
             "ResArchive=1\nLocalPath=" + Dest() + "\n");
  platform::FaultyFileSystem faulty(*fileSystem_);
  faulty.GrowOnFirstRead(grows, "later");
  environment_->fileSystem = &faulty;
  ASSERT_EQ(RunOne("Inc"), JobOutcome::kComplete);
  environment_->fileSystem = fileSystem_.get();
  ASSERT_EQ(RunOne("Inc"), JobOutcome::kComplete);
  auto decoded = testing::DecodeArchive(Dest() + "I2.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  ASSERT_EQ(decoded.fileCount, 1);
  EXPECT_EQ(decoded.entries.back().name, grows);
  EXPECT_EQ(decoded.entries.back().data, testing::ReadFileBytes(grows));
}

// While a job of a task runs (here: waiting at a volume prompt), no second job of it starts,
// whatever the case of the name, and not under a name given to it meanwhile; its lock file is
// held for other processes; the run is recorded in the renamed section; once it has ended the
// task runs again.
TEST_F(BackupJobTest, OneJobPerTask) {
  MakeSource("a.bin", 100000);
  WriteTasks("[Vol]\nPathCount=1\nPath0=" + Home() + "src\nFileH=V\nFileD=0\nFileT=0\nCompressRate=0\n"
             "Volume=1\nVolSize=40\nVolPause=1\nLocalPath=" + Dest() + "\n");
  HeldMessageBox held;
  environment_->messageBoxes = &held;
  outcomes_.clear();
  waiting_ = 1;
  TBackupThd::Create(environment_, "Vol", Start());
  held.WaitUntilAsked();
  EXPECT_THROW(TBackupThd::Create(environment_, "vol", Start()), TaskRunningError);
  const std::string id = FindTaskIdentity(ini::ProfileFile::Load(Home() + "Mivo.tsk"), "Vol")->id;
  ASSERT_TRUE(IsTaskId(id));
  auto lock = platform::TryLockFile(TaskLockPath(Home(), "VOL", id));
  ASSERT_TRUE(lock.ok()) << lock.status().message();
  EXPECT_EQ(*lock, nullptr);
  // The lock file says whose it is.
  EXPECT_EQ(testing::ReadFileBytes(TaskLockPath(Home(), "Vol", id)), "Vol\n");
  // Renamed while it runs: still the same task.
  std::string text = testing::ReadFileBytes(Home() + "Mivo.tsk");
  text.replace(text.find("[Vol]"), 5, "[Renamed]");
  WriteTasks(text);
  EXPECT_THROW(TBackupThd::Create(environment_, "Renamed", Start()), TaskRunningError);
  held.Release();
  loop_->Run();
  ASSERT_EQ(outcomes_, std::vector<JobOutcome>{JobOutcome::kComplete});
  ASSERT_TRUE(TBackupThd::WaitUntilNoJobs(std::chrono::seconds(30)));
  const ini::ProfileFile after = ini::ProfileFile::Load(Home() + "Mivo.tsk");
  EXPECT_EQ(after.ReadString("Renamed", "Recent10", ""), Dest() + "V.zar");
  EXPECT_FALSE(after.HasSection("Vol"));
  environment_->messageBoxes = &prompts_;
  EXPECT_EQ(RunOne("RENAMED"), JobOutcome::kComplete);
}

// A destination inside a source folder: the archive, its volumes and their temporary names are
// never collected (in the run that writes them or the next one), other archives there are.
TEST_F(BackupJobTest, TheArchiveNeverHoldsItself) {
  MakeSource("a.bin", 60000);
  const std::string other = MakeSource("dest/other.zar", 10);
  WriteTasks("[Self]\nPathCount=1\nPath0=" + Home() + "src\nFileH=Self\nFileD=0\nFileT=0\n"
             "CompressRate=0\nVolume=1\nVolSize=20\nLocalPath=" + Home() + "src/dest\n");
  ASSERT_EQ(RunOne("Self"), JobOutcome::kComplete);
  // What a run that died left there (its record and a volume), and a temporary volume no record
  // names (a run of another program folder, say): the first is removed before anything is read,
  // the second stays out of the archive.
  testing::WriteFileBytes(Home() + "src/dest/.Self.zar.dead0001.journal",
                          "ombrel archive run\ntask=Self\nname=Self.zar\ntoken=dead0001\n");
  testing::WriteFileBytes(Home() + "src/dest/.Self.002.dead0001.part", std::string(5000, 'p'));
  testing::WriteFileBytes(Home() + "src/dest/.Else.zar.abcd1234.part", std::string(5000, 'q'));
  ASSERT_EQ(RunOne("Self"), JobOutcome::kComplete);
  EXPECT_FALSE(std::filesystem::exists(Home() + "src/dest/.Self.002.dead0001.part"));
  EXPECT_FALSE(std::filesystem::exists(Home() + "src/dest/.Self.zar.dead0001.journal"));
  EXPECT_TRUE(std::filesystem::exists(Home() + "src/dest/.Else.zar.abcd1234.part"));
  for (const auto& entry : log_.entries()) EXPECT_NE(entry.eventId, 1010) << entry.text;  // nothing went missing
  auto decoded = testing::DecodeArchive(Home() + "src/dest/Self.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  std::vector<std::string> names;
  for (std::size_t i = 1; i < decoded.entries.size(); ++i) names.push_back(decoded.entries[i].name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{Home() + "src/a.bin", other}));
}

// Names as this platform has them: "trail" and "trail " are two files with their own contents; a
// name with a line break, which the file list cannot hold, is left out with a warning entry that
// names it escaped, and the run completes. A "|" in a title field does not shift the fields.
TEST_F(BackupJobTest, OddNamesAreKeptOrLeftOutWithAWarning) {
  const std::string plain = MakeSource("trail", 10, 'a');
  const std::string blank = MakeSource("trail ", 20, 'b');
  MakeSource("line\nbreak", 5);
  WriteTasks("[Odd]\nPathCount=1\nPath0=" + Home() + "src\nFileH=Odd\nFileD=0\nFileT=0\n"
             "Comment=1\nCommentText=hello | pipe\nLocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("Odd"), JobOutcome::kComplete);
  auto decoded = testing::DecodeArchive(Dest() + "Odd.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  std::map<std::string, std::string> data;
  for (std::size_t i = 1; i < decoded.entries.size(); ++i) data[decoded.entries[i].name] = decoded.entries[i].data;
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(data[plain], testing::ReadFileBytes(plain));
  EXPECT_EQ(data[blank], testing::ReadFileBytes(blank));
  EXPECT_EQ(decoded.title.substr(decoded.title.size() - 16), "||hello \xC2\xA6 pipe|");

  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, platform::EventType::kWarning);
  EXPECT_EQ(entries[0].eventId, 1010);
  EXPECT_EQ(entries[0].text, "Ombrel Service - Backup <Odd> did not save 1 of its files and folders as they "
                             "were: " + Home() + "src/line\\nbreak: its name holds a line break, which an archive cannot hold");
  EXPECT_EQ(entries[1].eventId, 1006);
}

// What a run cannot save as it was is said once per run, bounded: links inside a source folder
// (never followed), an unreadable file (as an unprivileged user would meet it, through the fake
// file system), a source path that does not exist, a file that changed while it was read. The run
// completes; its end entry tells how many; the changed file keeps its mark. A task none of whose
// sources exists (an unmounted share) fails and writes nothing.
TEST_F(BackupJobTest, WhatARunLeavesOutIsSaidInOneEntry) {
  const std::string a = MakeSource("tree/a.txt", 10);
  const std::string locked = MakeSource("tree/locked.txt", 10);
  const std::string busy = MakeSource("tree/busy.bin", 40000);
  MakeSource("secret/shadow", 10);
  fs::create_symlink(Home() + "src/secret/shadow", Home() + "src/tree/steal");
  fs::create_directory_symlink(Home() + "src/secret", Home() + "src/tree/secrets");
  fs::create_directories(home_ / "src/many");
  for (int k = 0; k < 30; ++k) fs::create_symlink(a, Home() + "src/many/z" + std::to_string(100 + k));
  platform::FaultyFileSystem faulty(*fileSystem_);
  faulty.FailOpen(locked);
  faulty.OnFirstRead(busy, [&] { std::ofstream(busy, std::ios::app) << "more"; });
  environment_->fileSystem = &faulty;
  WriteTasks("[Mixed]\nPathCount=2\nPath0=" + Home() + "src/tree\nPath1=" + Home() +
             "mnt/share\nFileH=M\nFileD=0\nFileT=0\nBackMode=1\nLocalPath=" + Dest() + "\n"
             "[Gone]\nPathCount=1\nPath0=" + Home() + "mnt/share\nFileH=G\nLocalPath=" + Dest() + "\n"
             "[Many]\nPathCount=1\nPath0=" + Home() + "src/many\nFileH=Many\nFileD=0\nFileT=0\nLocalPath=" + Dest() + "\n");
  ASSERT_EQ(RunOne("Mixed"), JobOutcome::kComplete);
  auto decoded = testing::DecodeArchive(Dest() + "M.zar", {.listPassword = ListPassword()});
  ASSERT_TRUE(decoded.complete) << decoded.error;
  ASSERT_EQ(decoded.entries.size(), 3u);  // the list, a.txt, busy.bin
  EXPECT_EQ(testing::ReadFileBytes(Dest() + "M.zar").find("secret"), std::string::npos);

  auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, platform::EventType::kWarning);
  EXPECT_EQ(entries[0].eventId, 1010);
  const std::string& text = entries[0].text;
  EXPECT_EQ(text.rfind("Ombrel Service - Backup <Mixed> did not save 5 of its files and folders as they were: ", 0), 0u) << text;
  for (const std::string& named :
       {Home() + "mnt/share: it does not exist", Home() + "src/tree/secrets: a symbolic link",
        Home() + "src/tree/steal: a symbolic link", locked + ": injected open failure",
        busy + ": changed while it was read"}) {
    EXPECT_NE(text.find(named), std::string::npos) << named << " in " << text;
  }
  EXPECT_EQ(entries[0].Detail("leftOut"), "5");
  EXPECT_EQ(entries[1].eventId, 1006);
  EXPECT_EQ(entries[1].Detail("leftOut"), "5");

  // The changed file keeps its mark: the next incremental run takes it, and only it.
  log_.Clear();
  ASSERT_EQ(RunOne("Mixed"), JobOutcome::kComplete);
  auto second = testing::DecodeArchive(Dest() + "M.zar", {.listPassword = ListPassword()});
  std::vector<std::string> names;
  for (std::size_t i = 1; i < second.entries.size(); ++i) names.push_back(second.entries[i].name);
  EXPECT_EQ(names, std::vector<std::string>{busy});

  log_.Clear();
  ASSERT_EQ(RunOne("Gone"), JobOutcome::kFailed);
  entries = log_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].eventId, 1008);
  EXPECT_NE(entries[1].Detail("error").find("none of the task's sources exists"), std::string::npos);
  EXPECT_EQ(DestFiles(), std::vector<std::string>{"M.zar"});

  // However many, one entry: the first 20 and how many more.
  log_.Clear();
  ASSERT_EQ(RunOne("Many"), JobOutcome::kComplete);
  entries = log_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Detail("leftOut"), "30");
  EXPECT_NE(entries[0].text.find("/z119: a symbolic link"), std::string::npos) << entries[0].text;
  EXPECT_EQ(entries[0].text.find("/z120:"), std::string::npos) << entries[0].text;
  EXPECT_EQ(entries[0].text.substr(entries[0].text.size() - 13), "; and 10 more") << entries[0].text;
}

}  // namespace
}  // namespace ombrel
