// Given the service's scheduler with a fake clock and a real program folder, a due time that
// passed while the service was not running runs once after the start when the task has CatchUp=1
// and is counted as missed otherwise; a clock set back repeats no run; the state file survives a
// restart, and a state file with bad contents is read as empty with a warning, never a crash.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/pMang.h"
#include "lang/pLang.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeEventLog.h"
#include "service/RunState.h"
#include "service/ServiceScheduler.h"

namespace ombrel {
namespace {

using platform::DateTime;

DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return *platform::MakeDateTime(y, mo, d, h, mi, s); }

class RecordingJobs final : public JobFactory {
 public:
  void CreateJob(const std::string& taskName, const DateTime& start) override {
    created.push_back(taskName + " " + platform::FormatDateTime(start));
  }
  std::vector<std::string> created;
};

class RunStateTest : public ::testing::Test {
 protected:
  RunStateTest() {
    folder_ = std::filesystem::temp_directory_path() /
              ("ombrel-runstate-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    folders_.ProgramFolder = folder_.string() + "/";
  }
  ~RunStateTest() override { std::filesystem::remove_all(folder_); }

  void WriteTasks(const std::string& text) { std::ofstream(folder_ / "Mivo.tsk", std::ios::binary) << text; }
  std::string StatePath() const { return (folder_ / kRunStateFileName).string(); }

  // One service run: start at `start`, tick every second for `seconds`, each job it made ends
  // complete (unless `cutShort`: the stop cancels them), stop. The jobs it made.
  std::vector<std::string> RunService(const DateTime& start, int seconds, bool cutShort = false) {
    clock_.Set(start);
    ServiceScheduler scheduler(clock_, log_, nullptr);
    auto jobs = std::make_unique<RecordingJobs>();
    RecordingJobs* made = jobs.get();
    scheduler.SetJobFactory(std::move(jobs));
    scheduler.Attach(folders_, console_);
    scheduler.LoadSchedule();
    scheduler.StartUpPass();
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      scheduler.Tick();
    }
    for (const std::string& job : made->created) {
      const platform::UnixTime now = clock_.Read().instant;
      scheduler.State().RecordRun({.taskName = job.substr(0, job.find(' ')), .outcome = cutShort ? 1 : 0, .start = now,
                                   .end = now, .cutShort = cutShort});
    }
    scheduler.ClearSchedule();
    return made->created;
  }

  std::vector<std::string> EntriesWith(int offset) const {
    std::vector<std::string> texts;
    for (const auto& e : log_.entries()) {
      if (e.eventId == CurrentTexts()->LangSevrIdBase + offset && e.category == 3) texts.push_back(e.text);
    }
    return texts;
  }

  std::filesystem::path folder_;
  ServiceFolders folders_;
  platform::FakeClock clock_;
  platform::FakeEventLog log_;
  ConsoleSlot console_;
};

TEST_F(RunStateTest, DueTimesWhileStoppedRunOnceWithCatchUpAndAreCountedOtherwise) {
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\n"
             "[NoCatch]\nAutoBack=1\nBackTime=08:00:00\n"
             "[Both]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\nStartBack=1\n"
             "[Later]\nAutoBack=1\nBackTime=12:00:00\nCatchUp=1\n");

  // The first start knows of no earlier run: nothing is made up.
  EXPECT_EQ(RunService(At(2026, 3, 2, 7, 0, 0), 5), (std::vector<std::string>{"Both 2026-03-02 07:00:00"}));
  EXPECT_TRUE(EntriesWith(kEventRunCaughtUp).empty());

  // Off from 07:00:05 to 09:30: the 08:00 runs were missed; 12:00 is still ahead.
  std::vector<std::string> jobs = RunService(At(2026, 3, 2, 9, 30, 0), 3);
  EXPECT_EQ(jobs, (std::vector<std::string>{"Both 2026-03-02 09:30:00", "Catch 2026-03-02 09:30:00"}));
  EXPECT_EQ(EntriesWith(kEventRunCaughtUp).size(), 2u);  // Catch, and Both through its StartBack run
  ASSERT_EQ(EntriesWith(kEventRunMissed).size(), 1u);
  EXPECT_NE(EntriesWith(kEventRunMissed)[0].find("<NoCatch> was due at 2026-03-02 08:00:00"), std::string::npos);

  RunState state(StatePath());
  EXPECT_EQ(state.Load(), "");
  const TaskRunState c = *state.Task("catch");
  EXPECT_EQ(c.caughtUp, 1u);
  EXPECT_EQ(c.lastCaughtUpDue, platform::SecondsSinceEpoch(At(2026, 3, 2, 8)));
  EXPECT_EQ(c.lastCaughtUpAt, platform::SecondsSinceEpoch(At(2026, 3, 2, 9, 30)));
  const TaskRunState n = *state.Task("NoCatch");
  EXPECT_EQ(n.missed, 1u);
  EXPECT_EQ(n.lastMissed, platform::SecondsSinceEpoch(At(2026, 3, 2, 8)));
  EXPECT_EQ(state.LastAlive(), platform::SecondsSinceEpoch(At(2026, 3, 2, 9, 30, 3)));

  // A restart right away makes up nothing again; a second day off makes up one run, not two.
  EXPECT_EQ(RunService(At(2026, 3, 2, 9, 31, 0), 1), (std::vector<std::string>{"Both 2026-03-02 09:31:00"}));
  EXPECT_EQ(RunService(At(2026, 3, 4, 13, 0, 0), 1),
            (std::vector<std::string>{"Both 2026-03-04 13:00:00", "Catch 2026-03-04 13:00:00",
                                      "Later 2026-03-04 13:00:00"}));
}

// A clock set back over a due time repeats no run; after it has caught up with the time it had
// reached, the schedule goes on as before.
TEST_F(RunStateTest, ClockSetBackRunsNothingTwice) {
  WriteTasks("[Daily]\nAutoBack=1\nBackTime=08:00:00\n[Often]\nAutoBack=1\nBackTime=07:30:00\nRepeat=1\nInterval=15\n");
  clock_.Set(At(2026, 3, 2, 7, 59, 58));
  ServiceScheduler scheduler(clock_, log_, nullptr);
  auto owned = std::make_unique<RecordingJobs>();
  RecordingJobs& jobs = *owned;
  scheduler.SetJobFactory(std::move(owned));
  scheduler.Attach(folders_, console_);
  scheduler.LoadSchedule();
  scheduler.StartUpPass();
  auto tickFor = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      scheduler.Tick();
    }
  };
  tickFor(10);  // to 08:00:08
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"Daily 2026-03-02 08:00:00", "Often 2026-03-02 08:00:00"}));
  clock_.Set(At(2026, 3, 2, 7, 59, 0));  // set back a minute
  scheduler.Tick();
  tickFor(120);  // through 08:00:00 again, to 08:01:00
  EXPECT_EQ(jobs.created.size(), 2u);
  clock_.Set(At(2026, 3, 2, 8, 14, 58));
  scheduler.Tick();
  tickFor(3);
  EXPECT_EQ(jobs.created.back(), "Often 2026-03-02 08:15:00");
  // Set back by more than a day: the marks are from a clock that was wrong, and are forgotten.
  clock_.Set(At(2026, 2, 20, 7, 59, 59));
  scheduler.Tick();
  tickFor(1);
  ASSERT_EQ(jobs.created.size(), 5u);
  EXPECT_EQ(jobs.created[3], "Daily 2026-02-20 08:00:00");
  EXPECT_EQ(jobs.created[4], "Often 2026-02-20 08:00:00");
}

// A state file with bad contents is read as empty with a message naming the file; the service
// starts, warns, and replaces it with a good one at its next save.
TEST_F(RunStateTest, BadStateFileReadsAsEmpty) {
  struct Case {
    const char* what;
    std::string contents;
    bool complains;
  } cases[] = {
      {"missing", "", false},
      {"not JSON", "{\"version\": 1, \"tasks\": [", true},
      {"binary", std::string("\0\xff\xfe{", 4), true},
      {"an array", "[1, 2]", true},
      {"another version", R"({"version": 99, "lastAlive": 5})", true},
      {"wrong types", R"({"version": 1, "lastAlive": "yesterday", "tasks": []})", true},
      {"a task of the wrong kind", R"({"version": 1, "lastAlive": 5, "tasks": [{"taskName": "A", "missed": "many"}]})", true},
      {"tasks not a list", R"({"version": 1, "lastAlive": 5, "tasks": 7})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(StatePath());
    if (std::string(c.what) != "missing") std::ofstream(StatePath(), std::ios::binary) << c.contents;
    RunState state(StatePath());
    const std::string problem = state.Load();
    EXPECT_EQ(!problem.empty(), c.complains) << problem;
    if (c.complains) {
      EXPECT_NE(problem.find(StatePath()), std::string::npos) << problem;
    }
    EXPECT_EQ(state.LastAlive(), 0);
    EXPECT_TRUE(state.Tasks().empty());
  }

  // The service starts over it and replaces it.
  WriteTasks("[A]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\n");
  std::ofstream(StatePath(), std::ios::binary) << "garbage";
  EXPECT_TRUE(RunService(At(2026, 3, 2, 9), 1).empty());
  bool warned = false;
  for (const auto& e : log_.entries()) {
    warned = warned || (e.type == platform::EventType::kWarning && e.text.find("state file") != std::string::npos);
  }
  EXPECT_TRUE(warned);
  RunState state(StatePath());
  EXPECT_EQ(state.Load(), "");
  EXPECT_EQ(state.LastAlive(), platform::SecondsSinceEpoch(At(2026, 3, 2, 9, 0, 1)));
  EXPECT_EQ(std::filesystem::status(StatePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The facts of ended runs: counts by outcome, the last complete run's size and duration, which
// a cancelled or failed run leaves as they were; they survive a save and a load.
TEST_F(RunStateTest, RecordsRunsByOutcome) {
  RunState state(StatePath());
  state.RecordRun({.taskName = "Home", .outcome = 0, .start = 100, .end = 160, .seconds = 60, .archive = "/b/h1.zar",
                   .archiveBytes = 4096, .archiveFiles = 12});
  state.RecordRun({.taskName = "home", .outcome = 2, .start = 200, .end = 210, .seconds = 10, .error = "disk full"});
  state.RecordRun({.taskName = "Home", .outcome = 1, .start = 300, .end = 301, .seconds = 1});
  ASSERT_TRUE(state.Save().ok());
  RunState again(StatePath());
  ASSERT_EQ(again.Load(), "");
  const TaskRunState t = *again.Task("HOME");
  EXPECT_EQ(t.runs, (std::array<std::uint64_t, 3>{1, 1, 1}));
  EXPECT_EQ(t.lastComplete, 160);
  EXPECT_EQ(t.lastCompleteSeconds, 60);
  EXPECT_EQ(t.lastArchiveBytes, 4096);
  EXPECT_EQ(t.lastArchiveFiles, 12);
  EXPECT_EQ(t.lastOutcome, 1);
  EXPECT_EQ(t.lastError, "");
  EXPECT_EQ(t.lastEnd, 301);
}

}  // namespace
}  // namespace ombrel
