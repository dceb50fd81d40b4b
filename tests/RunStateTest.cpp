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
#include "job/pBack.h"
#include "lang/pLang.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeEventLog.h"
#include "ini/Profile.h"
#include "service/RunState.h"
#include "service/ServiceScheduler.h"
#include "tasks/TaskIdentity.h"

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

  // The facts of a task as the state file holds them.
  TaskRunState Saved(const std::string& task) const {
    RunState state(StatePath());
    EXPECT_EQ(state.Load(), "");
    return state.Task(task).value_or(TaskRunState{});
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
#ifndef _WIN32  // Windows keeps it private by its access list (WindowsPlatformTest), not by mode bits
  EXPECT_EQ(std::filesystem::status(StatePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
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


// A forward step is made up by one run that records the latest due time it covered: a clock set
// back over a due time it covered runs nothing twice.
TEST_F(RunStateTest, ForwardStepRecordsTheLatestDueTimeCovered) {
  WriteTasks("[Often]\nAutoBack=1\nBackTime=10:00:00\nRepeat=1\nInterval=15\n");
  clock_.Set(At(2026, 3, 2, 9, 59, 59));
  ServiceScheduler scheduler(clock_, log_, nullptr);
  auto owned = std::make_unique<RecordingJobs>();
  RecordingJobs& jobs = *owned;
  scheduler.SetJobFactory(std::move(owned));
  scheduler.Attach(folders_, console_);
  scheduler.LoadSchedule();
  scheduler.StartUpPass();
  auto tick = [&](const DateTime& at) {
    clock_.Set(at);
    scheduler.Tick();
  };
  tick(At(2026, 3, 2, 10, 0, 0));
  tick(At(2026, 3, 2, 10, 30, 10));  // stepped forward over 10:15 and 10:30: one run
  tick(At(2026, 3, 2, 10, 29, 45));  // set back 25 s, across 10:30:00 again
  for (int i = 0; i < 40; ++i) {
    clock_.Advance(1);
    scheduler.Tick();
  }
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"Often 2026-03-02 10:00:00", "Often 2026-03-02 10:30:10"}));
  const TaskRunState t = *scheduler.State().Task("Often");
  EXPECT_EQ(t.lastDue, platform::SecondsSinceEpoch(At(2026, 3, 2, 10, 30)));
  EXPECT_EQ(t.caughtUp, 2u);
  EXPECT_EQ(t.lastCaughtUpDue, platform::SecondsSinceEpoch(At(2026, 3, 2, 10, 30)));
  ASSERT_EQ(EntriesWith(kEventRunCaughtUp).size(), 1u);
  EXPECT_NE(EntriesWith(kEventRunCaughtUp)[0].find("due at 2026-03-02 10:30:00 (2 due times since 2026-03-02 10:15:00)"),
            std::string::npos)
      << EntriesWith(kEventRunCaughtUp)[0];
}

// A running service that does not see the time for days (a machine asleep): a task with CatchUp
// runs once for every due time it missed, however long ago; the others make up the day before and
// count the older due times as missed, with a warning.
TEST_F(RunStateTest, SleepOfMoreThanADayLosesNoRunWithCatchUp) {
  WriteTasks("[Weekly]\nAutoBack=1\nBackDate=2\nWDay=0100000\nBackTime=08:00:00\nCatchUp=1\n"
             "[WeeklyNoCatch]\nAutoBack=1\nBackDate=2\nWDay=0100000\nBackTime=08:00:00\n"
             "[Daily]\nAutoBack=1\nBackTime=08:00:00\n");
  // 2026-03-02 is a Monday; asleep from Sunday 03-01 20:00 to Wednesday 03-04 09:00.
  clock_.Set(At(2026, 3, 1, 20, 0, 0));
  ServiceScheduler scheduler(clock_, log_, nullptr);
  auto owned = std::make_unique<RecordingJobs>();
  RecordingJobs& jobs = *owned;
  scheduler.SetJobFactory(std::move(owned));
  scheduler.Attach(folders_, console_);
  scheduler.LoadSchedule();
  scheduler.StartUpPass();
  scheduler.Tick();
  clock_.Set(At(2026, 3, 4, 9, 0, 0));
  scheduler.Tick();
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"Weekly 2026-03-04 09:00:00", "Daily 2026-03-04 09:00:00"}));
  struct Expect {
    const char* task;
    std::uint64_t caughtUp, missed;
    DateTime lastDue;
  } expects[] = {
      {"Weekly", 1, 0, At(2026, 3, 2, 8)},
      {"WeeklyNoCatch", 0, 1, At(2026, 3, 2, 8)},
      {"Daily", 1, 2, At(2026, 3, 4, 8)},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.task);
    const TaskRunState t = *scheduler.State().Task(e.task);
    EXPECT_EQ(t.caughtUp, e.caughtUp);
    EXPECT_EQ(t.missed, e.missed);
    EXPECT_EQ(t.lastDue, platform::SecondsSinceEpoch(e.lastDue));
  }
  EXPECT_EQ(scheduler.State().Task("Daily")->lastMissed, platform::SecondsSinceEpoch(At(2026, 3, 3, 8)));
  const std::vector<std::string> missed = EntriesWith(kEventRunMissed);
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_NE(missed[0].find("<WeeklyNoCatch> was due at 2026-03-02 08:00:00"), std::string::npos) << missed[0];
  EXPECT_NE(missed[1].find("<Daily> was due at 2026-03-03 08:00:00 (2 due times since 2026-03-02 08:00:00)"),
            std::string::npos)
      << missed[1];
}

// While the service was stopped: counts count due times and name the latest; a task added
// meanwhile misses nothing from before it existed; a scheduled run cut short by the stop is made up
// with CatchUp and counted as missed without.
TEST_F(RunStateTest, MissedDueTimesAreCountedAndCutShortRunsMadeUp) {
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\n[NoCatch]\nAutoBack=1\nBackTime=08:00:00\n");
  RunService(At(2026, 3, 1, 7, 0, 0), 1);
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\nCatchUp=1\n[NoCatch]\nAutoBack=1\nBackTime=08:00:00\n"
             "[New]\nAutoBack=1\nBackTime=08:00:00\n");
  // Stopped over three 08:00 due times (03-01, 03-02, 03-03).
  EXPECT_EQ(RunService(At(2026, 3, 3, 9, 0, 0), 1), (std::vector<std::string>{"Catch 2026-03-03 09:00:00"}));
  const TaskRunState n = Saved("NoCatch");
  EXPECT_EQ(n.missed, 3u);
  EXPECT_EQ(n.lastMissed, platform::SecondsSinceEpoch(At(2026, 3, 3, 8)));
  const TaskRunState c = Saved("Catch");
  EXPECT_EQ(c.caughtUp, 3u);
  EXPECT_EQ(c.lastCaughtUpDue, platform::SecondsSinceEpoch(At(2026, 3, 3, 8)));
  const TaskRunState fresh = Saved("New");
  EXPECT_EQ(fresh.missed + fresh.caughtUp, 0u);
  ASSERT_EQ(EntriesWith(kEventRunMissed).size(), 1u);
  EXPECT_NE(EntriesWith(kEventRunMissed)[0].find("<NoCatch> was due at 2026-03-03 08:00:00 (3 due times since 2026-03-01 08:00:00)"),
            std::string::npos)
      << EntriesWith(kEventRunMissed)[0];

  // The 03-04 runs are cut short by a stop at 08:00:05; the next start makes up Catch's and counts
  // NoCatch's (and New's) as missed.
  EXPECT_EQ(RunService(At(2026, 3, 4, 7, 59, 55), 10, /*cutShort=*/true).size(), 3u);
  EXPECT_EQ(RunService(At(2026, 3, 4, 8, 30, 0), 1), (std::vector<std::string>{"Catch 2026-03-04 08:30:00"}));
  EXPECT_EQ(Saved("Catch").caughtUp, 4u);
  EXPECT_EQ(Saved("NoCatch").missed, 4u);
  EXPECT_EQ(Saved("New").missed, 1u);
  const std::vector<std::string> caught = EntriesWith(kEventRunCaughtUp);
  EXPECT_NE(caught.back().find("<Catch> was due at 2026-03-04 08:00:00 and its run was cut short when the service stopped: it runs now"),
            std::string::npos)
      << caught.back();
  // Made up once: the run of the make-up ended, the next start has nothing to do.
  EXPECT_TRUE(RunService(At(2026, 3, 4, 8, 31, 0), 1).empty());
}

// The watchdog and the state's save go on while the tick is off (paused), once a minute.
TEST_F(RunStateTest, WatchRunsWhilePaused) {
  WriteTasks("[A]\nAutoBack=1\nBackTime=08:00:00\n");
  clock_.Set(At(2026, 3, 2, 9));
  ServiceScheduler scheduler(clock_, log_, nullptr);
  scheduler.SetJobFactory(std::make_unique<RecordingJobs>());
  std::vector<platform::UnixTime> watched;
  scheduler.OnWatch = [&](platform::UnixTime now, const std::vector<TTaskRec>&) { watched.push_back(now); };
  scheduler.Attach(folders_, console_);
  scheduler.LoadSchedule();
  scheduler.StartUpPass();
  scheduler.TickStopped();  // paused: no tick from now on
  for (int i = 0; i < 2 * 3600; ++i) {
    clock_.Advance(1);
    scheduler.Watch();
  }
  EXPECT_EQ(watched.size(), 121u);  // the start's, and one a minute
  EXPECT_EQ(watched.back(), platform::SecondsSinceEpoch(At(2026, 3, 2, 11)));
}

// A run of `MivoSvr run` is recorded in the state file under its lock; a running service takes
// it in once at its next save, and one that starts later finds it in the file.
TEST_F(RunStateTest, RunsOutsideTheServiceReachItsState) {
  RunState service(StatePath());
  ASSERT_EQ(service.Load(), "");
  service.RecordRun({.taskName = "Home", .outcome = 0, .start = 100, .end = 110});
  ASSERT_TRUE(service.Save().ok());
  ASSERT_TRUE(RunState::RecordRunInFile(StatePath(), {.taskName = "home", .outcome = 0, .start = 200, .end = 260,
                                                      .seconds = 60, .archiveBytes = 99})
                  .ok());
  ASSERT_TRUE(RunState::RecordRunInFile(StatePath(), {.taskName = "Other", .outcome = 2, .start = 300, .end = 301}).ok());
  EXPECT_EQ(service.Task("Home")->runs[0], 1u);
  ASSERT_TRUE(service.Save().ok());
  ASSERT_TRUE(service.Save().ok());  // taken in once
  EXPECT_EQ(service.Task("Home")->runs[0], 2u);
  EXPECT_EQ(service.Task("Home")->lastComplete, 260);
  EXPECT_EQ(service.Task("Home")->lastArchiveBytes, 99);
  EXPECT_EQ(service.Task("Other")->runs[2], 1u);
  // A service that starts after the runs finds them in the file, and takes in nothing twice.
  ASSERT_TRUE(RunState::RecordRunInFile(StatePath(), {.taskName = "Home", .outcome = 1, .start = 400, .end = 401}).ok());
  RunState later(StatePath());
  ASSERT_EQ(later.Load(), "");
  ASSERT_TRUE(later.Save().ok());
  EXPECT_EQ(later.Task("Home")->runs, (std::array<std::uint64_t, 3>{2, 1, 0}));
}

// The facts follow a task's id: a task renamed (two tasks even swapping names) keeps its own; facts
// kept under a name before the task had an id, or under an id no task holds any more (a file
// written anew without its keys), become those of the task of that name; and a task whose key was
// lost gets back the id the state knew for its name at the next load.
TEST_F(RunStateTest, FactsFollowTheTaskIdAcrossRenames) {
  RunState state;
  state.RecordRun({.taskName = "A", .taskId = "aaaaaaaa1", .outcome = 0, .start = 1, .end = 2});
  state.RecordRun({.taskName = "B", .taskId = "bbbbbbbb1", .outcome = 2, .start = 1, .end = 2});
  state.RecordRun({.taskName = "Old", .outcome = 1, .start = 1, .end = 2});
  state.Know(std::vector<TaskIdentity>{{"B", "aaaaaaaa1"}, {"a", "bbbbbbbb1"}, {"Old", "cccccccc1"}}, 10);
  EXPECT_EQ(state.Task("B")->runs, (std::array<std::uint64_t, 3>{1, 0, 0}));
  EXPECT_EQ(state.Task("B")->taskName, "B");
  EXPECT_EQ(state.Task("A")->runs, (std::array<std::uint64_t, 3>{0, 0, 1}));
  EXPECT_EQ(state.Task("A")->taskName, "a");
  EXPECT_EQ(state.Task("Old")->taskId, "cccccccc1");
  EXPECT_EQ(state.Task("Old")->runs[1], 1u);
  // A run reported under the name the job started with lands on the task whatever it is called.
  state.RecordRun({.taskName = "A", .taskId = "aaaaaaaa1", .outcome = 0, .start = 3, .end = 4});
  EXPECT_EQ(state.Task("B")->runs[0], 2u);
  EXPECT_EQ(state.Task("A")->runs[0], 0u);
  // A new id under a known name (the key was lost) takes the facts over.
  state.Know(std::vector<TaskIdentity>{{"B", "dddddddd1"}}, 20);
  EXPECT_EQ(state.Task("B")->runs[0], 2u);
  EXPECT_EQ(state.Task("B")->taskId, "dddddddd1");

  // Through the scheduler: a file written anew without TaskId keys gets the same ids back.
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\n");
  RunService(At(2026, 3, 1, 7, 0, 0), 1);
  const std::string id = ini::ProfileFile::Load((folder_ / "Mivo.tsk").string()).ReadString("Catch", "TaskId", "");
  ASSERT_TRUE(IsTaskId(id));
  WriteTasks("[Catch]\nAutoBack=1\nBackTime=08:00:00\n");
  RunService(At(2026, 3, 1, 7, 0, 5), 1);
  EXPECT_EQ(ini::ProfileFile::Load((folder_ / "Mivo.tsk").string()).ReadString("Catch", "TaskId", ""), id);
  EXPECT_EQ(Saved("Catch").taskId, id);
}

// The scheduler's side of runs: a run that cannot start goes to OnStartFailed, a due time of a
// task whose job still runs writes the warning entry, and the facts shown are those of the task
// file's tasks (a task removed at a reload is shown no more).
TEST_F(RunStateTest, StartFailuresBusyDueTimesAndRemovedTasks) {
  class FailingJobs final : public JobFactory {
   public:
    void CreateJob(const std::string& taskName, const DateTime&) override {
      if (taskName == "Bad") throw TaskError("Task \"Bad\": key FTPPwrd: not a stored password");
    }
  };
  WriteTasks("[Bad]\nAutoBack=1\nBackTime=08:00:00\n[Busy]\nAutoBack=1\nBackTime=08:00:00\n");
  clock_.Set(At(2026, 3, 2, 7, 59, 58));
  ServiceScheduler scheduler(clock_, log_, nullptr);
  scheduler.SetJobFactory(std::make_unique<FailingJobs>());
  std::vector<std::string> failed;
  scheduler.OnStartFailed = [&](const std::string& task, const std::string& error) { failed.push_back(task + ": " + error); };
  scheduler.Attach(folders_, console_);
  scheduler.LoadSchedule();
  scheduler.StartUpPass();
  scheduler.List().UpdateScheduleRecord("Busy", kStateUpload);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1);
    scheduler.Tick();
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"Bad: Task \"Bad\": key FTPPwrd: not a stored password"}));
  ASSERT_EQ(EntriesWith(kEventBackupRunning).size(), 1u);
  EXPECT_NE(EntriesWith(kEventBackupRunning)[0].find("Busy"), std::string::npos);

  scheduler.State().RecordRun({.taskName = "Busy", .outcome = 0, .start = 1, .end = 2});
  EXPECT_TRUE(nlohmann::json::parse(scheduler.RunsJson()).contains("Busy"));
  WriteTasks("[Bad]\nAutoBack=1\nBackTime=08:00:00\n[Left out]\nBackTime=99:00\n");
  EXPECT_THROW(scheduler.LoadSchedule(), TaskError);  // a reload that finds a bad task keeps the schedule
  WriteTasks("[Bad]\nAutoBack=1\nBackTime=08:00:00\n");
  scheduler.LoadSchedule();
  const auto runs = nlohmann::json::parse(scheduler.RunsJson());
  EXPECT_FALSE(runs.contains("Busy"));
  EXPECT_TRUE(runs.contains("Bad"));
}

}  // namespace
}  // namespace ombrel
