// Runs under ThreadSanitizer
// Given an HTTP receiver on loopback inside the test and real commands, notices go out as pings
// (POST to the address, ADDRESS/start, ADDRESS/fail, the facts as JSON) and as commands (the facts
// in OMBREL_* variables, never through a shell), each bounded in time; a notice that cannot go out
// is reported without the address's secret parts and changes nothing else. The stale-backup
// watchdog tells once per period about a task without a complete run.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/HttpClient.h"
#include "net/HttpServer.h"
#include "platform/Network.h"
#include "platform/fake/FakeEventLog.h"
#include "service/Notify.h"
#include "service/Operations.h"
#include "service/RunState.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP server on a free loopback port that keeps every request it gets.
class Receiver {
 public:
  struct Request {
    std::string path;
    std::string body;
    std::string authorization;
  };
  Receiver() {
    server_.Handle("POST", "/*", [this](net::HttpRequest& req, net::HttpResponse& res) {
      if (hang_) std::this_thread::sleep_for(3s);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.path, req.body, req.Header("Authorization")});
      }
      arrived_.notify_all();
      res.status = status_;
      res.SetContent("OK", "text/plain");
    });
    EXPECT_TRUE(server_.Start([this](int port) { port_ = port; }).ok());
  }
  ~Receiver() { server_.Stop(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Waits until `count` requests have come, at most `timeout`.
  std::vector<Request> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }
  std::atomic<int> status_{200};
  std::atomic<bool> hang_{false};

 private:
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  net::HttpServer server_{ServerOptions()};

  static net::HttpServerOptions ServerOptions() {
    net::HttpServerOptions options;
    options.address = {"127.0.0.1", 0};
    return options;
  }
};

// A server on loopback that accepts connections and answers each with one byte every `every`,
// never ending its answer: a notice to it must end at its deadline.
class DripServer {
 public:
  explicit DripServer(std::chrono::milliseconds every) : every_(every) {
    auto listening = platform::Network::Default().Listen("127.0.0.1");
    EXPECT_TRUE(listening.ok());
    listener_ = std::move(listening.value());
    thread_ = std::thread([this] {
      std::vector<std::unique_ptr<platform::Socket>> sockets;
      while (!stop_) {
        auto accepted = listener_->Accept(std::chrono::milliseconds(50));
        if (accepted.ok() && *accepted) sockets.push_back(std::move(accepted.value()));
        for (auto& socket : sockets) (void)socket->Write(sockets.empty() ? "" : "H", std::chrono::milliseconds(50));
        std::this_thread::sleep_for(every_);
      }
    });
  }
  ~DripServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Address().port) + path;
  }

 private:
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<platform::Listener> listener_;
  std::thread thread_;
};

TEST(NoticeForms, AddressesEventsAndRedaction) {
  struct Case {
    std::string url;
    NoticeEvent event;
    std::string expected;
  } pings[] = {
      {"https://hc.example/ping/abc", NoticeEvent::kSuccess, "https://hc.example/ping/abc"},
      {"https://hc.example/ping/abc", NoticeEvent::kStart, "https://hc.example/ping/abc/start"},
      {"https://hc.example/ping/abc/", NoticeEvent::kFail, "https://hc.example/ping/abc/fail"},
      {"https://hc.example/ping/abc?rid=1", NoticeEvent::kCancel, "https://hc.example/ping/abc/fail?rid=1"},
      {"http://127.0.0.1:8080", NoticeEvent::kStale, "http://127.0.0.1:8080/fail"},
  };
  for (const Case& c : pings) EXPECT_EQ(PingAddress(c.url, c.event), c.expected) << c.url;

  struct Redacted {
    std::string url;
    std::string shown;
  } redacted[] = {
      {"https://user:s3cret@hc.example/ping/uuid-secret?key=k", "https://hc.example:443/..."},
      {"http://[::1]:9/x", "http://[::1]:9/..."},
      {"ftp://host/x", "(an address that is not http:// or https://)"},
  };
  for (const Redacted& r : redacted) EXPECT_EQ(RedactedAddress(r.url), r.shown);

  // Defaults: an address tells of all but stale, a command of failures, cancels and stale
  // backups; NotifyOn names the events (any case, commas or blanks).
  const NoticeEvent all[] = {NoticeEvent::kStart, NoticeEvent::kSuccess, NoticeEvent::kFail, NoticeEvent::kCancel,
                             NoticeEvent::kStale};
  struct On {
    std::string on;
    bool command;
    std::string tells;  // one letter per event of `all`
  } ons[] = {
      {"", false, "11110"},
      {"", true, "00111"},
      {"FAIL, stale", false, "00101"},
      {"success start", true, "11000"},
      {"nothing-known", false, "00000"},
      {"fail,failure", false, "00100"},
  };
  for (const On& o : ons) {
    std::string got;
    for (NoticeEvent e : all) got += TellsOf(NotifyTarget{"u", "c", o.on}, e, o.command) ? '1' : '0';
    EXPECT_EQ(got, o.tells) << "\"" << o.on << "\" command " << o.command;
  }
}

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    folder_ = fs::temp_directory_path() /
              ("ombrel-notify-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  ~NotifierTest() override { fs::remove_all(folder_); }

  // A script `name` that runs `body`: a shell script, or on Windows a batch file (name.cmd) with
  // `windowsBody`, which Windows starts through cmd as it starts a program.
  std::string Script(const std::string& name, [[maybe_unused]] const std::string& body,
                     [[maybe_unused]] const std::string& windowsBody) {
#ifdef _WIN32
    const fs::path path = folder_ / (name + ".cmd");
    std::ofstream(path) << "@echo off\r\n" << windowsBody << "\r\n";
#else
    const fs::path path = folder_ / (name + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
#endif
    return path.string();
  }
  static Notice Sample(NoticeEvent event) {
    Notice n;
    n.event = event;
    n.taskName = "Home $(touch pwned); `id`";
    n.archive = "/var/backups/home 1.zar";
    n.error = "cannot read /home/a: Permission denied";
    n.time = "2026-03-02 08:00:00";
    return n;
  }

  fs::path folder_;
  platform::FakeEventLog log_;
};

TEST_F(NotifierTest, PingsCarryTheFactsToTheirAddresses) {
  Receiver receiver;
  NotifySettings settings;
  // Service-wide: a second address; the task's own address given again is used once.
  settings.target.url = receiver.Url("/all");
  Notifier notifier(log_, settings);
  const NotifyTarget task{"http://user:p%40ss@127.0.0.1:" + receiver.Url("/task").substr(17), "", ""};
  notifier.Notify(Sample(NoticeEvent::kStart), task);
  notifier.Notify(Sample(NoticeEvent::kSuccess), task);
  notifier.Notify(Sample(NoticeEvent::kFail), NotifyTarget{receiver.Url("/all"), "", ""});
  notifier.Notify(Sample(NoticeEvent::kStale), task);  // neither address tells of stale
  ASSERT_TRUE(notifier.Drain(20s));
  auto requests = receiver.WaitFor(5);
  ASSERT_EQ(requests.size(), 5u);
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/task/start", "/all/start", "/task", "/all", "/all/fail"}));
  EXPECT_EQ(requests[0].authorization, "Basic dXNlcjpwQHNz"  /* user:p@ss */);
  EXPECT_EQ(requests[1].authorization, "");
  const auto body = nlohmann::json::parse(requests[4].body);
  EXPECT_EQ(body["event"], "fail");
  EXPECT_EQ(body["outcome"], "failed");
  EXPECT_EQ(body["task"], "Home $(touch pwned); `id`");
  EXPECT_EQ(body["archive"], "/var/backups/home 1.zar");
  EXPECT_EQ(body["error"], "cannot read /home/a: Permission denied");
  EXPECT_EQ(body["time"], "2026-03-02 08:00:00");
  EXPECT_TRUE(log_.entries().empty());
}

// A ping that is refused, never answered or cannot connect is reported once each, within the
// notice's time bound, naming the address without its path, query or password.
TEST_F(NotifierTest, FailedPingsAreReportedWithoutSecrets) {
  Receiver refusing;
  refusing.status_ = 500;
  Receiver hanging;
  hanging.hang_ = true;
  NotifySettings settings;
  settings.timeout = 1s;
  Notifier notifier(log_, settings);
  std::vector<std::string> failures;
  std::mutex mutex;
  notifier.OnFailure = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    failures.push_back(text);
  };
  // A port nobody listens on: a receiver that has ended.
  std::string closed;
  {
    Receiver gone;
    closed = gone.Url("/x");
  }
  const auto start = std::chrono::steady_clock::now();
  // An address with a blank: the request cannot be made, and the error quotes nothing of it.
  for (const std::string& url : {refusing.Url("/uuid-secret?key=k"), hanging.Url("/uuid-secret"), closed,
                                 refusing.Url("/hook/TOK3N-secret?key=QS3 CRET-secret")}) {
    NotifyTarget target{url, "", ""};
    target.url.insert(7, "me:pw-secret@");
    notifier.Notify(Sample(NoticeEvent::kFail), target);
  }
  ASSERT_TRUE(notifier.Drain(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 4u);
  std::sort(failures.begin(), failures.end());
  bool refused = false;
  for (const std::string& f : failures) refused = refused || f.find("answered 500") != std::string::npos;
  EXPECT_TRUE(refused);
  for (const std::string& f : failures) {
    EXPECT_EQ(f.find("TOK3N"), std::string::npos) << f;
    EXPECT_EQ(f.find("QS3"), std::string::npos) << f;
    EXPECT_NE(f.find("http://127.0.0.1:"), std::string::npos) << f;
    EXPECT_EQ(f.find("secret"), std::string::npos) << f;
    EXPECT_NE(f.find("The fail notice of backup <Home"), std::string::npos) << f;
  }
}

TEST_F(NotifierTest, CommandsGetTheFactsInTheirEnvironmentOnly) {
  const fs::path out = folder_ / "env.txt";
  const std::string recorder = Script("record", "env | grep ^OMBREL_ | sort > \"$1\"", "set OMBREL_> \"%~1\"");
  NotifySettings settings;
  settings.timeout = 2s;
  Notifier notifier(log_, settings);
  std::vector<std::string> failures;
  std::mutex mutex;
  notifier.OnFailure = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    failures.push_back(text);
  };
  // A blank in the path is quoted as on Windows; no shell sees the command line or the facts.
  fs::create_directories(folder_ / "a dir");
  const fs::path spaced = folder_ / "a dir" / fs::path(recorder).filename();
  fs::copy_file(recorder, spaced);
  notifier.Notify(Sample(NoticeEvent::kFail), NotifyTarget{"", "\"" + spaced.string() + "\" \"" + out.string() + "\"", ""});
  ASSERT_TRUE(notifier.Drain(20s));
  std::string recorded = testing::ReadFileBytes(out);
  std::erase(recorded, '\r');  // cmd's "set" ends its lines with CR LF
  EXPECT_EQ(recorded,
            "OMBREL_ARCHIVE=/var/backups/home 1.zar\n"
            "OMBREL_ERROR=cannot read /home/a: Permission denied\n"
            "OMBREL_EVENT=fail\n"
            "OMBREL_OUTCOME=failed\n"
            "OMBREL_STALE_HOURS=0\n"
            "OMBREL_TASK=Home $(touch pwned); `id`\n"
            "OMBREL_TIME=2026-03-02 08:00:00\n");
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));

  // A success is not told by default; a failing, hanging or missing program is reported, and a
  // hanging one is stopped at the time bound.
  notifier.Notify(Sample(NoticeEvent::kSuccess), NotifyTarget{"", recorder + " " + (folder_ / "success.txt").string(), ""});
  const std::string failing = Script("fail", "exit 3", "exit 3");
  // cmd has no sleep of its own (and Wine no timeout.exe): a loop, stopped at the time bound.
  const std::string hanging = Script("hang", "sleep 30", ":again\r\ngoto again");
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& command : {failing, hanging, (folder_ / "missing").string()}) {
    notifier.Notify(Sample(NoticeEvent::kCancel), NotifyTarget{"", command, ""});
  }
  ASSERT_TRUE(notifier.Drain(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(fs::exists(folder_ / "success.txt"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_NE(failures[0].find("exit code 3"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("did not end within 2 s"), std::string::npos) << failures[1];
  EXPECT_NE(failures[2].find("missing"), std::string::npos) << failures[2];
}

// A server that drips its answer holds a notice no longer than its deadline, and the notices of
// other tasks go out meanwhile; at a stop, the notices not out yet are reported as not sent.
TEST_F(NotifierTest, OneDeadlinePerNoticeAndTasksNeverWaitForEachOther) {
  Receiver receiver;
  DripServer drip(200ms);
  NotifySettings settings;
  settings.timeout = 1500ms;
  Notifier notifier(log_, settings);
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> failures;
  std::mutex mutex;
  notifier.OnFailure = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    failures.emplace_back(text, std::chrono::steady_clock::now());
  };
  const auto start = std::chrono::steady_clock::now();
  Notice slow = Sample(NoticeEvent::kFail);
  slow.taskName = "Slow";
  notifier.Notify(slow, NotifyTarget{drip.Url("/hook/drip-secret"), "", ""});
  Notice other = Sample(NoticeEvent::kFail);
  other.taskName = "Other";
  notifier.Notify(other, NotifyTarget{receiver.Url("/other"), "", ""});
  ASSERT_EQ(receiver.WaitFor(1, 1s).size(), 1u);  // not behind the slow one
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  ASSERT_TRUE(notifier.Drain(10s));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].first.find("<Slow>"), std::string::npos) << failures[0].first;
    EXPECT_EQ(failures[0].first.find("drip-secret"), std::string::npos) << failures[0].first;
    EXPECT_LT(failures[0].second - start, 3s);  // the whole exchange, not each read
    failures.clear();
  }

  // A stop while a notice of Slow is being sent and another waits behind it: both are reported,
  // once each, and the queued one is dropped.
  notifier.Notify(slow, NotifyTarget{drip.Url("/a"), "", ""});
  notifier.Notify(slow, NotifyTarget{drip.Url("/b"), "", ""});
  std::this_thread::sleep_for(200ms);
  notifier.Stop(100ms);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].first.find("still being sent when the service stopped"), std::string::npos) << failures[0].first;
    EXPECT_NE(failures[1].first.find("the service stopped before it was sent"), std::string::npos) << failures[1].first;
  }
  ASSERT_TRUE(notifier.Drain(5s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures.size(), 2u);
}

// A run that cannot start is a failed run: counted, told of, and the end of its facts.
TEST_F(NotifierTest, RunThatCannotStartIsAFailedRun) {
  Receiver receiver;
  std::ofstream(folder_ / "Mivo.tsk") << "[Bad]\nNotifyURL=" << receiver.Url("/bad") << "\nFTPPwrd=not-stored\n";
  RunState state((folder_ / "MivoSvr.state").string());
  ServiceOperations ops(log_, state, folder_.string() + "/", NotifySettings{});
  int changed = 0;
  ops.OnStateChanged = [&] { ++changed; };
  ops.StartFailed("Bad", "Task \"Bad\": key FTPPwrd: not a stored password");
  ASSERT_TRUE(ops.Notices().Drain(10s));
  const auto requests = receiver.WaitFor(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/bad/fail");
  EXPECT_NE(nlohmann::json::parse(requests[0].body)["error"].get<std::string>().find("could not start"), std::string::npos);
  EXPECT_EQ(changed, 1);
  RunState saved((folder_ / "MivoSvr.state").string());
  ASSERT_EQ(saved.Load(), "");
  EXPECT_EQ(saved.Task("Bad")->runs, (std::array<std::uint64_t, 3>{0, 0, 1}));
  EXPECT_EQ(saved.Task("Bad")->lastOutcome, 2);
}

// The watchdog tells of a task without a complete run for StaleHours (or the service's hours for
// a scheduled task) once, again after as many hours, and no more once a run completes.
TEST_F(NotifierTest, StaleBackupWatchdog) {
  Receiver receiver;
  std::ofstream(folder_ / "Mivo.tsk") << "[Own]\nStaleHours=2\nNotifyURL=" << receiver.Url("/own") << "\nNotifyOn=stale\n"
                                      << "[Scheduled]\nAutoBack=1\n[Manual]\n";
  RunState state((folder_ / "MivoSvr.state").string());
  NotifySettings settings;
  settings.staleHours = 5;
  settings.target.url = receiver.Url("/all");
  settings.target.on = "stale";
  ServiceOperations ops(log_, state, folder_.string() + "/", settings);
  TTaskRec own, scheduled, manual;
  own.TaskName = "Own";
  scheduled.TaskName = "Scheduled";
  scheduled.AutoBack = true;
  manual.TaskName = "Manual";
  const std::vector<TTaskRec> records{own, scheduled, manual};
  const platform::UnixTime t0 = 1'000'000;
  state.Know({"Own", "Scheduled", "Manual"}, t0);
  state.RecordRun({.taskName = "Scheduled", .outcome = 0, .start = t0, .end = t0 + 3600, .archive = "/b/s.zar"});

  struct Step {
    platform::UnixTime at;
    std::size_t requests;  // in all, by then
  } steps[] = {
      {t0 + 2 * 3600 - 1, 0},
      {t0 + 2 * 3600, 2},      // Own: its own address and the service's
      {t0 + 3 * 3600, 2},      // told already
      {t0 + 4 * 3600, 4},      // two hours later, again
      {t0 + 6 * 3600, 7},      // Own again, and Scheduled (the service's address): 5 hours after its complete run
      {t0 + 6 * 3600 + 60, 7},
  };
  for (const Step& step : steps) {
    ops.Watch(step.at, records);
    ASSERT_TRUE(ops.Notices().Drain(20s));
    EXPECT_EQ(receiver.WaitFor(step.requests).size(), step.requests) << step.at - t0;
  }
  auto requests = receiver.WaitFor(7);
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].path == "/own/fail" ? requests[0].path : requests[1].path, "/own/fail");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["staleHours"], 2);
  // The last step's notices of two tasks go out side by side, in any order.
  int scheduledNotices = 0;
  for (std::size_t i = 4; i < 7; ++i) {
    if (nlohmann::json::parse(requests[i].body)["task"] == "Scheduled") {
      ++scheduledNotices;
      EXPECT_EQ(requests[i].path, "/all/fail");
    }
  }
  EXPECT_EQ(scheduledNotices, 1);
  // A complete run ends the stale period.
  state.RecordRun({.taskName = "Own", .outcome = 0, .start = t0 + 7 * 3600, .end = t0 + 7 * 3600});
  ops.Watch(t0 + 8 * 3600, records);
  ASSERT_TRUE(ops.Notices().Drain(20s));
  EXPECT_EQ(receiver.WaitFor(8, 500ms).size(), 7u);
  int staleEntries = 0;
  for (const auto& e : log_.entries()) staleEntries += e.type == platform::EventType::kWarning;
  EXPECT_EQ(staleEntries, 4);
}

}  // namespace
}  // namespace ombrel
