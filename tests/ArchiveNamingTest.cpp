// Archive names, folders, volume names and the completion record of a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "job/ArchiveNaming.h"
#include "ini/Profile.h"

namespace ombrel {
namespace {

std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// Given 5 March 2004 (a Friday), 14:07:09, each date and time pattern gives its documented part.
TEST(ArchiveNamingTest, PatternTablesFormatTheStartTime) {
  const std::tm start = At(2004, 3, 5, 14, 7, 9);
  const std::pair<int, const char*> dates[] = {
      {2, "Friday"},       {3, "Fri"},          {4, "20040305"},     {5, "03052004"},
      {6, "05032004"},     {7, "0305"},         {8, "0503"},         {9, "03"},
      {10, "05"},          {11, "2004Mar05"},   {12, "Mar052004"},   {13, "05Mar2004"},
      {14, "Mar05"},       {15, "05Mar"},       {16, "Mar"},         {17, "2004March05"},
      {18, "March052004"}, {19, "05March2004"}, {20, "March05"},     {21, "05March"},
      {22, "March"}};
  for (auto [fileD, expected] : dates) {
    ArchiveNameKeys keys{.fileH = "D", .fileD = static_cast<std::uint8_t>(fileD), .fileT = 0};
    EXPECT_EQ(ArchiveFileName(keys, start), std::string("D") + expected + ".zar") << fileD;
  }
  const std::pair<int, const char*> times[] = {{1, "-140709"}, {2, "-020709PM"}, {3, "-1407"},
                                               {4, "-0207PM"}, {5, "-14"},       {6, "-02PM"},
                                               {7, "-07"}};
  for (auto [fileT, expected] : times) {
    ArchiveNameKeys keys{.fileD = 0, .fileT = static_cast<std::uint8_t>(fileT)};
    EXPECT_EQ(ArchiveFileName(keys, start), std::string(expected) + ".zar") << fileT;
  }
}

TEST(ArchiveNamingTest, NamesJoinHeadDateTimeTailAndExtension) {
  const std::tm start = At(2004, 3, 5, 14, 7, 9);
  EXPECT_EQ(ArchiveFileName({.fileH = "Daily"}, start), "Daily20040305-140709.zar");
  EXPECT_EQ(ArchiveFileName({.fileH = "Daily", .fileD = 1, .fileT = 0, .sequence = 41}, start),
            "Daily42.zar");
  EXPECT_EQ(ArchiveFileName({.fileD = 0, .fileT = 0}, start), ".zar");
  EXPECT_EQ(ArchiveFileName({.fileD = 0, .fileT = 0, .selfExec = true}, start), ".exe");
  // Nothing is tested or replaced: separators and blanks in head and tail stay as they are.
  EXPECT_EQ(ArchiveFileName({.fileH = "a b/", .fileD = 0, .fileT = 3, .fileE = "~x"}, start),
            "a b/-1407~x.zar");
  // Out-of-table values take the default patterns and never read past a table.
  EXPECT_EQ(ArchiveFileName({.fileD = 23, .fileT = 8}, start), "20040305-140709.zar");
  EXPECT_EQ(ArchiveFileName({.fileD = 255, .fileT = 255}, start), "20040305-140709.zar");
}

TEST(ArchiveNamingTest, TwelveHourClockAroundMidnightAndNoon) {
  EXPECT_EQ(FormatNamePattern("HHAM/PM", At(2004, 3, 5, 0, 30, 0)), "12AM");
  EXPECT_EQ(FormatNamePattern("HHAM/PM", At(2004, 3, 5, 11, 59, 0)), "11AM");
  EXPECT_EQ(FormatNamePattern("HHAM/PM", At(2004, 3, 5, 12, 0, 0)), "12PM");
  EXPECT_EQ(FormatNamePattern("hhnnssam/pm", At(2004, 3, 5, 23, 5, 1)), "110501PM");
}

// A "dddd" pattern gives seven different names over a week and the same name a week later.
TEST(ArchiveNamingTest, WeekdayNamesRotateOverAWeek) {
  std::set<std::string> names;
  for (int day = 1; day <= 7; ++day) {
    names.insert(ArchiveFileName({.fileD = 2, .fileT = 0}, At(2026, 6, day, 8, 0, 0)));
  }
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(names.count("Monday.zar"));  // 2026-06-01 is a Monday
  EXPECT_EQ(FormatNamePattern("dddd", At(2026, 6, 8, 8, 0, 0)), "Monday");
  EXPECT_EQ(FormatNamePattern("ddd", At(2000, 2, 29, 8, 0, 0)), "Tue");
}

TEST(ArchiveNamingTest, FoldersAndVolumeNames) {
  EXPECT_EQ(ArchiveFolder(0, "/backup", "/net", "/tmp/x/", "/prog/"), "/backup/");
  EXPECT_EQ(ArchiveFolder(0, "/backup/", "", "", "/prog/"), "/backup/");
  EXPECT_EQ(ArchiveFolder(1, "/backup", "/mnt/share", "", "/prog/"), "/mnt/share/");
  EXPECT_EQ(ArchiveFolder(2, "/backup", "/mnt/share", "/tmp/ombrel/", "/prog/"), "/tmp/ombrel/");
  EXPECT_EQ(ArchiveFolder(7, "/backup", "/mnt/share", "/tmp/ombrel/", "/prog/"), "/backup/");
  EXPECT_EQ(ArchiveFolder(0, "", "", "", "/prog/"), "/");
  EXPECT_EQ(ArchiveFolder(0, "archives", "", "", "/prog/"), "/prog/archives/");
  EXPECT_EQ(RemoteFolder("/backup"), "/backup/");
  EXPECT_EQ(RemoteFolder("/backup/"), "/backup/");
  EXPECT_EQ(RemoteFolder(""), "/");
  EXPECT_EQ(VolumeFileName("Daily20040305-140709.zar", 2), "Daily20040305-140709.002");
  EXPECT_EQ(VolumeFileName("Daily.exe", 999), "Daily.999");
  EXPECT_EQ(VolumeFileName(".zar", 12), ".012");
}

class CompletionRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/namingXXXXXX";
    folder_ = mkdtemp(pattern);
    path_ = folder_ + "/Mivo.tsk";
    std::ofstream(path_) << "[Daily]\nFileD=1\nPath0=/data\n[Other]\nRecent10=keep\n[Plain]\n";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Read(const char* section, const std::string& key) {
    return ini::ProfileFile::Load(path_).ReadString(section, key, "<missing>");
  }
  std::string folder_;
  std::string path_;
};

// After the first completed run the section holds Recent0..Recent9 empty and Recent10 set; after
// the twelfth, Recent0 holds the second run's archive (the first has dropped out).
TEST_F(CompletionRecordTest, RecentListShiftsAndKeepsElevenArchives) {
  ASSERT_TRUE(RecordCompletedRun(path_, "Daily", 1, 1, "/b/Daily1.zar").ok());
  for (int n = 0; n < 10; ++n) EXPECT_EQ(Read("Daily", "Recent" + std::to_string(n)), "") << n;
  EXPECT_EQ(Read("Daily", "Recent10"), "/b/Daily1.zar");
  EXPECT_EQ(Read("Daily", "Sequence"), "1");
  for (int run = 2; run <= 12; ++run) {
    ASSERT_TRUE(RecordCompletedRun(path_, "Daily", 1, run, "/b/Daily" + std::to_string(run) + ".zar").ok());
  }
  for (int n = 0; n <= 10; ++n) {
    EXPECT_EQ(Read("Daily", "Recent" + std::to_string(n)), "/b/Daily" + std::to_string(n + 2) + ".zar");
  }
  EXPECT_EQ(Read("Daily", "Sequence"), "12");
  EXPECT_EQ(Read("Daily", "Path0"), "/data");
  EXPECT_EQ(Read("Other", "Recent10"), "keep");
  EXPECT_EQ(Read("Other", "Recent0"), "<missing>");
}

TEST_F(CompletionRecordTest, SequenceIsWrittenOnlyForSequenceNames) {
  ASSERT_TRUE(RecordCompletedRun(path_, "Plain", 4, 1, "/b/x.zar").ok());
  EXPECT_EQ(Read("Plain", "Sequence"), "<missing>");
  EXPECT_EQ(Read("Plain", "Recent10"), "/b/x.zar");
}

// Runs that end at the same moment each read, shift and write under one lock: of 12 runs
// recorded by two threads the list holds the 11 newest, none twice. A task removed from the file
// while it ran is not written back.
TEST_F(CompletionRecordTest, ConcurrentRecordsLoseNoArchiveAndGoneTasksStayGone) {
  auto record = [this](int thread) {
    for (int run = 0; run < 6; ++run) {
      ASSERT_TRUE(RecordCompletedRun(path_, "Daily", 4, 0, "/b/" + std::to_string(thread) + "-" + std::to_string(run)).ok());
    }
  };
  std::thread a(record, 1), b(record, 2);
  a.join();
  b.join();
  std::set<std::string> recent;
  for (int n = 0; n <= 10; ++n) recent.insert(Read("Daily", "Recent" + std::to_string(n)));
  EXPECT_EQ(recent.size(), 11u);
  EXPECT_EQ(recent.count(""), 0u);

  platform::Status gone = RecordCompletedRun(path_, "Removed", 4, 0, "/b/x.zar");
  EXPECT_FALSE(gone.ok());
  EXPECT_NE(gone.message().find("Removed"), std::string::npos);
  EXPECT_FALSE(ini::ProfileFile::Load(path_).HasSection("Removed"));
}

}  // namespace
}  // namespace ombrel
