// Runs under ThreadSanitizer
// Given schedule records and clock readings, the due test passes exactly at the seconds a task
// should start; the tick and the start-up pass create jobs in list order through the factory,
// skip running tasks, and release the lock and ScheduleBusy however they end.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/FakeClock.h"
#include "service/Schedule.h"

namespace ombrel {
namespace {

using platform::DateTime;

DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) { return *platform::MakeDateTime(y, mo, d, h, mi, s); }

TTaskRec Rec(std::string name, TimeOfDay time, bool repeat = false, int interval = 1440, int backDate = 0) {
  TTaskRec r;
  r.TaskName = std::move(name);
  r.AutoBack = true;
  r.BackTime = time;
  r.Repeat = repeat;
  r.Interval = interval;
  r.BackDate = static_cast<std::uint8_t>(backDate);
  r.MDay = std::string(31, '0');
  r.WDay = std::string(7, '0');
  return r;
}

// Every second of `days` days from `first` at which IsDue passes, formatted.
std::vector<std::string> DueSeconds(const TTaskRec& record, DateTime first, int days) {
  std::vector<std::string> due;
  DateTime day = first;
  for (int d = 0; d < days; ++d, day = platform::NextDay(day)) {
    for (int s = 0; s < 86400; ++s) {
      DateTime t = day;
      t.hour = s / 3600;
      t.minute = s / 60 % 60;
      t.second = s % 60;
      if (IsDue(record, t)) due.push_back(platform::FormatDateTime(t));
    }
  }
  return due;
}

TEST(DueTest, TimeRuleOverWholeDays) {
  std::vector<std::string> ninety;
  for (int m = 8 * 60; m < 24 * 60; m += 90) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-03-02 %02d:%02d:30", m / 60, m % 60);
    ninety.push_back(text);
  }
  ASSERT_EQ(ninety.back(), "2026-03-02 23:00:30");
  std::vector<std::string> ninetyTwoDays = ninety;
  for (std::string t : ninety) ninetyTwoDays.push_back(t.replace(8, 2, "03"));

  struct Case {
    const char* name;
    TTaskRec record;
    std::vector<std::string> due;
  } cases[] = {
      {"once a day at 08:00:00", Rec("a", {8, 0, 0}), {"2026-03-02 08:00:00", "2026-03-03 08:00:00"}},
      {"every 90 minutes from 08:00:30, never past midnight", Rec("a", {8, 0, 30}, true, 90), ninetyTwoDays},
      {"a negative interval counts as its size", Rec("a", {8, 0, 30}, true, -90), ninetyTwoDays},
      {"repeat with the default 1440", Rec("a", {8, 0, 0}, true, 1440), {"2026-03-02 08:00:00", "2026-03-03 08:00:00"}},
      {"interval 0 means no repetition", Rec("a", {8, 0, 0}, true, 0), {"2026-03-02 08:00:00", "2026-03-03 08:00:00"}},
      {"interval without repeat", Rec("a", {23, 0, 0}, false, 30), {"2026-03-02 23:00:00", "2026-03-03 23:00:00"}},
      {"every minute from 23:58:59",
       Rec("a", {23, 58, 59}, true, 1),
       {"2026-03-02 23:58:59", "2026-03-02 23:59:59", "2026-03-03 23:58:59", "2026-03-03 23:59:59"}},
      {"at midnight", Rec("a", {0, 0, 0}), {"2026-03-02 00:00:00", "2026-03-03 00:00:00"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DueSeconds(c.record, At(2026, 3, 2), 2), c.due) << c.name;
    // The fast search finds the same seconds.
    std::vector<std::string> fast;
    for (const ScheduledRun& run : NextRuns({c.record}, At(2026, 3, 2), 1000)) {
      if (run.time < At(2026, 3, 4)) fast.push_back(platform::FormatDateTime(run.time));
    }
    EXPECT_EQ(fast, c.due) << c.name;
  }
}

TEST(DueTest, DayRulesOverAYear) {
  auto days = [](TTaskRec record) {
    std::vector<std::string> due;
    DateTime day = At(2026, 1, 1, 8, 0, 0);
    for (int d = 0; d < 365; ++d, day = platform::NextDay(day)) {
      if (IsDue(record, day)) due.push_back(platform::FormatDateTime(day).substr(0, 10));
    }
    return due;
  };
  TTaskRec base = Rec("a", {8, 0, 0});

  TTaskRec only31 = base;
  only31.BackDate = 1;
  only31.MDay = std::string(30, '0') + "1";
  EXPECT_EQ(days(only31), (std::vector<std::string>{"2026-01-31", "2026-03-31", "2026-05-31", "2026-07-31",
                                                    "2026-08-31", "2026-10-31", "2026-12-31"}));

  TTaskRec first = base;
  first.BackDate = 1;
  first.MDay = "1";  // a short text: the days beyond it are not marked
  EXPECT_EQ(days(first).size(), 12u);
  EXPECT_EQ(days(first)[1], "2026-02-01");

  TTaskRec weekend = base;
  weekend.BackDate = 2;
  weekend.WDay = "1000001";
  std::vector<std::string> weekendDays = days(weekend);
  EXPECT_EQ(weekendDays.size(), 104u);
  EXPECT_EQ(weekendDays[0], "2026-01-03");  // a Saturday
  EXPECT_EQ(weekendDays[1], "2026-01-04");  // a Sunday
  for (const std::string& d : weekendDays) {
    int weekday = platform::ParseDateTime(d)->Weekday();
    EXPECT_TRUE(weekday == 1 || weekday == 7) << d;
  }

  TTaskRec monday = base;
  monday.BackDate = 2;
  monday.WDay = "0100000";
  EXPECT_EQ(days(monday).front(), "2026-01-05");

  TTaskRec leap = base;
  leap.BackDate = 1;
  leap.MDay = std::string(28, '0') + "1";
  EXPECT_EQ(days(leap).size(), 11u);  // no 29 February in 2026

  TTaskRec never = base;
  never.BackDate = 3;
  EXPECT_TRUE(days(never).empty());
  EXPECT_EQ(WhyNeverScheduled(never), "BackDate 3 is not a day rule (0 to 2)");
  TTaskRec off = base;
  off.AutoBack = false;
  EXPECT_TRUE(days(off).empty());
  EXPECT_EQ(WhyNeverScheduled(off), "AutoBack is off");
  TTaskRec running = base;
  running.State = kStateArchive;
  EXPECT_TRUE(days(running).empty());
  TTaskRec noDays = base;
  noDays.BackDate = 2;
  EXPECT_NE(WhyNeverScheduled(noDays), "");
  EXPECT_FALSE(NextDue(noDays, At(2026, 1, 1)).has_value());
  EXPECT_EQ(WhyNeverScheduled(base), "");
}

TEST(NextRuns, TimeOrderThenListOrder) {
  std::vector<TTaskRec> records = {Rec("late", {9, 0, 0}), Rec("b", {8, 0, 0}), Rec("a", {8, 0, 0})};
  TTaskRec off = Rec("off", {7, 0, 0});
  off.AutoBack = false;
  records.push_back(off);
  std::vector<ScheduledRun> runs = NextRuns(records, At(2026, 3, 2, 8, 0, 0), 5);
  std::vector<std::string> text;
  for (const ScheduledRun& r : runs) text.push_back(platform::FormatDateTime(r.time) + " " + r.taskName);
  EXPECT_EQ(text, (std::vector<std::string>{"2026-03-02 08:00:00 b", "2026-03-02 08:00:00 a",
                                            "2026-03-02 09:00:00 late", "2026-03-03 08:00:00 b",
                                            "2026-03-03 08:00:00 a"}));
  // From the last second of a day, and across the end of a year.
  EXPECT_EQ(platform::FormatDateTime(NextRuns({Rec("a", {0, 0, 0})}, At(2026, 12, 31, 23, 59, 59), 1)[0].time),
            "2027-01-01 00:00:00");
}

// Records the jobs it is asked to create, marks the record as a job does, and fails on request.
class RecordingJobs : public JobFactory {
 public:
  explicit RecordingJobs(ScheduleList& list) : list_(list) {}
  void CreateJob(const std::string& taskName, const DateTime& startTime) override {
    busyDuringCreation.push_back(list_.ScheduleBusy());
    if (taskName == failFor) throw TaskError("Task \"" + taskName + "\": cannot be loaded");
    list_.UpdateScheduleRecord(taskName, kStateArchive);  // takes the lock again in this thread
    created.push_back(taskName + " " + platform::FormatDateTime(startTime));
  }
  std::vector<std::string> created;
  std::vector<bool> busyDuringCreation;
  std::string failFor;

 private:
  ScheduleList& list_;
};

class ScheduleListTest : public ::testing::Test {
 protected:
  ScheduleListTest() {
    folder_ = std::filesystem::temp_directory_path() /
              ("ombrel-schedule-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "Mivo.tsk").string();
  }
  ~ScheduleListTest() override { std::filesystem::remove_all(folder_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path folder_;
  std::string path_;
  ScheduleList list_;
};

TEST_F(ScheduleListTest, LoadsRecordsWithTheirDefaults) {
  Write("[Plain]\n[Full]\nAutoBack=1\nBackDate=258\nMDay=0101\nWDay=1000001\nBackTime=8:00:30 PM\nRepeat=1\n"
        "Interval=90\n");
  list_.LoadSchedule(path_);
  std::vector<TTaskRec> records = list_.Records();
  ASSERT_EQ(records.size(), 2u);
  const TTaskRec& plain = records[0];
  EXPECT_EQ(plain.TaskName, "Plain");
  EXPECT_FALSE(plain.AutoBack);
  EXPECT_EQ(plain.State, 0);
  EXPECT_EQ(plain.BackDate, 0);
  EXPECT_EQ(plain.MDay, std::string(31, '0'));
  EXPECT_EQ(plain.WDay, "0000000");
  EXPECT_EQ(plain.BackTime, (TimeOfDay{0, 0, 0}));
  EXPECT_FALSE(plain.Repeat);
  EXPECT_EQ(plain.Interval, 1440);
  const TTaskRec& full = records[1];
  EXPECT_TRUE(full.AutoBack);
  EXPECT_EQ(full.BackDate, 2);  // kept in 8 bits
  EXPECT_EQ(full.MDay, "0101");
  EXPECT_EQ(full.BackTime, (TimeOfDay{20, 0, 30}));
  EXPECT_TRUE(full.Repeat);
  EXPECT_EQ(full.Interval, 90);

  // A missing file gives an empty list.
  list_.LoadSchedule(path_ + ".missing");
  EXPECT_TRUE(list_.Records().empty());
}

// One section whose BackTime does not convert, or whose NotifyOn names no event, is left out and
// named; every other task, before and after it, is scheduled.
TEST_F(ScheduleListTest, BadBackTimeLeavesOutOnlyThatTask) {
  Write("[One]\n[Two]\nBackTime=25:00\n[Three]\n[Four]\nNotifyOn=fail,failure\n");
  ScheduleLoad load = list_.LoadSchedule(path_);
  EXPECT_EQ(load.errors,
            (std::vector<std::string>{"Task \"Two\": key BackTime: \"25:00\" is not a time of day (hh:mm or hh:mm:ss)",
                                      "Task \"Four\": key NotifyOn: \"failure\" is not an event (start, success, fail, "
                                      "cancel, stale)"}));
  ASSERT_EQ(list_.Records().size(), 2u);
  EXPECT_EQ(list_.Records()[0].TaskName, "One");
  EXPECT_EQ(list_.Records()[1].TaskName, "Three");
}

TEST_F(ScheduleListTest, TickStartsDueTasksOnceAndSkipsRunningOnes) {
  Write("[A]\nAutoBack=1\nBackTime=08:00:00\nRepeat=1\nInterval=1\n"
        "[B]\nAutoBack=1\nBackTime=08:00:00\n"
        "[Off]\nBackTime=08:00:00\n"
        "[Never]\nAutoBack=1\nBackDate=3\nBackTime=08:00:00\n");
  list_.LoadSchedule(path_);
  RecordingJobs jobs(list_);
  int reloads = 0;
  list_.OnBeforeScheduledJob = [&] { ++reloads; };

  list_.timServTimer(At(2026, 3, 2, 7, 59, 59), jobs);
  EXPECT_TRUE(jobs.created.empty());
  list_.timServTimer(At(2026, 3, 2, 8, 0, 0), jobs);
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"A 2026-03-02 08:00:00", "B 2026-03-02 08:00:00"}));
  EXPECT_EQ(jobs.busyDuringCreation, (std::vector<bool>{true, true}));
  EXPECT_EQ(reloads, 2);
  EXPECT_FALSE(list_.ScheduleBusy());

  // A is still running at its next due second: not started again, and not made up later.
  list_.timServTimer(At(2026, 3, 2, 8, 1, 0), jobs);
  list_.UpdateScheduleRecord("A", kStateIdle);
  list_.timServTimer(At(2026, 3, 2, 8, 1, 30), jobs);
  EXPECT_EQ(jobs.created.size(), 2u);
  list_.timServTimer(At(2026, 3, 2, 8, 2, 0), jobs);
  EXPECT_EQ(jobs.created.back(), "A 2026-03-02 08:02:00");

  // A reload makes every record idle again, also for tasks whose job still runs.
  list_.LoadSchedule(path_);
  for (const TTaskRec& r : list_.Records()) EXPECT_EQ(r.State, 0);
}

// A task whose job cannot be created (a stored password that does not decode) is reported and
// the pass goes on: the other tasks due in the same second start. So in the start-up pass.
TEST_F(ScheduleListTest, FailedCreationIsReportedAndThePassGoesOn) {
  Write("[A]\nAutoBack=1\n[Bad]\nAutoBack=1\n[C]\nAutoBack=1\n");
  list_.LoadSchedule(path_);
  RecordingJobs jobs(list_);
  jobs.failFor = "Bad";
  std::vector<std::string> reported;
  list_.OnJobError = [&](const std::string& task, const std::string& message) { reported.push_back(task + ": " + message); };
  list_.timServTimer(At(2026, 3, 2), jobs);
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"A 2026-03-02 00:00:00", "C 2026-03-02 00:00:00"}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("Bad: ", 0), 0u) << reported[0];
  EXPECT_FALSE(list_.ScheduleBusy());
  // The lock is free: another thread can update a record.
  std::thread other([&] { list_.UpdateScheduleRecord("C", kStateUpload); });
  other.join();
  EXPECT_EQ(list_.Records()[2].State, kStateUpload);
  EXPECT_EQ(list_.Records()[1].State, kStateIdle);  // the failed task stays idle

  jobs.created.clear();
  jobs.failFor = "A";
  platform::FakeClock clock(At(2026, 3, 2, 12));
  Write("[A]\nStartBack=1\n[Bad]\n[C]\nStartBack=1\n");
  list_.StartUpPass(path_, clock, jobs);
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"C 2026-03-02 12:00:00"}));
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_FALSE(list_.ScheduleBusy());

  // Without a handler the pass still goes on, and the first error comes out at its end.
  list_.OnJobError = nullptr;
  jobs.created.clear();
  jobs.failFor = "Bad";
  list_.UpdateScheduleRecord("A", kStateIdle);
  list_.UpdateScheduleRecord("C", kStateIdle);
  EXPECT_THROW(list_.timServTimer(At(2026, 3, 3), jobs), TaskError);
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"A 2026-03-03 00:00:00", "C 2026-03-03 00:00:00"}));
  EXPECT_FALSE(list_.ScheduleBusy());
}

TEST_F(ScheduleListTest, StartUpPassIgnoresEverythingButStartBack) {
  Write("[Off]\nStartBack=1\nBackDate=3\n[NoStart]\nAutoBack=1\n[Running]\nStartBack=1\nAutoBack=1\n");
  list_.LoadSchedule(path_);
  list_.UpdateScheduleRecord("Running", kStateArchive);
  list_.UpdateScheduleRecord("running", kStateUpload);  // names compare exactly: no record
  list_.UpdateScheduleRecord("Nobody", kStateUpload);
  RecordingJobs jobs(list_);
  platform::FakeClock clock(At(2026, 3, 2, 12, 30, 15));
  list_.StartUpPass(path_, clock, jobs);
  EXPECT_EQ(jobs.created, (std::vector<std::string>{"Off 2026-03-02 12:30:15", "Running 2026-03-02 12:30:15"}));
  EXPECT_EQ(clock.readings(), 2);  // a fresh reading per job
  EXPECT_EQ(jobs.busyDuringCreation, (std::vector<bool>{true, true}));
  EXPECT_FALSE(list_.ScheduleBusy());
}

// Given a tick that comes at uneven seconds (a busy or suspended machine, a clock stepped forward
// or back), Tick tests every second since the previous tick: a task due in unseen seconds runs
// once, at the tick's time, and OnDue hears of all its due times (the latest, how many), late; a
// clock set back tests only its own second; a tick that was off (ForgetLastTick) makes nothing up;
// a task whose job still runs is not started, and OnBusyDue hears of it.
TEST_F(ScheduleListTest, TickMakesUpSecondsItDidNotSee) {
  Write("[Daily]\nAutoBack=1\nBackTime=08:00:00\n"
        "[Often]\nAutoBack=1\nBackTime=08:00:30\nRepeat=1\nInterval=10\n"
        "[Sunday]\nAutoBack=1\nBackDate=2\nWDay=1000000\nBackTime=08:00:00\n");
  struct Step {
    const char* what;
    DateTime first;               // the tick before
    std::vector<DateTime> ticks;  // the ticks of this step
    bool forgetFirst;             // the tick was off after the first
    std::vector<std::string> runs;  // "task start late/on-time latest-due xCOUNT"
  } steps[] = {
      {"every second: on time", At(2026, 3, 2, 7, 59, 58), {At(2026, 3, 2, 7, 59, 59), At(2026, 3, 2, 8, 0, 0)}, false,
       {"Daily 2026-03-02 08:00:00 on-time 2026-03-02 08:00:00 x1"}},
      {"a busy second: late, at the tick's time", At(2026, 3, 2, 7, 59, 59), {At(2026, 3, 2, 8, 0, 1)}, false,
       {"Daily 2026-03-02 08:00:01 late 2026-03-02 08:00:00 x1"}},
      {"a jump over three due times of one task: one run, the latest due time", At(2026, 3, 2, 8, 0, 5),
       {At(2026, 3, 2, 8, 25, 0)}, false, {"Often 2026-03-02 08:25:00 late 2026-03-02 08:20:30 x3"}},
      {"a clock set back by an hour tests only its own second", At(2026, 3, 2, 8, 0, 1), {At(2026, 3, 2, 7, 0, 0)}, false, {}},
      {"a jump of two days covers both (the service decides what is made up)", At(2026, 3, 1, 7, 59, 58),
       {At(2026, 3, 3, 7, 0, 0)}, false,
       {"Daily 2026-03-03 07:00:00 late 2026-03-02 08:00:00 x2", "Often 2026-03-03 07:00:00 late 2026-03-02 23:50:30 x192",
        "Sunday 2026-03-03 07:00:00 late 2026-03-01 08:00:00 x1"}},
      {"a jump into Sunday's due second", At(2026, 3, 8, 0, 0, 0), {At(2026, 3, 8, 9, 0, 0)}, false,
       {"Daily 2026-03-08 09:00:00 late 2026-03-08 08:00:00 x1", "Often 2026-03-08 09:00:00 late 2026-03-08 08:50:30 x6",
        "Sunday 2026-03-08 09:00:00 late 2026-03-08 08:00:00 x1"}},
      {"after the tick was off nothing is made up", At(2026, 3, 2, 7, 59, 58), {At(2026, 3, 2, 8, 30, 0)}, true, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    list_.LoadSchedule(path_);
    RecordingJobs jobs(list_);
    std::vector<std::string> runs;
    list_.OnDue = [&](const TTaskRec& record, const DueSpan& due) {
      runs.push_back(record.TaskName + " " + (due.late ? "late " : "on-time ") +
                     platform::FormatDateTime(platform::FromSecondsSinceEpoch(due.last)) + " x" + std::to_string(due.count));
      return true;
    };
    list_.ForgetLastTick();
    const DateTime before = step.first;
    list_.Tick(platform::ClockReading{platform::SecondsSinceEpoch(before), before}, platform::UtcZone(), jobs);
    if (step.forgetFirst) list_.ForgetLastTick();
    for (const DateTime& t : step.ticks) {
      list_.Tick(platform::ClockReading{platform::SecondsSinceEpoch(t), t}, platform::UtcZone(), jobs);
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i < runs.size() && i < jobs.created.size(); ++i) {
      const std::string& created = jobs.created[i];  // "task start"
      const std::size_t blank = runs[i].find(' ');
      got.push_back(created + runs[i].substr(blank));
    }
    EXPECT_EQ(runs.size(), jobs.created.size());
    EXPECT_EQ(got, step.runs);
    EXPECT_FALSE(list_.ScheduleBusy());
  }

  // OnDue may refuse a due time (acted on already): no job, and the next due time still runs.
  list_.LoadSchedule(path_);
  RecordingJobs jobs(list_);
  list_.OnDue = [](const TTaskRec&, const DueSpan&) { return false; };
  list_.ForgetLastTick();
  list_.Tick(platform::ClockReading{platform::SecondsSinceEpoch(At(2026, 3, 2, 8)), At(2026, 3, 2, 8)},
             platform::UtcZone(), jobs);
  EXPECT_TRUE(jobs.created.empty());
  // A running task is not started at a due time, late or on time; OnBusyDue hears of each.
  list_.OnDue = nullptr;
  std::vector<std::string> busy;
  list_.OnBusyDue = [&](const TTaskRec& record, const DueSpan& due) {
    busy.push_back(record.TaskName + " " + platform::FormatDateTime(platform::FromSecondsSinceEpoch(due.last)));
  };
  list_.UpdateScheduleRecord("Often", kStateArchive);
  list_.Tick(platform::ClockReading{platform::SecondsSinceEpoch(At(2026, 3, 2, 8, 5)), At(2026, 3, 2, 8, 5)},
             platform::UtcZone(), jobs);
  list_.UpdateScheduleRecord("Often", kStateUpload);
  list_.Tick(platform::ClockReading{platform::SecondsSinceEpoch(At(2026, 3, 2, 8, 10, 30)), At(2026, 3, 2, 8, 10, 30)},
             platform::UtcZone(), jobs);
  EXPECT_TRUE(jobs.created.empty());
  EXPECT_EQ(busy, (std::vector<std::string>{"Often 2026-03-02 08:00:30", "Often 2026-03-02 08:10:30"}));
}

TEST_F(ScheduleListTest, JobsUpdateRecordsWhileTicksRun) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "[T" + std::to_string(i) + "]\nAutoBack=1\nRepeat=1\nInterval=1\n";
  Write(text);
  list_.LoadSchedule(path_);
  std::atomic<bool> stop{false};
  std::thread job([&] {
    while (!stop.load()) {
      for (int i = 0; i < 50; ++i) list_.UpdateScheduleRecord("T" + std::to_string(i), kStateIdle);
    }
  });
  RecordingJobs jobs(list_);
  for (int m = 0; m < 200; ++m) list_.timServTimer(At(2026, 3, 2, m / 60, m % 60, 0), jobs);
  stop = true;
  job.join();
  EXPECT_GE(jobs.created.size(), 50u);
  list_.ClearSchedule();
  EXPECT_TRUE(list_.Records().empty());
  list_.UpdateScheduleRecord("T1", kStateArchive);  // no record: nothing happens
}

// ---- Daylight-saving time -------------------------------------------------------------------

platform::UnixTime Utc(int y, int mo, int d, int h) { return platform::SecondsSinceEpoch(At(y, mo, d, h)); }

// Europe/Berlin and America/New_York in 2026, with the changes the zone database has.
const platform::FakeTimeZone kBerlin(3600, {{Utc(2026, 3, 29, 1), 7200}, {Utc(2026, 10, 25, 1), 3600}});
const platform::FakeTimeZone kNewYork(-18000, {{Utc(2026, 3, 8, 7), -14400}, {Utc(2026, 11, 1, 6), -18000}});

// Records every job with its local start time and the offset in force, as `next` shows them.
class ZoneJobs : public JobFactory {
 public:
  explicit ZoneJobs(platform::FakeClock& clock) : clock_(clock) {}
  void CreateJob(const std::string& taskName, const DateTime& startTime) override {
    created.push_back(platform::FormatDateTime(startTime) + " " +
                      platform::FormatUtcOffset(clock_.Zone().UtcOffset(clock_.Instant())) + " " + taskName);
  }
  std::vector<std::string> created;

 private:
  platform::FakeClock& clock_;
};

// Given a task whose time falls into the hour skipped or repeated by a change of clocks, the tick,
// driven by a fake clock second by second through the whole local day, starts it as cron would:
// a skipped time at the first second after the gap, a time that occurs twice once, repeats spaced
// in real time. `next` (NextRuns) lists exactly the same runs.
TEST(DaylightSaving, TickAndNextAgreeAcrossClockChanges) {
  struct Case {
    const char* what;
    const platform::FakeTimeZone* zone;
    DateTime day;
    TTaskRec record;
    std::vector<std::string> expected;  // all runs of the day; "..." marks an elided middle
    std::size_t count;
  } cases[] = {
      {"Berlin, forward: inside the gap", &kBerlin, At(2026, 3, 29), Rec("T", {2, 30, 0}),
       {"2026-03-29 03:00:00 +0200 T"}, 1},
      {"Berlin, forward: before and after the gap", &kBerlin, At(2026, 3, 29), Rec("T", {1, 59, 59}),
       {"2026-03-29 01:59:59 +0100 T"}, 1},
      {"Berlin, forward: gap end", &kBerlin, At(2026, 3, 29), Rec("T", {3, 0, 0}), {"2026-03-29 03:00:00 +0200 T"}, 1},
      {"Berlin, forward: every 90 minutes in real time", &kBerlin, At(2026, 3, 29), Rec("T", {0, 30, 0}, true, 90),
       {"2026-03-29 00:30:00 +0100 T", "2026-03-29 03:00:00 +0200 T", "2026-03-29 04:30:00 +0200 T", "...",
        "2026-03-29 22:30:00 +0200 T"},
       15},
      {"Berlin, back: a time that occurs twice runs once", &kBerlin, At(2026, 10, 25), Rec("T", {2, 30, 0}),
       {"2026-10-25 02:30:00 +0200 T"}, 1},
      {"Berlin, back: every 90 minutes in real time", &kBerlin, At(2026, 10, 25), Rec("T", {0, 30, 0}, true, 90),
       {"2026-10-25 00:30:00 +0200 T", "2026-10-25 02:00:00 +0200 T", "2026-10-25 02:30:00 +0100 T",
        "2026-10-25 04:00:00 +0100 T", "...", "2026-10-25 23:30:00 +0100 T"},
       17},
      {"Berlin, back: hourly keeps its hour", &kBerlin, At(2026, 10, 25), Rec("T", {0, 0, 0}, true, 60),
       {"2026-10-25 00:00:00 +0200 T", "2026-10-25 01:00:00 +0200 T", "2026-10-25 02:00:00 +0200 T",
        "2026-10-25 02:00:00 +0100 T", "2026-10-25 03:00:00 +0100 T", "...", "2026-10-25 23:00:00 +0100 T"},
       25},
      {"New York, forward: inside the gap", &kNewYork, At(2026, 3, 8), Rec("T", {2, 15, 0}),
       {"2026-03-08 03:00:00 -0400 T"}, 1},
      {"New York, back: a time that occurs twice runs once", &kNewYork, At(2026, 11, 1), Rec("T", {1, 30, 0}),
       {"2026-11-01 01:30:00 -0400 T"}, 1},
      {"New York, back: every 45 minutes in real time", &kNewYork, At(2026, 11, 1), Rec("T", {0, 0, 0}, true, 45),
       {"2026-11-01 00:00:00 -0400 T", "2026-11-01 00:45:00 -0400 T", "2026-11-01 01:30:00 -0400 T",
        "2026-11-01 01:15:00 -0500 T", "2026-11-01 02:00:00 -0500 T", "...", "2026-11-01 23:45:00 -0500 T"},
       34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScheduleList list;
    list.SetRecords({c.record});
    platform::FakeClock clock(c.day, c.zone);
    const platform::UnixTime end = c.zone->Instant(platform::NextDay(c.day));
    ZoneJobs jobs(clock);
    for (; clock.Instant() < end; clock.Advance(1)) list.timServTimer(clock.Read(), *c.zone, jobs);

    ASSERT_EQ(jobs.created.size(), c.count) << ::testing::PrintToString(jobs.created);
    auto ellipsis = std::find(c.expected.begin(), c.expected.end(), "...");
    const std::size_t head = static_cast<std::size_t>(ellipsis - c.expected.begin());
    for (std::size_t i = 0; i < head; ++i) EXPECT_EQ(jobs.created[i], c.expected[i]) << i;
    if (ellipsis != c.expected.end()) {
      const std::vector<std::string> tail(ellipsis + 1, c.expected.end());
      EXPECT_EQ(std::vector<std::string>(jobs.created.end() - static_cast<std::ptrdiff_t>(tail.size()), jobs.created.end()),
                tail);
    }

    std::vector<std::string> preview;
    for (const ScheduledRun& run : NextRuns({c.record}, c.day, c.count + 1, *c.zone)) {
      preview.push_back(platform::FormatDateTime(run.time) + " " + platform::FormatUtcOffset(run.utcOffset) + " " +
                        run.taskName);
    }
    ASSERT_EQ(preview.size(), c.count + 1);
    EXPECT_EQ(preview.back().substr(0, 10), platform::FormatDateTime(platform::NextDay(c.day)).substr(0, 10));
    preview.pop_back();
    EXPECT_EQ(preview, jobs.created);
  }
}

// The instant of a local time: the earlier of two, the end of a gap, and back again.
TEST(DaylightSaving, LocalTimesAndInstants) {
  EXPECT_EQ(kBerlin.Instant(At(2026, 10, 25, 2, 30)), Utc(2026, 10, 25, 0) + 1800);
  EXPECT_EQ(kBerlin.Instant(At(2026, 3, 29, 2, 30)), Utc(2026, 3, 29, 1));
  EXPECT_EQ(kNewYork.Instant(At(2026, 3, 8, 2, 59, 59)), Utc(2026, 3, 8, 7));
  EXPECT_EQ(platform::FormatDateTime(kNewYork.Local(Utc(2026, 11, 1, 6) - 1)), "2026-11-01 01:59:59");
  EXPECT_EQ(platform::FormatDateTime(kNewYork.Local(Utc(2026, 11, 1, 6))), "2026-11-01 01:00:00");
  for (platform::UnixTime t = Utc(2026, 10, 24, 0); t < Utc(2026, 10, 26, 0); t += 599) {
    const DateTime local = kBerlin.Local(t);
    EXPECT_TRUE(kBerlin.Instant(local) == t || kBerlin.Instant(local) == t - 3600) << platform::FormatDateTime(local);
  }
  EXPECT_EQ(platform::FormatUtcOffset(-16200), "-0430");
}

}  // namespace
}  // namespace ombrel
