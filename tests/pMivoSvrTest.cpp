// Runs under ThreadSanitizer
//
// Given the real MivoSvr in a fresh program folder, started in the foreground and driven over its
// control socket (as `MivoSvr ctl` does), the service makes its folders, writes its event-log
// entries with the right numbers, types and categories, pauses and resumes its tick, stops on
// request and on SIGTERM, reads the task file again on SIGHUP, fails its start cleanly, and installs and uninstalls idempotently.
// Given the module with fake loops, a reload waits for a running pass and brings the tick back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/HttpClient.h"
#include "ini/Profile.h"
#include "lang/pLang.h"
#include "platform/ControlChannel.h"
#include "platform/Network.h"
#include "platform/EventLog.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Resources.h"
#include "platform/ServiceHost.h"
#include "platform/fake/FakeEventLog.h"
#include "platform/fake/FakeMessageLoop.h"
#include "service/pMivoSvr.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<platform::EventEntry> Entries(const fs::path& folder) {
  std::vector<platform::EventEntry> entries;
  std::ifstream in(folder / "EventLog.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto e = platform::DecodeEventEntry(line);
    EXPECT_TRUE(e.has_value()) << line;
    if (e) entries.push_back(*e);
  }
  return entries;
}

// The service running in a thread of the test, as a child process.
class RunningService {
 public:
  // `launcher`: what runs the program, before its path (a shell that lowers a limit first).
  explicit RunningService(const std::string& home, std::vector<std::string> extra = {},
                          std::vector<std::string> launcher = {})
      : home_(home) {
    std::vector<std::string> args = std::move(launcher);
    args.insert(args.end(), {MIVOSVR_PATH, "--home", home});
    // No web console unless a test asks for one: a console's port is taken by one service only,
    // and tests run side by side.
    if (std::find(extra.begin(), extra.end(), "--console") == extra.end()) {
      args.insert(args.end(), {"--console", "off"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    thread_ = std::thread([this, args] {
      auto code = platform::SpawnAndWait(args);
      exitCode_ = code.ok() ? *code : -1;
      done_ = true;
    });
  }
  ~RunningService() {
    if (!done_) {
      (void)Request("stop");
      if (!WaitForExit(10s) && pid_ > 0) {
        std::system(("kill -9 " + std::to_string(pid_)).c_str());
      }
    }
    thread_.join();
  }

  std::optional<json> Request(const std::string& request) {
    auto answer = platform::SendControlRequest(home_ + "MivoSvr.ctl", request, 30000);
    if (!answer.ok()) return std::nullopt;
    return json::parse(*answer);
  }

  // Waits until the service answers with `state`.
  // The limit allows for a sanitizer build on a loaded machine.
  bool WaitForState(const std::string& state, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = Request("status")) {
        pid_ = s->value("pid", 0L);
        if (s->value("state", "") == state) return true;
      }
      if (done_) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WaitForExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return done_;
  }

  json Detail() { return Request("status").value_or(json::object())["detail"]; }
  int exitCode() const { return exitCode_; }
  long pid() const { return pid_; }

 private:
  std::string home_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> exitCode_{-1};
  std::atomic<long> pid_{0};
};

TEST(ServiceLifecycle, FirstStartPauseContinueStop) {
  TempFolder folder;
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));

  // The first start wrote the shipped language file and made the template folder.
  auto shipped = platform::FindResource("lang/MivoSvr.lng");
  ASSERT_TRUE(shipped.has_value());
  EXPECT_EQ(ReadFileBytes(folder.path() / "MivoSvr.lng"),
            std::string(shipped->begin(), shipped->end()));
  EXPECT_TRUE(fs::is_directory(folder.path() / "Templet"));
  // The control socket is the owner's only.
  EXPECT_EQ(fs::status(folder.path() / "MivoSvr.ctl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  json d = service.Detail();
  EXPECT_EQ(d["console"]["trayIcon"], "Run");
  EXPECT_EQ(d["console"]["tip"], "Ombrel Service - Running");
  EXPECT_EQ(d["console"]["statusPicture"], 6);
  EXPECT_EQ(d["console"]["statusText"], "Running");
  EXPECT_EQ(d["console"]["btnPauseEnabled"], true);
  EXPECT_EQ(d["console"]["btnContinueEnabled"], false);
  EXPECT_EQ(d["console"]["mContinueEnabled"], false);
  // The private temporary folder is the owner's only.
  std::string temp = d["folders"]["TempFolder"];
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);

  // Pause: the tick stops; the service's own handler shows the paused state with "-".
  auto paused = service.Request("pause");
  ASSERT_TRUE(paused && paused->value("ok", false)) << paused->dump();
  EXPECT_EQ(paused->value("state", ""), "paused");
  d = service.Detail();
  EXPECT_FALSE(d["scheduler"]["tickEnabled"]);
  EXPECT_EQ(d["console"]["tip"], "Ombrel Service-Pause");
  EXPECT_EQ(d["console"]["statusPicture"], 7);
  EXPECT_EQ(d["console"]["mPauseChecked"], true);
  EXPECT_EQ(d["console"]["mContinueEnabled"], true);
  // The buttons are the console commands' business, not the handler's.
  EXPECT_EQ(d["console"]["btnPauseEnabled"], true);
  std::uint64_t ticksAtPause = d["scheduler"]["ticks"];
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(service.Detail()["scheduler"]["ticks"], ticksAtPause);
  // A second pause is refused.
  EXPECT_FALSE(service.Request("pause")->value("ok", true));

  auto continued = service.Request("continue");
  ASSERT_TRUE(continued && continued->value("ok", false));
  std::this_thread::sleep_for(2200ms);
  d = service.Detail();
  EXPECT_GT(d["scheduler"]["ticks"].get<std::uint64_t>(), ticksAtPause);
  EXPECT_EQ(d["console"]["tip"], "Ombrel Service-Running");

  auto reloaded = service.Request("reload");
  ASSERT_TRUE(reloaded && reloaded->value("ok", false));
  EXPECT_TRUE(service.Detail()["scheduler"]["tickEnabled"]);

  ASSERT_TRUE(service.Request("stop").has_value());
  ASSERT_TRUE(service.WaitForExit(10s));
  EXPECT_EQ(service.exitCode(), 0);
  EXPECT_FALSE(fs::exists(folder.path() / "MivoSvr.ctl"));
  EXPECT_FALSE(fs::exists(temp));

  struct Expected {
    platform::EventType type;
    int event;
    std::string text;
  };
  std::vector<Expected> expected{
      {platform::EventType::kInformation, 1001, "Ombrel Service-Start"},
      {platform::EventType::kWarning, 1003, "Ombrel Service-Pause"},
      {platform::EventType::kWarning, 1004, "Ombrel Service-Continue"},
      {platform::EventType::kInformation, 1002, "Ombrel Service-Stop"},
  };
  auto entries = Entries(folder.path());
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].source, "fMivoSvr");
    EXPECT_EQ(entries[i].type, expected[i].type) << i;
    EXPECT_EQ(entries[i].category, 1);
    EXPECT_EQ(entries[i].eventId, expected[i].event);
    EXPECT_EQ(entries[i].text, expected[i].text);
  }
}

TEST(ServiceLifecycle, ShutdownAndSignalsEndTheService) {
  {
    TempFolder folder;
    RunningService service(folder.home());
    ASSERT_TRUE(service.WaitForState("running"));
    ASSERT_TRUE(service.Request("shutdown").has_value());
    ASSERT_TRUE(service.WaitForExit(10s));
    EXPECT_EQ(service.exitCode(), 0);
    auto entries = Entries(folder.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].eventId, 1008);
    EXPECT_EQ(entries[1].type, platform::EventType::kWarning);
    EXPECT_EQ(entries[1].text, "Ombrel Service-Shutdown");
  }
  for (const char* signal : {"TERM", "INT"}) {
    TempFolder folder;
    RunningService service(folder.home());
    ASSERT_TRUE(service.WaitForState("running"));
    ASSERT_GT(service.pid(), 0);
    std::system(("kill -" + std::string(signal) + " " + std::to_string(service.pid())).c_str());
    ASSERT_TRUE(service.WaitForExit(10s)) << signal;
    EXPECT_EQ(service.exitCode(), 0);
    auto entries = Entries(folder.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].eventId, 1002) << signal;
  }
}

// A hang-up (SIGHUP: `kill -HUP`, or what `systemctl reload` may send) reads the task file again as
// "reload" does, running or paused, and never ends the service; a file that does not load keeps
// the previous schedule with an error entry, as a reload does.
TEST(ServiceLifecycle, HangUpReadsTheTaskFileAgain) {
  TempFolder folder;
  std::ofstream(folder.path() / "Mivo.tsk") << "[First]\nBackTime=01:00\n";
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  ASSERT_GT(service.pid(), 0);
  auto taskNames = [&] {
    std::vector<std::string> names;
    const json detail = service.Detail();
    if (detail.contains("tasks")) {
      for (const json& t : detail["tasks"]) names.push_back(t.value("TaskName", ""));
    }
    return names;
  };
  auto hangUpUntil = [&](const std::function<bool()>& done) {
    std::system(("kill -HUP " + std::to_string(service.pid())).c_str());
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  using Names = std::vector<std::string>;

  std::ofstream(folder.path() / "Mivo.tsk") << "[First]\nBackTime=01:00\n[Second]\nBackTime=08:30:15\n";
  EXPECT_TRUE(hangUpUntil([&] { return taskNames() == Names{"First", "Second"}; })) << service.Detail();
  EXPECT_TRUE(service.WaitForState("running"));
  EXPECT_TRUE(service.Detail()["scheduler"]["tickEnabled"]);

  const std::size_t entriesBefore = Entries(folder.path()).size();
  std::ofstream(folder.path() / "Mivo.tsk") << "[Good]\n[Bad]\nBackTime=quarter past\n";
  EXPECT_TRUE(hangUpUntil([&] { return Entries(folder.path()).size() > entriesBefore; }));
  auto entries = Entries(folder.path());
  EXPECT_EQ(entries.back().type, platform::EventType::kError);
  EXPECT_NE(entries.back().text.find("previous schedule"), std::string::npos) << entries.back().text;
  EXPECT_EQ(taskNames(), (Names{"First", "Second"}));
  EXPECT_TRUE(service.Detail()["scheduler"]["tickEnabled"]);

  // Paused, a hang-up reads the file and the service stays paused.
  ASSERT_TRUE(service.Request("pause")->value("ok", false));
  std::ofstream(folder.path() / "Mivo.tsk") << "[Only]\n";
  EXPECT_TRUE(hangUpUntil([&] { return taskNames() == Names{"Only"}; })) << service.Detail();
  EXPECT_TRUE(service.WaitForState("paused"));
  EXPECT_FALSE(service.Detail()["scheduler"]["tickEnabled"]);

  ASSERT_TRUE(service.Request("stop").has_value());
  ASSERT_TRUE(service.WaitForExit(10s));
  EXPECT_EQ(service.exitCode(), 0);
}

// A client of the control socket that connects and never says a word.
int SilentControlClient(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ServiceControl, SilentClientsDelayNeitherOthersNorAStopSignal) {
  TempFolder folder;
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(SilentControlClient(folder.home() + "MivoSvr.ctl"));
  for (int fd : silent) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(100ms);
  // A silent client is given 5 s to speak: an answer within 3 s did not wait for one, with room
  // left for a sanitizer build on a loaded machine.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Request("status").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // More silent clients than are read at once: one more is told the service is busy, at once.
  for (int i = 0; i < 8; ++i) silent.push_back(SilentControlClient(folder.home() + "MivoSvr.ctl"));
  started = std::chrono::steady_clock::now();
  auto busy = platform::SendControlRequest(folder.home() + "MivoSvr.ctl", "status", 10000);
  ASSERT_TRUE(busy.ok()) << busy.status().message();
  EXPECT_NE(busy->find("busy"), std::string::npos) << *busy;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A stop signal is taken at once, silent clients or not.
  started = std::chrono::steady_clock::now();
  std::system(("kill -TERM " + std::to_string(service.pid())).c_str());
  ASSERT_TRUE(service.WaitForExit(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(service.exitCode(), 0);
  for (int fd : silent) close(fd);
}

TEST(ServiceLifecycle, StartThatFailsIsLoggedAndExitsNonZero) {
  TempFolder folder;
  // A file where the template folder should be: the folder cannot be made.
  std::ofstream(folder.path() / "Templet") << "not a folder";
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForExit(10s));
  EXPECT_NE(service.exitCode(), 0);
  auto entries = Entries(folder.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, platform::EventType::kError);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].eventId, 0);
  EXPECT_EQ(entries[0].text.rfind("Service failed on start: ", 0), 0u) << entries[0].text;
  EXPECT_NE(entries[0].text.find("Templet"), std::string::npos);
}

TEST(ServiceLifecycle, StartBackTaskStartsWhileStartPendingAndReloadReadsTheFileAgain) {
  TempFolder folder;
  // Its run reads and writes inside the test's folder only.
  fs::create_directories(folder.path() / "src");
  std::ofstream(folder.path() / "src" / "a.txt") << "a";
  std::ofstream(folder.path() / "Mivo.tsk")
      << "[Never]\nAutoBack=0\nBackDate=3\nStartBack=1\nPathCount=1\nPath0=" << folder.home()
      << "src\nLocalPath=" << folder.home() << "\nTaskId=never000\n[Other]\nAutoBack=0\nTaskId=other000\n";
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  // The job's entry (category 3) names the task; a real job writes it when it ends.
  auto entries = Entries(folder.path());
  for (int i = 0; i < 200 && entries.size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    entries = Entries(folder.path());
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].eventId, 1001);
  EXPECT_EQ(entries[1].category, 3);
  EXPECT_NE(entries[1].text.find("<Never>"), std::string::npos) << entries[1].text;
  // The entry comes before the run is recorded in the task file: wait for the job's end.
  json tasks = service.Detail()["tasks"];
  for (int i = 0; i < 200 && tasks.size() == 2 && tasks[0]["State"] != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    tasks = service.Detail()["tasks"];
  }
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["TaskName"], "Never");
  EXPECT_EQ(tasks[0]["BackDate"], 3);
  EXPECT_EQ(tasks[0]["State"], 0);

  std::ofstream(folder.path() / "Mivo.tsk") << "[Only]\nBackTime=08:30:15\n";
  ASSERT_TRUE(service.Request("reload")->value("ok", false));
  tasks = service.Detail()["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["TaskName"], "Only");
  EXPECT_EQ(tasks[0]["BackTime"], "08:30:15");

  // A reload that finds a bad task, or a file it cannot read, is an error entry; the previous
  // schedule stays in force (nothing would run otherwise), status says so, the tick comes back.
  for (const std::string& bad : {std::string("[Good]\n[Bad]\nBackTime=quarter past\n"),
                                 std::string("\xFF\xFE[\0G\0o\0o\0d\0]\0\n\0", 16)}) {
    std::ofstream(folder.path() / "Mivo.tsk", std::ios::binary) << bad;
    auto failed = service.Request("reload");
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->value("ok", true));
    EXPECT_NE(failed->value("error", "").find("previous schedule"), std::string::npos) << *failed;
    json d = service.Detail();
    EXPECT_TRUE(d["scheduler"]["tickEnabled"]);
    ASSERT_EQ(d["tasks"].size(), 1u);
    EXPECT_EQ(d["tasks"][0]["TaskName"], "Only");
    EXPECT_NE(d["scheduler"]["problem"].get<std::string>().find("previous schedule"), std::string::npos) << d;
    entries = Entries(folder.path());
    EXPECT_EQ(entries.back().type, platform::EventType::kError);
    EXPECT_EQ(entries.back().source, "MivoSvr");
  }
  EXPECT_NE(Entries(folder.path())[Entries(folder.path()).size() - 2].text.find("UTF-16"), std::string::npos);
  // A reload that reads again clears the note.
  std::ofstream(folder.path() / "Mivo.tsk") << "[Only]\n[Second]\n";
  ASSERT_TRUE(service.Request("reload")->value("ok", false));
  EXPECT_EQ(service.Detail()["tasks"].size(), 2u);
  EXPECT_EQ(service.Detail()["scheduler"]["problem"], "");
}

// One task whose BackTime does not convert is reported and left out; the service starts with the
// others, and status names the task left out.
TEST(ServiceLifecycle, BadTaskAtStartIsReportedAndTheOthersRun) {
  TempFolder folder;
  std::ofstream(folder.path() / "Mivo.tsk") << "[Bad]\nBackTime=25:99\n[Good]\nBackTime=01:00\n";
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  json d = service.Detail();
  ASSERT_EQ(d["tasks"].size(), 1u);
  EXPECT_EQ(d["tasks"][0]["TaskName"], "Good");
  EXPECT_NE(d["scheduler"]["problem"].get<std::string>().find("Task \"Bad\": key BackTime"), std::string::npos) << d;
  auto entries = Entries(folder.path());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].eventId, 1001) << "the start entry comes before the schedule is loaded";
  // The first start gives every task its id (the bad one too), each logged with its name.
  const ini::ProfileFile tasks = ini::ProfileFile::Load((folder.path() / "Mivo.tsk").string());
  EXPECT_EQ(entries[1].Detail("task"), "Bad");
  EXPECT_EQ(entries[1].Detail("taskId"), tasks.ReadString("Bad", "TaskId", "-"));
  EXPECT_EQ(entries[2].Detail("taskId"), tasks.ReadString("Good", "TaskId", "-"));
  EXPECT_EQ(entries[3].type, platform::EventType::kError);
  EXPECT_EQ(entries[3].text.rfind("Task \"Bad\": key BackTime", 0), 0u) << entries[3].text;
}

// A program folder whose path does not fit a socket address still hosts the service: the control
// socket is reached through a descriptor of the folder.
TEST(ServiceControl, LongProgramFolderPath) {
  TempFolder folder;
  const fs::path deep = folder.path() / std::string(60, 'a') / std::string(60, 'b');
  fs::create_directories(deep);
  const std::string home = deep.string() + "/";
  ASSERT_GT(home.size() + std::string("MivoSvr.ctl").size(), 108u);
  RunningService service(home);
  ASSERT_TRUE(service.WaitForState("running"));
  EXPECT_TRUE(fs::exists(deep / "MivoSvr.ctl"));
  std::string out = (folder.path() / "out.txt").string();
  int rc = std::system((std::string(MIVOSVR_PATH) + " --home " + home + " ctl status > " + out + " 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0) << ReadFileBytes(out);
  EXPECT_NE(ReadFileBytes(out).find("running"), std::string::npos) << ReadFileBytes(out);
}

TEST(ServiceLifecycle, SecondServiceInTheSameFolderIsRefused) {
  TempFolder folder;
  RunningService first(folder.home());
  ASSERT_TRUE(first.WaitForState("running"));
  auto second = platform::SpawnAndWait({MIVOSVR_PATH, "--home", folder.home()});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, 0);
  EXPECT_TRUE(first.Request("status").has_value());
}

TEST(ServiceControl, CtlWithoutAServiceSaysSoAndFails) {
  TempFolder folder;
  std::string out = (folder.path() / "out.txt").string();
  int rc = std::system((std::string(MIVOSVR_PATH) + " --home " + folder.home() + " ctl status > " +
                        out + " 2>&1")
                           .c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 3);
  EXPECT_NE(ReadFileBytes(out).find("No service is running in " + folder.home()), std::string::npos);
}

TEST(ServiceControl, CtlCommandsDriveTheService) {
  TempFolder folder;
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  auto ctl = [&](const std::string& args) {
    std::string out = (folder.path() / "out.txt").string();
    int rc = std::system((std::string(MIVOSVR_PATH) + " --home " + folder.home() + " ctl " + args +
                          " > " + out + " 2>&1")
                             .c_str());
    return std::make_pair(WEXITSTATUS(rc), ReadFileBytes(out));
  };
  auto [rc, text] = ctl("pause");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("paused"), std::string::npos);
  std::tie(rc, text) = ctl("status");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(text.find("Ombrel Service-Pause"), std::string::npos) << text;
  std::tie(rc, text) = ctl("pause");
  EXPECT_EQ(rc, 1);
  std::tie(rc, text) = ctl("status --json");
  EXPECT_EQ(json::parse(text)["state"], "paused");
  std::tie(rc, text) = ctl("stop");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(service.WaitForExit(10s));
}

// A loopback port that is free now: bound to port 0, read, and given back.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Given a running service with a console, a scrape port and a textfile, a run's facts reach
// `ctl status`, the console's /metrics (only with its token, also as a bearer token), the scrape
// port (without one) and the textfile.
TEST(ServiceMetrics, RunsReachStatusScrapersAndTheTextfile) {
  TempFolder folder;
  fs::create_directories(folder.path() / "src");
  fs::create_directories(folder.path() / "out");
  std::ofstream(folder.path() / "src/a.txt") << "hello";
  std::ofstream(folder.path() / "Mivo.tsk") << "[A]\nPathCount=1\nPath0=" << folder.home() << "src\nLocalPath="
                                           << folder.home() << "out\n";
  const int scrapePort = FreeLoopbackPort();
  const std::string textfile = folder.home() + "ombrel.prom";
  RunningService service(folder.home(), {"--console", "127.0.0.1:0", "--metrics", "127.0.0.1:" + std::to_string(scrapePort),
                                         "--metrics-textfile", textfile});
  ASSERT_TRUE(service.WaitForState("running"));
  ASSERT_TRUE(service.Request("run A").has_value());
  json runs;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    runs = service.Detail()["runs"];
    if (runs.contains("A") && runs["A"].value("runsComplete", 0) == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(runs["A"].value("runsComplete", 0), 1) << runs.dump();
  EXPECT_GT(runs["A"].value("lastArchiveBytes", 0), 0);
  EXPECT_EQ(runs["A"].value("lastArchiveFiles", 0), 1);

  const json token = json::parse(ReadFileBytes(folder.path() / "Console.token"));
  const std::string address = token["address"];  // http://127.0.0.1:PORT/
  const int consolePort = std::stoi(address.substr(address.rfind(':') + 1));
  net::HttpClient console("127.0.0.1", consolePort);
  console.SetTimeout(std::chrono::seconds(10));
  auto refused = console.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // The console's own token never travels, not even as a bearer token: a scraper has its own.
  EXPECT_EQ(console.Get("/metrics", {{"Authorization", "Bearer " + token["token"].get<std::string>()}})->status, 401);
  auto scraped = console.Get("/metrics", {{"Authorization", "Bearer " + token["metricsToken"].get<std::string>()}});
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_NE(scraped->body.find("ombrel_task_runs_total{task=\"A\",outcome=\"complete\"} 1\n"), std::string::npos)
      << scraped->body;
  EXPECT_NE(scraped->body.find("ombrel_service_state{state=\"running\"} 1\n"), std::string::npos);

  net::HttpClient port("127.0.0.1", scrapePort);
  port.SetTimeout(std::chrono::seconds(10));
  auto free = port.Get("/metrics");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->status, 200);
  EXPECT_NE(free->body.find("ombrel_task_last_archive_files{task=\"A\"} 1\n"), std::string::npos) << free->body;
  // The file is written just after the state has the run.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (ReadFileBytes(textfile).find("ombrel_task_runs_total{task=\"A\",outcome=\"complete\"} 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(ReadFileBytes(textfile).find("ombrel_task_runs_total{task=\"A\",outcome=\"complete\"} 1\n"),
            std::string::npos) << ReadFileBytes(textfile);
  EXPECT_NE(ReadFileBytes(textfile).find("ombrel_up 1\n"), std::string::npos);

  // The textfile outlives the service, and says that it is down.
  ASSERT_TRUE(service.Request("stop").has_value());
  ASSERT_TRUE(service.WaitForExit(30s));
  const std::string last = ReadFileBytes(textfile);
  EXPECT_NE(last.find("ombrel_up 0\n"), std::string::npos) << last;
  EXPECT_NE(last.find("ombrel_service_state{state=\"stopped\"} 1\n"), std::string::npos) << last;
  EXPECT_NE(last.find("ombrel_task_runs_total{task=\"A\",outcome=\"complete\"} 1\n"), std::string::npos) << last;
}

// A line of /proc/PID/status as a number ("Threads", "FDSize"); -1 when it cannot be read.
long ProcStatus(long pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

TEST(ServiceConsoleLimits, ABurstUnderALowDescriptorLimitLeavesBackupsControlAndConsoleWorking) {
  TempFolder folder;
  fs::create_directories(folder.path() / "src");
  fs::create_directories(folder.path() / "out");
  for (int i = 0; i < 40; ++i) std::ofstream(folder.path() / ("src/f" + std::to_string(i) + ".txt")) << "file " << i;
  std::ofstream(folder.path() / "Mivo.tsk") << "[A]\nPathCount=1\nPath0=" << folder.home() << "src\nLocalPath="
                                           << folder.home() << "out\nFileD=0\nFileT=7\n";
  // 256 descriptors, soft and hard: the service cannot raise it.
  RunningService service(folder.home(), {"--console", "127.0.0.1:0"},
                         {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(service.WaitForState("running"));
  const json file = json::parse(ReadFileBytes(folder.path() / "Console.token"));
  const std::string address = file["address"];
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const long threadsBefore = ProcStatus(service.pid(), "Threads");

  // 500 silent connections, more than the service has descriptors, from this process.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
    limit.rlim_cur = 2048;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::atomic<bool> bursting{true};
  std::atomic<long> mostThreads{0};
  std::thread watch([&] {
    while (bursting.load()) {
      mostThreads = std::max(mostThreads.load(), ProcStatus(service.pid(), "Threads"));
      std::this_thread::sleep_for(5ms);
    }
  });
  struct Joined {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Joined() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } joined{bursting, watch};
  std::vector<std::unique_ptr<platform::Socket>> silent;
  for (int i = 0; i < 500; ++i) {
    auto s = platform::Network::Default().Connect({"127.0.0.1", port}, 1000ms);
    if (s.ok()) silent.push_back(std::move(s.value()));
  }
  EXPECT_GT(silent.size(), 256u);

  // Meanwhile the control socket answers at once, a backup opens its files, and the console
  // answers its token holder.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Request("status").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(service.Request("run A").has_value());
  json runs;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    runs = service.Detail()["runs"];
    if (runs.contains("A") && runs["A"].value("runsComplete", 0) + runs["A"].value("runsFailed", 0) >= 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(runs["A"].value("runsComplete", 0), 1) << runs.dump();
  EXPECT_EQ(runs["A"].value("lastArchiveFiles", 0), 40) << runs.dump();
  for (const auto& e : Entries(folder.path())) EXPECT_EQ(e.text.find("Too many open files"), std::string::npos) << e.text;
  const std::string token = file["token"];
  net::HttpClient console("127.0.0.1", port);
  console.SetTimeout(5s);
  started = std::chrono::steady_clock::now();
  const std::string clientNonce(64, '1');
  auto hello = console.Post("/hello", json{{"clientNonce", clientNonce}}.dump(), "application/json");
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->status, 200);
  const std::string serverNonce = json::parse(hello->body)["serverNonce"];
  auto login = console.Post("/login", json{{"serverNonce", serverNonce},
                                          {"clientProof", ConsoleProof(token, "client", clientNonce, serverNonce)}}.dump(),
                            "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  auto state = console.Get("/state", {{"X-Console-Session", ConsoleProof(token, "session", clientNonce, serverNonce)}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  bursting = false;
  watch.join();
  // The connections' threads stayed bounded (64 waiting, 32 admitted, 16 more; a few of the
  // backup's own), far below the burst, and none is left once the connections are gone.
  EXPECT_LE(mostThreads.load(), threadsBefore + 64 + 32 + 16 + 8) << "threads before: " << threadsBefore;
  silent.clear();
  long threadsAfter = -1;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    threadsAfter = ProcStatus(service.pid(), "Threads");
    if (threadsAfter <= threadsBefore + 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(threadsAfter, threadsBefore + 1);
}

TEST(ServiceInstall, InstallTwiceAndUninstallTwice) {
  TempFolder folder;
  TempFolder units;
  auto run = [&](const std::string& sw) {
    return platform::SpawnAndWait(
        {MIVOSVR_PATH, "--home", folder.home(), "--unit-dir", units.path().string(), sw, "-silent"});
  };
  const std::string key = std::string(platform::kEventLogApplicationKey) + "\\fServ";
  platform::Registry registry(folder.home() + "Registry.ini");
  for (int round = 0; round < 2; ++round) {
    auto rc = run(round == 0 ? "/INSTALL" : "-Install");
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(registry.ReadString(key, "EventMessageFile"),
              fs::canonical(MIVOSVR_PATH).string());
    EXPECT_EQ(registry.ReadInteger(key, "TypesSupported"), 255u);
  }
  std::string ini = ReadFileBytes(folder.path() / "Registry.ini");
  EXPECT_EQ(ini.find("[" + key + "]"), ini.rfind("[" + key + "]")) << "one key only";
  // Installation wrote the language file to learn the display name.
  EXPECT_TRUE(fs::exists(folder.path() / "MivoSvr.lng"));
  std::string unit = ReadFileBytes(units.path() / "fMivoSvr.service");
  EXPECT_NE(unit.find("Description=Ombrel Service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(MIVOSVR_PATH).string() + "\" --home \"" +
                      folder.path().string() + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  // `systemctl reload` is the control request, which answers (and fails) as `ctl reload` does.
  EXPECT_NE(unit.find("ExecReload=\"" + fs::canonical(MIVOSVR_PATH).string() + "\" --home \"" +
                      folder.path().string() + "\" ctl reload\n"),
            std::string::npos)
      << unit;
  // Descriptors enough that console connections, capped far below, never starve a backup.
  EXPECT_GT(unit.find("LimitNOFILE=65536\n"), unit.find("[Service]")) << unit;
  EXPECT_LT(unit.find("LimitNOFILE=65536\n"), unit.find("[Install]")) << unit;
  // Restarts are bounded: five within 300 s, 5 s apart, and systemd gives up.
  EXPECT_NE(unit.find("[Unit]\n"), std::string::npos);
  EXPECT_LT(unit.find("StartLimitIntervalSec=300\nStartLimitBurst=5\n"), unit.find("[Service]")) << unit;

  for (int round = 0; round < 2; ++round) {
    auto rc = run("/UNINSTALL");
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(*rc, 0);
    EXPECT_FALSE(registry.KeyExists(key));
    EXPECT_FALSE(fs::exists(units.path() / "fMivoSvr.service"));
  }
}

// The real service over a few seconds: every second is tested, and a task starts at its second.
// A loaded machine may hold the tick back past a second; the scheduler then tests the seconds no
// tick saw at the next one (shown with the fake clock in the schedule's own tests), so here a
// second counts as tested when it was ticked or made up. That the loop's ticks stay on the second
// boundaries, and cannot drift over longer spans, is shown in MessageLoopTest.
TEST(ServiceTick, EverySecondIsTestedAndTheTaskStartsAtItsSecond) {
  TempFolder folder;
  fs::create_directories(folder.path() / "src");
  std::ofstream(folder.path() / "src" / "a.txt") << "a";
  RunningService service(folder.home());
  ASSERT_TRUE(service.WaitForState("running"));
  // A task due every minute, a few seconds from now: written once the service runs, so that a
  // slow start cannot make its second pass before the schedule is read.
  using Clock = std::chrono::system_clock;
  auto secondsNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  };
  const int second = static_cast<int>((secondsNow() + 4) % 60);
  char backTime[16];
  std::snprintf(backTime, sizeof backTime, "00:00:%02d", second);
  std::ofstream(folder.path() / "Mivo.tsk")
      << "[Minute]\nAutoBack=1\nBackDate=0\nBackTime=" << backTime
      << "\nRepeat=1\nInterval=1\nPathCount=1\nPath0=" << folder.home() << "src\nLocalPath="
      << folder.home() << "\n";
  ASSERT_TRUE(service.Request("reload")->value("ok", false));

  // The counts are read between two instants on either side of each status request.
  auto counted = [&](auto& before, auto& after) {
    before = std::chrono::steady_clock::now();
    json scheduler = service.Detail()["scheduler"];
    after = std::chrono::steady_clock::now();
    return scheduler["ticks"].get<std::uint64_t>() + scheduler["skipped"].get<std::uint64_t>();
  };
  std::chrono::steady_clock::time_point t0, t1, t2, t3;
  const std::uint64_t first = counted(t0, t1);
  std::this_thread::sleep_for(10s);
  const std::uint64_t seconds = counted(t2, t3) - first;
  auto whole = [](auto span) { return std::chrono::duration_cast<std::chrono::seconds>(span).count(); };
  EXPECT_GE(seconds + 1, static_cast<std::uint64_t>(whole(t2 - t1)));
  EXPECT_LE(seconds, static_cast<std::uint64_t>(whole(t3 - t0)) + 1);

  // The task was started at its second, once. Its entry is written as the job starts (or, for a
  // short job, as it ends), just after its second; a made-up second starts it at the next tick.
  std::vector<platform::EventEntry> runs;
  for (int i = 0; i < 200 && runs.empty(); ++i) {
    for (const auto& e : Entries(folder.path())) {
      if (e.category == 3) runs.push_back(e);
    }
    if (runs.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].text.find("<Minute>"), std::string::npos) << runs[0].text;
  auto intoMinute = std::chrono::duration_cast<std::chrono::seconds>(
                        runs[0].time.time_since_epoch()).count() % 60;
  EXPECT_LE((intoMinute - second + 60) % 60, 5) << runs[0].text;
}

// A schedule whose pass can be held open by the test.
class FakeScheduler final : public Scheduler {
 public:
  void Attach(const ServiceFolders&, ConsoleSlot&) override {}
  void LoadSchedule() override {
    ++loads;
    if (failLoad) throw std::runtime_error("BackTime of task <Bad> is not a time");
  }
  void ClearSchedule() override {}
  void StartUpPass() override {}
  void Tick() override {}
  bool ScheduleBusy() const override { return busy.load(); }
  std::string RecordsJson() const override { return "[]"; }
  std::atomic<bool> busy{false};
  std::atomic<int> loads{0};
  bool failLoad = false;
};

TEST(ServiceReload, WaitsForARunningPassAndBringsTheTickBack) {
  platform::FakeMessageLoop mainLoop;
  platform::FakeMessageLoop serviceLoop;
  platform::FakeEventLog log;
  FakeScheduler scheduler;
  TfMivoSvr module({"/nonexistent/", "/opt/ombrel/MivoSvr", nullptr}, scheduler);
  module.Attach(mainLoop, serviceLoop, log);
  mainLoop.EnableTimer(true);

  scheduler.busy = true;
  std::thread pass([&] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scheduler.loads.load(), 0) << "the list was rebuilt under a running pass";
    scheduler.busy = false;
  });
  module.Reload();
  pass.join();
  EXPECT_EQ(scheduler.loads.load(), 1);
  EXPECT_TRUE(mainLoop.TimerEnabled());

  // A load that fails is reported as an error entry; the tick still comes back on.
  scheduler.failLoad = true;
  json answer = json::parse(module.ServiceRequest("reload"));
  EXPECT_FALSE(answer["ok"]);
  EXPECT_TRUE(mainLoop.TimerEnabled());
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, platform::EventType::kError);
  EXPECT_EQ(entries[0].source, "MivoSvr");
  EXPECT_EQ(entries[0].text, "BackTime of task <Bad> is not a time");

  // A pause stays in force across a reload.
  mainLoop.EnableTimer(false);
  scheduler.failLoad = false;
  module.Reload();
  EXPECT_FALSE(mainLoop.TimerEnabled());
}

}  // namespace
}  // namespace ombrel
