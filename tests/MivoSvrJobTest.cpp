// Runs under ThreadSanitizer
//
// Backup jobs end to end with the real executables: MivoSvr run and the running service's tick,
// start-up pass and control requests, the archives checked and restored with zar.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "frontend/RunHistory.h"
#include "frontend/TaskEditor.h"
#include "ini/Profile.h"
#include "tasks/TaskIdentity.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using json = nlohmann::json;

struct Result {
  int code = -1;
  std::string output;
};

// Runs a command line through the shell, without a controlling terminal (setsid), so that the
// next-disk prompt cannot reach the terminal of whoever runs the tests.
Result Shell(const std::string& command) {
  Result result;
  FILE* pipe = popen(("setsid -w " + command + " 2>&1 </dev/null").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class MivoSvrJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("mivojob-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "dest");
    MakeSource("tree/a.txt", "alpha");
    MakeSource("tree/sub/.hidden", std::string(70000, 'h'));
    MakeSource("tree/sub/deeper/b.bin", std::string(33000, '\x01'));
    MakeSource("tree/empty.txt", "");
  }
  void TearDown() override {
    if (serviceStarted_) {
      Shell(Mivo() + " ctl stop");
      for (int i = 0; i < 100 && Shell(Mivo() + " ctl status").code == 0; ++i) Sleep(100);
    }
    fs::remove_all(home_);
  }
  std::string Home() const { return home_.string() + "/"; }
  std::string Mivo() const { return std::string(MIVOSVR_PATH) + " --home " + Home(); }
  void MakeSource(const std::string& relative, const std::string& data) {
    fs::path path = home_ / "src" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  void WriteTasks(const std::string& text) { std::ofstream(Home() + "Mivo.tsk") << text; }
  std::string TaskKey(const std::string& task, const std::string& key) {
    return ini::ProfileFile::Load(Home() + "Mivo.tsk").ReadString(task, key, "<missing>");
  }
  std::vector<json> Events() {
    std::vector<json> events;
    std::ifstream in(Home() + "EventLog.jsonl");
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
    return events;
  }
  std::vector<int> JobEvents() {
    std::vector<int> ids;
    for (const json& e : Events()) {
      if (e.value("category", 0) == 3) ids.push_back(e.value("event", 0));
    }
    return ids;
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  template <typename F>
  bool WaitFor(F condition, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (condition()) return true;
      Sleep(100);
    }
    return condition();
  }
  // `options`: more of the service's options, after --console off.
  void StartService(const std::string& options = "") {
    std::string command = "setsid " + Mivo() + " --console off " + options + " >" + Home() +
                          "service.out 2>&1 </dev/null &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    serviceStarted_ = true;
    // Running, not only answering: the control channel answers while the start (which loads the
    // schedule) is still pending.
    ASSERT_TRUE(WaitFor([&] {
      Result status = Shell(Mivo() + " ctl status --json");
      if (status.code != 0) return false;
      json parsed = json::parse(status.output, nullptr, false);
      return !parsed.is_discarded() && parsed.value("state", "") == "running";
    }, 30));
  }
  json Status() { return json::parse(Shell(Mivo() + " ctl status --json").output); }
  json Prompts() { return json::parse(Shell(Mivo() + " ctl prompts").output)["prompts"]; }
  int RecordState(const std::string& task) {
    const json status = Status();
    for (const json& t : status["detail"]["tasks"]) {
      if (t["TaskName"] == task) return t["State"];
    }
    return -1;
  }
  // Restores `archive` with zar and compares every source file with its copy.
  void ExpectRestoresSources(const std::string& archive) {
    Result tested = Shell(std::string(ZAR_PATH) + " test " + archive);
    EXPECT_EQ(tested.code, 0) << tested.output;
    const fs::path out = home_ / "restored";
    fs::remove_all(out);
    Result extracted =
        Shell(std::string(ZAR_PATH) + " extract --full-path -C " + out.string() + " " + archive);
    ASSERT_EQ(extracted.code, 0) << extracted.output;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "src")) {
      if (!entry.is_regular_file()) continue;
      ++files;
      fs::path copy = out / entry.path().relative_path();
      EXPECT_EQ(ReadFileBytes(copy), ReadFileBytes(entry.path())) << copy;
    }
    EXPECT_EQ(files, 4);
  }

  fs::path home_;
  bool serviceStarted_ = false;
};

// MivoSvr run backs a task up in the foreground: exit 0, an archive zar accepts and restores
// byte for byte, the completion entry and the recent list; a missing destination exits 2 with the
// error entry and leaves nothing; a next-disk prompt without a terminal is cancelled (exit 1).
TEST_F(MivoSvrJobTest, RunCommandExitCodesAndArchives) {
  WriteTasks("[Daily]\nPathCount=1\nPath0=" + Home() + "src/tree\nFileH=Daily\nFileD=1\nFileT=0\n"
             "LocalPath=" + Home() + "dest\n"
             "[Lost]\nPathCount=1\nPath0=" + Home() + "src\nLocalPath=" + Home() + "nowhere\n"
             "[Vol]\nPathCount=1\nPath0=" + Home() + "src\nFileH=V\nFileD=0\nFileT=0\nCompressRate=0\n"
             "Volume=1\nVolSize=40\nVolPause=1\nLocalPath=" + Home() + "dest\n");
  Result run = Shell(Mivo() + " run Daily");
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectRestoresSources(Home() + "dest/Daily1.zar");
  EXPECT_EQ(TaskKey("Daily", "Sequence"), "1");
  EXPECT_EQ(TaskKey("Daily", "Recent10"), Home() + "dest/Daily1.zar");

  Result lost = Shell(Mivo() + " run Lost");
  EXPECT_EQ(lost.code, 2) << lost.output;
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));

  Result cancelled = Shell(Mivo() + " run Vol");
  EXPECT_EQ(cancelled.code, 3) << cancelled.output;
  EXPECT_NE(cancelled.output.find("Please insert disk [2]"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(home_ / "dest") == fs::directory_iterator(), false);
  EXPECT_FALSE(fs::exists(home_ / "dest/V.zar"));
  EXPECT_FALSE(fs::exists(home_ / "dest/V.002"));
  EXPECT_EQ(TaskKey("Vol", "Recent10"), "<missing>");

  EXPECT_EQ(JobEvents(), (std::vector<int>{1006, 1008, 1007}));
  EXPECT_EQ(Shell(Mivo() + " run NoSuchTask").code, 2);

  // Complete with warnings: a link below the source folder is left out and named; exit 1.
  MakeSource("warn/a.txt", "a");
  fs::create_symlink("/etc/hostname", home_ / "src/warn/steal");
  WriteTasks("[Warn]\nPathCount=1\nPath0=" + Home() + "src/warn\nFileH=W\nFileD=0\nFileT=0\nLocalPath=" +
             Home() + "dest\n");
  Result warned = Shell(Mivo() + " run Warn");
  EXPECT_EQ(warned.code, 1) << warned.output;
  EXPECT_NE(warned.output.find(Home() + "src/warn/steal: a symbolic link"), std::string::npos) << warned.output;
  EXPECT_NE(warned.output.find("1 file or folder was left out"), std::string::npos) << warned.output;
  EXPECT_TRUE(fs::exists(home_ / "dest/W.zar"));
}

// The README's demo task backs up its sample folder into an archive zar accepts. A site's own list
// password (OMBREL_LIST_PASSWORD) is used by MivoSvr as by zar: the archive reads with it and not
// without it, and a value not of the list password's form stops MivoSvr before it does anything.
TEST_F(MivoSvrJobTest, TheDemoTaskAndASiteListPassword) {
  const fs::path demo = fs::path(OMBREL_SOURCE_DIR) / "demo";
  fs::copy_file(demo / "Mivo.tsk", home_ / "Mivo.tsk");
  fs::copy(demo / "sample", home_ / "sample", fs::copy_options::recursive);
  fs::create_directories(home_ / "archives");
  Result demoRun = Shell(Mivo() + " run Demo");
  ASSERT_EQ(demoRun.code, 0) << demoRun.output;
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(home_ / "archives")) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0].extension(), ".zar");
  Result tested = Shell(std::string(ZAR_PATH) + " test " + archives[0].string());
  EXPECT_EQ(tested.code, 0) << tested.output;

  WriteTasks("[Site]\nPathCount=1\nPath0=" + Home() + "src/tree\nFileH=Site\nFileD=0\nFileT=0\n"
             "LocalPath=" + Home() + "dest\n");
  const std::string site = "env OMBREL_LIST_PASSWORD=00112233445566778899AABBCCDDEEFF ";
  Result run = Shell(site + Mivo() + " run Site");
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string archive = Home() + "dest/Site.zar";
  Result withSiteKey = Shell(site + ZAR_PATH + " test " + archive);
  EXPECT_EQ(withSiteKey.code, 0) << withSiteKey.output;
  Result withDefaultKey = Shell(std::string(ZAR_PATH) + " test " + archive);
  EXPECT_NE(withDefaultKey.code, 0);
  EXPECT_NE(withDefaultKey.output.find("list password"), std::string::npos) << withDefaultKey.output;

  fs::remove(archive);
  Result badKey = Shell("env OMBREL_LIST_PASSWORD=secret " + Mivo() + " run Site");
  EXPECT_EQ(badKey.code, 2);
  EXPECT_NE(badKey.output.find("OMBREL_LIST_PASSWORD"), std::string::npos) << badKey.output;
  EXPECT_FALSE(fs::exists(archive));
}

// The running service: a task started with the service waits at its next-disk prompt, answered
// through ctl; meanwhile two tasks fall due in the same second and run side by side, a reload
// makes the waiting task's new record idle, ctl run refuses the running task and starts another,
// and a pause during the run leaves the paused state at its end.
TEST_F(MivoSvrJobTest, ServiceRunsDueStartUpAndRequestedJobs) {
  const auto due = std::chrono::system_clock::now() + std::chrono::seconds(6);
  const std::time_t dueTime = std::chrono::system_clock::to_time_t(due);
  std::tm local{};
  localtime_r(&dueTime, &local);
  char backTime[16];
  std::snprintf(backTime, sizeof backTime, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  const std::string common = "PathCount=1\nPath0=" + Home() + "src\nFileD=0\nFileT=0\nLocalPath=" + Home() + "dest\n";
  WriteTasks("[One]\nAutoBack=1\nBackTime=" + std::string(backTime) + "\nFileH=one\n" + common +
             "[Two]\nAutoBack=1\nBackTime=" + std::string(backTime) + "\nFileH=two\n" + common +
             "[Hold]\nStartBack=1\nFileH=hold\nCompressRate=0\nVolume=1\nVolSize=40\nVolPause=1\n" + common +
             "[Later]\nFileH=later\n" + common);
  StartService();

  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 1; }, 10));
  EXPECT_EQ(RecordState("Hold"), 1);
  Result again = Shell(Mivo() + " ctl run Hold");
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.output.find("running already"), std::string::npos);
  Result later = Shell(Mivo() + " ctl run Later");
  EXPECT_EQ(later.code, 0) << later.output;

  ASSERT_TRUE(WaitFor([&] { return fs::exists(Home() + "dest/one.zar") && fs::exists(Home() + "dest/two.zar"); }, 15));
  ASSERT_TRUE(WaitFor([&] { return JobEvents().size() == 3; }, 10));

  ASSERT_EQ(Shell(Mivo() + " ctl reload").code, 0);
  EXPECT_EQ(RecordState("Hold"), 0);
  // The reloaded record says idle, yet the job still holds its task: no second job, from the
  // service or from another process.
  Result afterReload = Shell(Mivo() + " ctl run Hold");
  EXPECT_EQ(afterReload.code, 1) << afterReload.output;
  EXPECT_NE(afterReload.output.find("running already"), std::string::npos) << afterReload.output;
  Result beside = Shell(Mivo() + " run Hold");
  EXPECT_EQ(beside.code, 2) << beside.output;
  EXPECT_NE(beside.output.find("running already"), std::string::npos) << beside.output;
  ASSERT_EQ(Shell(Mivo() + " ctl pause").code, 0);
  // OK at every prompt until the job is done.
  ASSERT_TRUE(WaitFor([&] {
    for (const json& p : Prompts()) Shell(Mivo() + " ctl answer " + p["id"].get<std::string>() + " ok");
    return JobEvents().size() == 4;
  }, 20));
  EXPECT_EQ(JobEvents(), (std::vector<int>{1006, 1006, 1006, 1006}));
  EXPECT_EQ(RecordState("Hold"), 0);
  json console = Status()["detail"]["console"];
  EXPECT_EQ(console["trayIcon"], "Pause");
  EXPECT_EQ(console["progress"], 0);
  ExpectRestoresSources(Home() + "dest/hold.zar");
  ExpectRestoresSources(Home() + "dest/one.zar");
  EXPECT_EQ(TaskKey("Two", "Recent10"), Home() + "dest/two.zar");
}

// SIGTERM, and SIGHUP as a closed terminal or ssh session sends it, stop MivoSvr run as a cancel:
// exit code 3, the cancel entry, the previous archive of the same name as it was, and neither the
// run's temporary archive nor its temporary folder left.
TEST_F(MivoSvrJobTest, RunStoppedBySignalEndsAsCancelled) {
  std::string noise(48 << 20, '\0');
  std::mt19937_64 random(1);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(noise.data() + i, &word, 8);
  }
  MakeSource("big/noise.bin", noise);
  WriteTasks("[Big]\nPathCount=1\nPath0=" + Home() + "src/big\nFileH=Big\nFileD=0\nFileT=0\n"
             "CompressRate=3\nLocalPath=" + Home() + "dest\n");
  std::ofstream(Home() + "dest/Big.zar") << "previous";
  fs::create_directories(home_ / "tmp");
  for (const std::string signal : {"TERM", "HUP"}) {
    // Once the run's temporary archive is there, the run gets the signal.
    const std::string script =
        "TMPDIR=" + Home() + "tmp " + Mivo() + " run Big & pid=$!; for i in $(seq 600); do "
        "ls " + Home() + "dest/.Big.zar.*.part >/dev/null 2>&1 && break; sleep 0.05; done; "
        "kill -" + signal + " $pid; wait $pid; echo exit=$?";
    Result run = Shell("sh -c '" + script + "'");
    EXPECT_NE(run.output.find("exit=3"), std::string::npos) << signal << ": " << run.output;
    EXPECT_NE(run.output.find("cancelled"), std::string::npos) << run.output;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home_ / "dest")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Big.zar"}) << signal;
    EXPECT_EQ(ReadFileBytes(Home() + "dest/Big.zar"), "previous");
    EXPECT_TRUE(fs::is_empty(home_ / "tmp")) << signal;
  }
  EXPECT_EQ(JobEvents(), (std::vector<int>{1007, 1007}));
}

// Stopping the service while its job waits at a volume prompt cancels the job: the cancel entry,
// no archive file, and the service ends.
TEST_F(MivoSvrJobTest, ServiceStopCancelsItsJobs) {
  WriteTasks("[Hold]\nStartBack=1\nPathCount=1\nPath0=" + Home() + "src\nFileH=hold\nFileD=0\n"
             "FileT=0\nCompressRate=0\nVolume=1\nVolSize=40\nVolPause=1\nLocalPath=" + Home() +
             "dest\n");
  StartService();
  ASSERT_TRUE(WaitFor([&] { return Prompts().size() == 1; }, 10));
  Shell(Mivo() + " ctl stop");
  ASSERT_TRUE(WaitFor([&] { return Shell(Mivo() + " ctl status").code != 0; }, 20));
  serviceStarted_ = false;
  EXPECT_EQ(JobEvents(), std::vector<int>{1007});
  EXPECT_TRUE(fs::is_empty(home_ / "dest"));
}

// Task names compare without regard to case for every command, and the file's spelling is used.
// A task removed from the file while it is still in the loaded schedule never runs with every
// default: `ctl run` and the due tick both refuse it with a clear message and write nothing.
TEST_F(MivoSvrJobTest, TaskNamesInAnyCaseAndRemovedTasks) {
  const std::string common = "PathCount=1\nPath0=" + Home() + "src\nFileD=0\nFileT=0\nLocalPath=" + Home() + "dest\n";
  WriteTasks("[T0]\nFileH=t0\n" + common);
  Result run = Shell(Mivo() + " run t0");
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_TRUE(fs::exists(Home() + "dest/t0.zar"));
  EXPECT_EQ(TaskKey("T0", "Recent10"), Home() + "dest/t0.zar");
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").SectionNames(), (std::vector<std::string>{"T0"}));

  const auto due = std::chrono::system_clock::now() + std::chrono::seconds(5);
  const std::time_t dueTime = std::chrono::system_clock::to_time_t(due);
  std::tm local{};
  localtime_r(&dueTime, &local);
  char backTime[16];
  std::snprintf(backTime, sizeof backTime, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  WriteTasks("[Gone]\nAutoBack=1\nBackTime=" + std::string(backTime) + "\nFileH=gone\n[Keep]\nFileH=keep\n" + common);
  StartService();
  WriteTasks("[Keep]\nFileH=keep\n" + common);

  Result gone = Shell(Mivo() + " ctl run gone");
  EXPECT_NE(gone.code, 0);
  EXPECT_NE(gone.output.find("there is no section [Gone]"), std::string::npos) << gone.output;
  Result keep = Shell(Mivo() + " ctl run KEEP");
  EXPECT_EQ(keep.code, 0) << keep.output;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Home() + "dest/keep.zar"); }, 15));

  // The due second passes: an error entry names the task, nothing is written.
  ASSERT_TRUE(WaitFor([&] {
    for (const json& e : Events()) {
      if (e.value("text", "").find("Backup <Gone> not started") != std::string::npos) return true;
    }
    return false;
  }, 15));
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_NE(entry.path().extension(), ".zar") << entry.path();
  }
  EXPECT_FALSE(fs::exists(Home() + "dest/gone.zar"));
  EXPECT_EQ(ini::ProfileFile::Load(Home() + "Mivo.tsk").SectionNames(), (std::vector<std::string>{"Keep"}));
}

// A task renamed (by hand, then reloaded) is the same task: its history, its run state and
// metrics, its archive ledger (Keep counts the runs from before the rename) and the archive marks
// of its files (the next incremental run takes only what changed) stay with it. A copy made by the
// task page is a task of its own and shares none of it.
TEST_F(MivoSvrJobTest, ARenamedTaskKeepsItsHistoryStateLedgerAndMarksAndACopySharesNone) {
  const std::string common = "PathCount=1\nPath0=" + Home() + "src\nFileD=1\nFileT=0\nLocalPath=" + Home() + "dest\n";
  WriteTasks("[Docs]\nFileH=docs\nKeep=2\n" + common + "[Inc]\nFileH=inc\nBackMode=1\nResArchive=1\n" + common);
  const std::string textfile = Home() + "ombrel.prom";
  StartService("--metrics-textfile " + textfile);
  if (HasFatalFailure()) return;
  auto runAndWait = [&](const std::string& task, const std::string& archive) {
    Result run = Shell(Mivo() + " ctl run \"" + task + "\"");
    ASSERT_EQ(run.code, 0) << run.output;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Home() + "dest/" + archive) && RecordState(task) == 0; }, 20)) << archive;
  };
  runAndWait("Docs", "docs1.zar");
  runAndWait("Docs", "docs2.zar");
  runAndWait("Inc", "inc1.zar");
  const std::string docsId = TaskKey("Docs", "TaskId");
  ASSERT_EQ(docsId.size(), 32u) << "the service gave the task its id";

  // Renamed by hand, under the file's lock as docs/task-file.md says; copied as the page does.
  std::string text = ReadFileBytes(Home() + "Mivo.tsk");
  text.replace(text.find("[Docs]"), 6, "[Papers]");
  text.replace(text.find("[Inc]"), 5, "[Delta]");
  WriteTasks(text);
  ASSERT_TRUE(CopyTask(Home() + "Mivo.tsk", "Papers", "Papers copy").ok());
  ASSERT_EQ(Shell(Mivo() + " ctl reload").code, 0);
  EXPECT_EQ(TaskKey("Papers", "TaskId"), docsId);
  EXPECT_NE(TaskKey("Papers copy", "TaskId"), docsId);
  runAndWait("Papers", "docs3.zar");
  // (A full run clears the marks too: the change comes after it.)
  std::ofstream(home_ / "src/tree/a.txt", std::ios::binary) << "alpha, changed";
  runAndWait("Delta", "inc2.zar");
  // Keep=2 saw the two runs from before the rename: the oldest archive went.
  EXPECT_FALSE(fs::exists(Home() + "dest/docs1.zar"));
  EXPECT_TRUE(fs::exists(Home() + "dest/docs2.zar"));
  // One ledger for the task under both names, naming its id.
  std::vector<std::string> ledgers;
  for (const auto& entry : fs::directory_iterator(home_ / "Locks")) {
    if (entry.path().extension() == ".archives") ledgers.push_back(ReadFileBytes(entry.path()));
  }
  ASSERT_EQ(ledgers.size(), 1u);
  EXPECT_NE(ledgers[0].find("id=" + docsId + "\n"), std::string::npos) << ledgers[0];
  EXPECT_NE(ledgers[0].find("docs3.zar"), std::string::npos) << ledgers[0];
  EXPECT_EQ(ledgers[0].find("docs1.zar"), std::string::npos) << ledgers[0];
  // The incremental run took only the changed file: no full backup again under the new name.
  Result listed = Shell(std::string(ZAR_PATH) + " list --json " + Home() + "dest/inc2.zar");
  ASSERT_EQ(listed.code, 0) << listed.output;
  EXPECT_NE(listed.output.find("a.txt"), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("b.bin"), std::string::npos) << listed.output;

  // The state, the metrics and the history count the runs under both names.
  const json runs = Status()["detail"]["runs"];
  ASSERT_TRUE(runs.contains("Papers")) << runs.dump();
  EXPECT_EQ(runs["Papers"].value("runsComplete", 0), 3) << runs.dump();
  EXPECT_FALSE(runs.contains("Docs")) << runs.dump();
  EXPECT_EQ(runs["Papers copy"].value("runsComplete", 0), 0) << runs.dump();
  EXPECT_EQ(runs["Delta"].value("runsComplete", 0), 2) << runs.dump();
  ASSERT_TRUE(WaitFor([&] {
    return ReadFileBytes(textfile).find("ombrel_task_runs_total{task=\"Papers\",outcome=\"complete\"} 3\n") !=
           std::string::npos;
  }, 75)) << ReadFileBytes(textfile);
  const ini::ProfileFile tasks = ini::ProfileFile::Load(Home() + "Mivo.tsk");
  const std::vector<RunRecord> history = ReadRunHistory(Home(), *FindTaskIdentity(tasks, "Papers"), 100);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].task, "Papers");
  EXPECT_EQ(history[2].task, "Docs");
  EXPECT_TRUE(ReadRunHistory(Home(), *FindTaskIdentity(tasks, "Papers copy"), 100).empty());
  EXPECT_EQ(TaskKey("Papers", "Recent10"), Home() + "dest/docs3.zar");
  EXPECT_EQ(TaskKey("Papers copy", "Recent10"), "<missing>");
}

}  // namespace
}  // namespace ombrel
