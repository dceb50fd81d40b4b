// Given an event log as the service writes it (job ends with their details, other entries, a line
// cut short by a crash, a line still being written), the manager reads each task's runs, newest
// first, with start, end, outcome, size, archive and error, and filters the log.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/RunHistory.h"
#include "platform/EventLog.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

using ombrel::testing::TempFolder;
using platform::EventEntry;
using platform::EventType;

EventEntry JobEnd(EventType type, const std::string& task, int minute,
                  std::vector<std::pair<std::string, std::string>> more) {
  EventEntry e;
  e.time = std::chrono::system_clock::from_time_t(1767225600 + minute * 60);
  e.source = "fMivoSvr";
  e.type = type;
  e.category = 3;
  e.eventId = 1006;
  e.text = "Ombrel Service - Backup <" + task + "> ended";
  e.details = {{"task", task}, {"start", "2026-01-01 00:0" + std::to_string(minute) + ":00"}};
  for (auto& d : more) e.details.push_back(std::move(d));
  return e;
}

TEST(RunHistory, ReadsEachRunOfATaskNewestFirst) {
  TempFolder home("history");
  const std::string folder = home.path().string() + "/";
  auto log = platform::NewFileEventLog(folder, /*useSyslog=*/false);
  ASSERT_TRUE(log->Write(JobEnd(EventType::kInformation, "Docs", 1,
                                {{"archive", "/srv/Docs1.zar"}, {"volumes", "2"}, {"size", "5000000000"},
                                 {"leftOut", "3"}})).ok());
  EventEntry start;
  start.source = "fMivoSvr";
  start.category = 1;
  start.text = "Ombrel Service-Start";
  ASSERT_TRUE(log->Write(start).ok());
  ASSERT_TRUE(log->Write(JobEnd(EventType::kError, "Offsite", 2, {{"error", "550 no such folder"}})).ok());
  ASSERT_TRUE(log->Write(JobEnd(EventType::kWarning, "docs", 3, {})).ok());
  {
    std::ofstream append(home.path() / "EventLog.jsonl", std::ios::app);
    append << "{\"time\": cut short by a crash\n";
    append << R"({"time":"2026-01-01T00:09:00.000+0000","source":"x","type":"error","category":3,"event":1008,"text":"being writ)";
  }

  std::vector<RunRecord> docs = ReadRunHistory(folder, "DOCS", 10);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].outcome, "cancelled");
  EXPECT_EQ(docs[0].task, "docs");
  EXPECT_EQ(docs[1].outcome, "complete");
  EXPECT_EQ(docs[1].archive, "/srv/Docs1.zar");
  EXPECT_EQ(docs[1].size, 5000000000u);
  EXPECT_EQ(docs[1].volumes, 2);
  EXPECT_EQ(docs[1].leftOut, 3);  // complete, with what it left out
  EXPECT_EQ(docs[0].leftOut, 0);
  EXPECT_EQ(docs[1].start, "2026-01-01 00:01:00");
  EXPECT_EQ(docs[1].end.size(), 19u);

  std::vector<RunRecord> all = ReadRunHistory(folder, "", 2);
  ASSERT_EQ(all.size(), 2u) << "the limit holds";
  EXPECT_EQ(all[1].task, "Offsite");
  EXPECT_EQ(all[1].outcome, "failed");
  EXPECT_EQ(all[1].error, "550 no such folder");

  EventFilter errors{.type = "error"};
  auto found = ReadEvents(folder, errors);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Detail("task"), "Offsite");
  EventFilter text{.text = "SERVICE-START"};
  EXPECT_EQ(ReadEvents(folder, text).size(), 1u);
  EventFilter task{.task = "docs"};
  EXPECT_EQ(ReadEvents(folder, task).size(), 2u);
  EXPECT_TRUE(ReadRunHistory(home.path().string() + "/none/", "", 10).empty());
}

}  // namespace
}  // namespace ombrel
