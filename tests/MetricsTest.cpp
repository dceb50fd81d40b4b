// Runs under ThreadSanitizer
// Given the schedule and the remembered runs, the metrics text has every family with HELP and
// TYPE, one series per task (label values escaped) and the runs by outcome; the textfile is
// replaced whole and readable by a collector of another user; the scrape port answers /metrics
// only at its own address.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "net/HttpClient.h"
#include "service/Metrics.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Metrics, TextOfTheScheduleAndTheRuns) {
  const json records = json::parse(R"([{"TaskName": "Home", "State": 1}, {"TaskName": "Odd \"name\"\\ x\ny", "State": 0}])");
  const json runs = json::parse(R"({"Home": {"lastComplete": 1772784000, "lastCompleteSeconds": 12.5,
      "lastArchiveBytes": 123456789012, "lastArchiveFiles": 42, "lastEnd": 1772784100, "runsComplete": 3,
      "runsCancelled": 1, "runsFailed": 2, "missed": 1, "caughtUp": 4},
      "Gone": {"runsComplete": 7, "lastComplete": "not a number"}})");
  const std::string text = PrometheusText(records, runs, "paused", false);
  for (const char* line : {
           "ombrel_up 1\n",
           "ombrel_service_state{state=\"paused\"} 1\n",
           "ombrel_service_state{state=\"running\"} 0\n",
           "ombrel_scheduler_enabled 0\n",
           "# TYPE ombrel_task_runs_total counter\n",
           "ombrel_task_running{task=\"Home\"} 1\n",
           "ombrel_task_running{task=\"Odd \\\"name\\\"\\\\ x\\ny\"} 0\n",
           "ombrel_task_last_complete_timestamp_seconds{task=\"Home\"} 1772784000\n",
           "ombrel_task_last_complete_duration_seconds{task=\"Home\"} 12.5\n",
           "ombrel_task_last_archive_bytes{task=\"Home\"} 123456789012\n",
           "ombrel_task_last_archive_files{task=\"Home\"} 42\n",
           "ombrel_task_last_run_timestamp_seconds{task=\"Home\"} 1772784100\n",
           "ombrel_task_runs_total{task=\"Home\",outcome=\"complete\"} 3\n",
           "ombrel_task_runs_total{task=\"Home\",outcome=\"cancelled\"} 1\n",
           "ombrel_task_runs_total{task=\"Home\",outcome=\"failed\"} 2\n",
           "ombrel_task_missed_runs_total{task=\"Home\"} 1\n",
           "ombrel_task_caught_up_runs_total{task=\"Home\"} 4\n",
           // A task the state knows that left the schedule, with a value of the wrong kind.
           "ombrel_task_runs_total{task=\"Gone\",outcome=\"complete\"} 7\n",
           "ombrel_task_last_complete_timestamp_seconds{task=\"Gone\"} 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Every sample line belongs to a family announced before it.
  std::string family;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) family = line.substr(7, line.find(' ', 7) - 7);
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.rfind(family, 0), 0u) << line;
  }
  // Nothing at all known: the service's lines only.
  EXPECT_EQ(PrometheusText(json(), json(), "running", true).find("task="), std::string::npos);
}

// The forms a monitoring stack reads without surprise: shortest round-trip numbers, state labels
// without blanks, task names as UTF-8 (Latin-1 bytes read as such), the next due time and the
// scheduled flag per task, and ombrel_up 0 in the text of a service that stops.
TEST(Metrics, ConventionalFormsAndTheStoppedText) {
  const json records = json::array({
      {{"TaskName", "Nightly"}, {"State", 0}, {"Scheduled", true}, {"NextDue", 1772784000}},
      {{"TaskName", "Manual"}, {"State", 0}, {"Scheduled", false}, {"NextDue", 0}},
      {{"TaskName", std::string("Caf\xe9")}, {"State", 0}},
  });
  const json runs = json::parse(R"({"Nightly": {"lastCompleteSeconds": 0.022991765, "lastArchiveBytes": 1e20}})");
  const std::string text = PrometheusText(records, runs, "start pending", true);
  struct Case {
    const char* line;
    bool present;
  } cases[] = {
      {"ombrel_task_last_complete_duration_seconds{task=\"Nightly\"} 0.022991765\n", true},
      {"ombrel_task_last_archive_bytes{task=\"Nightly\"} 1e+20\n", true},
      {"ombrel_service_state{state=\"start_pending\"} 1\n", true},
      {"ombrel_service_state{state=\"stop_pending\"} 0\n", true},
      {"state=\"start pending\"", false},
      {"ombrel_task_scheduled{task=\"Nightly\"} 1\n", true},
      {"ombrel_task_scheduled{task=\"Manual\"} 0\n", true},
      {"ombrel_task_next_due_timestamp_seconds{task=\"Nightly\"} 1772784000\n", true},
      {"ombrel_task_next_due_timestamp_seconds{task=\"Manual\"} 0\n", true},
      {"ombrel_task_running{task=\"Caf\xc3\xa9\"} 0\n", true},
      {"\xef\xbf\xbd", false},  // no U+FFFD
      {"ombrel_up 1\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(text.find(c.line) != std::string::npos, c.present) << c.line << "\n" << text;
  for (double value : {0.1, 1.0 / 3, 123456789012.0, 1e-7, 0.0}) {
    EXPECT_EQ(std::stod(PrometheusNumber(value)), value) << PrometheusNumber(value);
  }
  EXPECT_EQ(PrometheusNumber(0.1), "0.1");

  const std::string stopped = PrometheusText(records, runs, "stopped", false, false);
  EXPECT_NE(stopped.find("ombrel_up 0\n"), std::string::npos);
  EXPECT_NE(stopped.find("ombrel_service_state{state=\"stopped\"} 1\n"), std::string::npos);
}

// The docs' sample configuration and rules load in promtool, as written (when promtool is there).
TEST(Metrics, DocsPrometheusSampleLoadsInPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const std::string docs = testing::ReadFileBytes(std::string(OMBREL_SOURCE_DIR) + "/docs/operations.md");
  testing::TempFolder folder;
  // Each ```yaml block that starts with "# FILE" is that file.
  int files = 0;
  for (std::size_t at = docs.find("```yaml\n# "); at != std::string::npos; at = docs.find("```yaml\n# ", at + 1)) {
    const std::size_t nameStart = at + 10;
    const std::size_t nameEnd = docs.find('\n', nameStart);
    const std::string name = docs.substr(nameStart, nameEnd - nameStart);
    const std::size_t end = docs.find("```\n", nameEnd);
    ASSERT_NE(end, std::string::npos);
    fs::create_directories((folder.path() / name).parent_path());
    testing::WriteFileBytes(folder.path() / name, docs.substr(nameEnd + 1, end - nameEnd - 1));
    ++files;
  }
  ASSERT_EQ(files, 2);
  const std::string dir = folder.path().string();
  EXPECT_EQ(std::system(("cd '" + dir + "' && promtool check config prometheus.yml > out.txt 2>&1").c_str()), 0)
      << testing::ReadFileBytes(folder.path() / "out.txt");
  EXPECT_NE(testing::ReadFileBytes(folder.path() / "out.txt").find("rules/ombrel.yml"), std::string::npos)
      << testing::ReadFileBytes(folder.path() / "out.txt");
  EXPECT_EQ(std::system(("cd '" + dir + "' && promtool check rules rules/ombrel.yml > out.txt 2>&1").c_str()), 0)
      << testing::ReadFileBytes(folder.path() / "out.txt");
}

TEST(Metrics, TextfileIsReplacedWholeAndReadableByAll) {
  testing::TempFolder folder;
  const std::string path = folder.path().string() + "/ombrel.prom";
  ASSERT_TRUE(WriteMetricsFile(path, "ombrel_up 1\n").ok());
  ASSERT_TRUE(WriteMetricsFile(path, "ombrel_up 1\nombrel_scheduler_enabled 1\n").ok());
  EXPECT_EQ(testing::ReadFileBytes(path), "ombrel_up 1\nombrel_scheduler_enabled 1\n");
#ifndef _WIN32  // mode bits: Linux only
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left
  EXPECT_FALSE(WriteMetricsFile(folder.path().string() + "/missing/ombrel.prom", "x").ok());
}

TEST(Metrics, ScrapePortAnswersOnlyAtItsAddress) {
  MetricsServer server(ConsoleEndpoint{"127.0.0.1", 0}, [] { return std::string("ombrel_up 1\n"); });
  net::HttpClient client("127.0.0.1", server.Port());
  client.SetTimeout(std::chrono::seconds(5));
  auto ok = client.Get("/metrics");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ombrel_up 1\n");
  EXPECT_EQ(ok->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto byName = client.Get("/metrics", {{"Host", "localhost:" + std::to_string(server.Port())}});
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->status, 200);
  // A page of another site that a browser sends here (DNS rebinding) is refused.
  auto rebound = client.Get("/metrics", {{"Host", "evil.example:" + std::to_string(server.Port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto other = client.Get("/state");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The same port twice cannot be had.
  EXPECT_THROW(MetricsServer(ConsoleEndpoint{"127.0.0.1", server.Port()}, [] { return std::string(); }),
               std::runtime_error);
}

}  // namespace
}  // namespace ombrel
