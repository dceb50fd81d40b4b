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

// A task's history follows its id: runs logged with it under any name, and runs logged before it
// had one under the name it had when it got it (the entry that logs the id). A task that later
// takes the old name gets none of them; a task without id reads by its name.
TEST(RunHistory, FollowsTheTaskIdAcrossRenames) {
  TempFolder home("history");
  const std::string folder = home.path().string() + "/";
  auto log = platform::NewFileEventLog(folder, /*useSyslog=*/false);
  ASSERT_TRUE(log->Write(JobEnd(EventType::kInformation, "Docs", 1, {})).ok());
  ASSERT_TRUE(log->Write(JobEnd(EventType::kError, "docs", 2, {})).ok());
  EventEntry given;
  given.source = "MivoSvr";
  given.category = 1;
  given.text = "Task <Docs> has the id aaaaaaaa1";
  given.details = {{"task", "Docs"}, {"taskId", "aaaaaaaa1"}};
  ASSERT_TRUE(log->Write(given).ok());
  ASSERT_TRUE(log->Write(JobEnd(EventType::kInformation, "Docs", 3, {{"taskId", "aaaaaaaa1"}})).ok());
  ASSERT_TRUE(log->Write(JobEnd(EventType::kInformation, "Papers", 4, {{"taskId", "aaaaaaaa1"}})).ok());
  // A new task named Docs.
  ASSERT_TRUE(log->Write(JobEnd(EventType::kWarning, "Docs", 5, {{"taskId", "bbbbbbbb1"}})).ok());

  const std::vector<RunRecord> papers = ReadRunHistory(folder, TaskIdentity{"Papers", "aaaaaaaa1"}, 10);
  ASSERT_EQ(papers.size(), 4u);
  EXPECT_EQ(papers[0].task, "Papers");
  EXPECT_EQ(papers[3].outcome, "complete");
  EXPECT_EQ(papers[3].taskId, "aaaaaaaa1");
  const std::vector<RunRecord> docs = ReadRunHistory(folder, TaskIdentity{"Docs", "bbbbbbbb1"}, 10);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].outcome, "cancelled");
  EXPECT_EQ(ReadRunHistory(folder, TaskIdentity{"Docs", ""}, 10).size(), 4u) << "by name alone";
  EXPECT_EQ(ReadRunHistory(folder, TaskIdentity{"Papers", "aaaaaaaa1"}, 2).size(), 2u) << "the limit holds";
  EventFilter byId{.task = "Papers", .taskId = "aaaaaaaa1"};
  EXPECT_EQ(ReadEvents(folder, byId).size(), 3u);
}

}  // namespace
}  // namespace ombrel
