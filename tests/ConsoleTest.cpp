// The console's commands and its web server: display states and separators, the control states
// after each command, the links, the programs it starts, Reload waiting for a scheduler pass, and
// the server's access rules and live updates.
// Runs under ThreadSanitizer
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "net/HttpClient.h"
#include "console/ConsoleCommands.h"
#include "console/ConsoleServer.h"
#include "lang/pLang.h"
#include "platform/fake/FakeEventLog.h"
#include "platform/Network.h"
#include "platform/ProgramStart.h"
#include "platform/fake/FakeMessageLoop.h"
#include "service/pMivoSvr.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::ReadFileBytes;
using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;
using json = nlohmann::json;
using namespace std::chrono_literals;

// 64 hex digits, different each time: a page's nonce.
std::string Nonce() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char text[65];
  std::snprintf(text, sizeof text, "%08x%08x%048x", random(), counter.fetch_add(1), 0u);
  return text;
}

// The page's side of the handshake with the console on `client`: checks the server's proof and
// gives the session's credential (empty when the server's proof is wrong or the login refused).
std::string OpenSession(net::HttpClient& client, const std::string& token, const net::HttpHeaders& headers = {}) {
  const std::string clientNonce = Nonce();
  auto hello = client.Post("/hello", headers, json{{"clientNonce", clientNonce}}.dump(), "application/json");
  if (!hello || hello->status != 200) return {};
  json answer = json::parse(hello->body, nullptr, false);
  if (!answer.is_object() || !answer["serverNonce"].is_string()) return {};
  const std::string serverNonce = answer["serverNonce"];
  if (answer["serverProof"] != ConsoleProof(token, "server", clientNonce, serverNonce)) return {};
  auto login = client.Post("/login", headers,
                           json{{"serverNonce", serverNonce},
                                {"clientProof", ConsoleProof(token, "client", clientNonce, serverNonce)}}
                               .dump(),
                           "application/json");
  if (!login || login->status != 200) return {};
  return ConsoleProof(token, "session", clientNonce, serverNonce);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// A console as the service start leaves it, and commands on a scheduler that only keeps its
// timer flag; the event entries they write are kept.
struct ConsoleFixture {
  explicit ConsoleFixture(const std::string& languageFile = "") {
    if (languageFile.empty()) {
      WriteLanguageFileIfMissing(LanguageFilePathIn(folder.home()));
    } else {
      WriteFileBytes(folder.path() / std::string(kLanguageFileName), languageFile);
    }
    LoadLanguage(folder.home());
    slot.Create();
    slot.Apply([](TfMang& c) {
      c.RunDisplay(" - ");
      c.SetPauseControls(false, true);
    });
    ConsoleHost host;
    host.SchedulerEnabled = [this] { return timerOn.load(); };
    host.EnableScheduler = [this](bool on) { timerOn = on; };
    host.Reload = [this] { ++reloads; };
    host.LogMessage = [this](const std::string& text, platform::EventType type, int category,
                             int id) {
      std::lock_guard lock(mutex);
      events.push_back({std::chrono::system_clock::time_point{}, "", type, category, id, text});
    };
    host.SendServiceControl = [this](int code) { controls.push_back(code); };
    commands = std::make_unique<ConsoleCommands>(slot, std::move(host), folder.home(),
                                                 "/nonexistent/MivoSvr");
  }
  ConsoleState State() const { return *slot.Snapshot(); }

  TempFolder folder{"console test"};
  ConsoleSlot slot;
  std::atomic<bool> timerOn{true};
  std::atomic<int> reloads{0};
  std::mutex mutex;
  std::vector<platform::EventEntry> events;
  std::vector<int> controls;
  std::unique_ptr<ConsoleCommands> commands;
};

// ---- Commands ------------------------------------------------------------------------------

TEST(ConsoleCommandsTest, PauseThenContinueSwapTheControlsShowTheStatesAndLog1003And1004) {
  ConsoleFixture f;
  f.commands->mPauseClick();
  ConsoleState s = f.State();
  EXPECT_FALSE(f.timerOn);
  EXPECT_EQ(s.trayIcon, "Pause");
  EXPECT_EQ(s.tip, "Ombrel Service - Pause");
  EXPECT_EQ(s.imgStatus.pictureIndex, kPicturePaused);
  EXPECT_EQ(s.statusText, "Pause");
  EXPECT_FALSE(s.btnPauseEnabled);
  EXPECT_TRUE(s.btnContinueEnabled);
  EXPECT_FALSE(s.mPauseEnabled);
  EXPECT_TRUE(s.mContinueEnabled);
  EXPECT_TRUE(s.mPauseChecked);

  f.commands->mContinueClick();
  s = f.State();
  EXPECT_TRUE(f.timerOn);
  EXPECT_EQ(s.trayIcon, "Run");
  EXPECT_EQ(s.tip, "Ombrel Service - Running");
  EXPECT_EQ(s.imgStatus.pictureIndex, kPictureRunning);
  EXPECT_EQ(s.statusText, "Running");
  EXPECT_TRUE(s.btnPauseEnabled);
  EXPECT_FALSE(s.btnContinueEnabled);
  EXPECT_TRUE(s.mPauseEnabled);
  EXPECT_FALSE(s.mContinueEnabled);
  EXPECT_FALSE(s.mPauseChecked);

  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].eventId, 1003);
  EXPECT_EQ(f.events[0].category, 2);
  EXPECT_EQ(f.events[0].type, platform::EventType::kInformation);
  EXPECT_EQ(f.events[0].text, "Ombrel Service - Pause");
  EXPECT_EQ(f.events[1].eventId, 1004);
  EXPECT_EQ(f.events[1].category, 2);
  EXPECT_EQ(f.events[1].text, "Ombrel Service - Continue");
}

TEST(ConsoleCommandsTest, TheSeparatorTellsWhoShowedTheStateAndTheTipIsCutAt63) {
  // Shown by the console: "-"; by a tray-icon message: " - ". A long hint is cut at 63 bytes.
  ConsoleFixture f;
  f.commands->mPauseClick();
  f.commands->mConsoleClick();
  EXPECT_EQ(f.State().tip, "Ombrel Service-Pause");
  EXPECT_TRUE(f.State().visible);
  f.commands->TrayIconMessage(kWM_MOUSEMOVE);
  EXPECT_EQ(f.State().tip, "Ombrel Service - Pause");

  std::string hint(70, 'h');
  ConsoleFixture longHint("[English]\nServiceHint=" + hint + "\n");
  longHint.commands->TrayIconMessage(kWM_MOUSEMOVE);
  EXPECT_EQ(longHint.State().tip, hint.substr(0, 63));
  longHint.commands->mConsoleClick();
  EXPECT_EQ(longHint.State().tip, hint.substr(0, 63));
}

TEST(ConsoleCommandsTest, TrayMessagesSetOnlyTheTrayRightClickRefreshesDoubleClickShows) {
  ConsoleFixture f("[English]\nServiceMenuPause=Pa&use now\nServiceName=Svc\n");
  f.slot.Apply([](TfMang& c) { c.BackupDisplay("Task A: 10%", "Doing Backup\r\nTask A"); });

  // Movement: the tray shows the scheduler's state; picture and text stay the job's.
  EXPECT_FALSE(f.commands->TrayIconMessage(kWM_MOUSEMOVE));
  ConsoleState s = f.State();
  EXPECT_EQ(s.trayIcon, "Run");
  EXPECT_EQ(s.tip, "Ombrel Service - Running");
  EXPECT_EQ(s.imgStatus.pictureIndex, kPictureBackup);
  EXPECT_EQ(s.statusText, "Doing Backup\r\nTask A");
  EXPECT_EQ(f.commands->View().mPause, "Pa&use now");
  EXPECT_EQ(f.commands->View().applicationTitle, "Svc");
  EXPECT_FALSE(s.visible);

  // The right button's release opens the menu, after the whole console's refresh.
  EXPECT_TRUE(f.commands->TrayIconMessage(kWM_RBUTTONUP));
  s = f.State();
  EXPECT_EQ(s.tip, "Ombrel Service-Running");
  EXPECT_EQ(s.imgStatus.pictureIndex, kPictureRunning);
  EXPECT_EQ(s.statusText, "Running");
  EXPECT_EQ(f.commands->View().btnPause, "Pa&use now");
  EXPECT_FALSE(s.visible);

  for (int message : {kWM_LBUTTONDOWN, kWM_LBUTTONUP, kWM_RBUTTONDOWN}) {
    EXPECT_FALSE(f.commands->TrayIconMessage(message));
    EXPECT_FALSE(f.State().visible);
  }
  EXPECT_FALSE(f.commands->TrayIconMessage(kWM_LBUTTONDBLCLK));
  EXPECT_TRUE(f.State().visible);
}

TEST(ConsoleCommandsTest, OkAndTheCloseBoxOnlyHideWhileTheServiceRuns) {
  ConsoleFixture f;
  AllowConsoleClose = false;
  f.commands->mConsoleClick();
  EXPECT_FALSE(f.commands->CloseQuery());
  EXPECT_FALSE(f.State().visible);
  f.commands->mConsoleClick();
  f.commands->btnOKClick();
  EXPECT_FALSE(f.State().visible);
  EXPECT_TRUE(f.slot.Exists());
}

TEST(ConsoleCommandsTest, RefreshFillsTheWindowFromTheLanguageFile) {
  ConsoleFixture f(
      "[English]\nCaption=My Console\nfMang_btnOK=&Fine\nTranslator=Someone\nFontName=Arial\n"
      "FontSize=9\nCapFontName=Serif\nCapFontSize=20\nHelpFile=help/index.html\n");
  f.commands->mConsoleClick();
  ConsoleView v = f.commands->View();
  EXPECT_EQ(v.caption, "My Console");
  EXPECT_EQ(v.btnOK, "&Fine");  // the key matches in any case
  EXPECT_EQ(v.labTransVal, "Someone");
  EXPECT_EQ(v.fontName, "Arial");
  EXPECT_EQ(v.fontSize, 9);
  EXPECT_EQ(v.capFontName, "Serif");
  EXPECT_EQ(v.capFontSize, 20);
  EXPECT_EQ(v.btnReload, "&Reload...");
  EXPECT_EQ(v.labAuthorVal, "Korvane");
  EXPECT_EQ(v.helpFile, f.folder.home() + "help/index.html");
  EXPECT_EQ(v.helpContext, 30);
  EXPECT_EQ(f.commands->mHelpClick(), "/help?context=30");
}

TEST(ConsoleCommandsTest, StopGoesToTheServiceManagerWithCode1) {
  ConsoleFixture f;
  f.commands->mStopClick();
  EXPECT_EQ(f.controls, std::vector<int>{kSERVICE_CONTROL_STOP});
}

// ---- Links ---------------------------------------------------------------------------------

TEST(ConsoleLinksTest, PercentEncodingOfTheLanguageName) {
  struct Case {
    std::string name;
    std::string encoded;
  };
  const Case cases[] = {
      {"English", "English"},
      {"My Lang\xE7", "My%20Lang%E7"},
      {"#%&*+<=>[]|", "%23%25%26%2A%2B%3C%3D%3E%5B%5D%7C"},
      {std::string("\x00\x01\x1F ", 4), "%00%01%1F%20"},
      {"!\"$'()/:;?@\\^_`{}~", "!\"$'()/:;?@\\^_`{}~"},
      {"\x7F\x80", "\x7F\x80"},  // 127 and 128 stay
      {"\x81\xFF", "%81%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncodeLanguageName(c.name), c.encoded) << c.name;
}

TEST(ConsoleLinksTest, HomePageCarriesTheLanguageAndMailIsTrimmed) {
  ConsoleFixture f;
  f.commands->SetAddresses({"  support@maker.example \t", "http://maker.example", "/service.html"});
  f.commands->mConsoleClick();
  EXPECT_EQ(f.commands->labHomeValClick(), "http://maker.example/service.html?Lang=English");
  EXPECT_EQ(f.commands->labMailValClick(), "mailto:support@maker.example");

  WriteFileBytes(f.folder.path() / "Mivo.Ini", "[Common]\nLanguage=My Lang\xE7\n");
  f.commands->mConsoleClick();
  EXPECT_EQ(f.commands->labHomeValClick(), "http://maker.example/service.html?Lang=My%20Lang%E7");
}

// ---- Programs ------------------------------------------------------------------------------

TEST(ConsoleProgramsTest, FrontEndAndManagerStartFromAFolderWithBlanksWithoutAShell) {
  ConsoleFixture f;  // its folder's name holds a blank
  std::string out = f.folder.home() + "args.txt";
  auto script = [&](const std::string& name, const std::string& tag) {
    std::string path = f.folder.home() + name;
    WriteFileBytes(f.folder.path() / name, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' " + tag +
                             " \"$#\" \"$1\" \"$2\" >> \"$(dirname \"$0\")/args.txt\"\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  script("Mivo.exe", "front");
  script("MivoMan.exe", "manager");
  f.commands->mMivoClick();
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(out).find("front") != std::string::npos; }));
  f.commands->mManagerClick();
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(out).find("manager") != std::string::npos; }));
  std::string text = ReadFileBytes(out);
  EXPECT_NE(text.find("front|2|xxxxxx|/s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("manager|0||\n"), std::string::npos) << text;
}

TEST(ConsoleProgramsTest, AMissingProgramIsIgnored) {
  ConsoleFixture f;
  EXPECT_NO_THROW(f.commands->mMivoClick());
  EXPECT_NO_THROW(f.commands->mManagerClick());
}

// ---- Reload through the service module -----------------------------------------------------

// A schedule list whose passes a test runs in a thread of its own; a pass may end by an error.
class ScriptedScheduler : public Scheduler {
 public:
  void Attach(const ServiceFolders&, ConsoleSlot&) override {}
  void LoadSchedule() override {
    loadedDuringPass = loadedDuringPass || busy_.load();
    loadedAfterPass = passEnded.load();
    ++loads;
    if (failLoad) throw std::runtime_error("Mivo.tsk cannot be read");
  }
  void ClearSchedule() override {}
  void StartUpPass() override {}
  void Tick() override {}
  bool ScheduleBusy() const override { return busy_.load(); }
  std::string RecordsJson() const override { return "[]"; }

  // A pass that takes `length` and then, when `fails`, throws; the mark clears however it ends.
  void Pass(std::chrono::milliseconds length, bool fails) {
    struct Mark {
      std::atomic<bool>& busy;
      ~Mark() { busy = false; }
    } mark{busy_};
    busy_ = true;
    started = true;
    std::this_thread::sleep_for(length);
    passEnded = true;
    if (fails) throw std::runtime_error("the pass failed");
  }

  std::atomic<bool> started{false};
  std::atomic<bool> passEnded{false};
  std::atomic<bool> loadedDuringPass{false};
  std::atomic<bool> loadedAfterPass{false};
  std::atomic<int> loads{0};
  bool failLoad = false;

 private:
  std::atomic<bool> busy_{false};
};

TfMivoSvr::Options ModuleOptions(const std::string& folder) {
  TfMivoSvr::Options options;
  options.programFolder = folder;
  options.executablePath = "/nonexistent/MivoSvr";
  options.consoleSetting = "off";
  return options;
}

struct ServiceFixture {
  ServiceFixture() : module(ModuleOptions(folder.home()), scheduler) {
    module.Attach(mainLoop, serviceLoop, log);
    mainLoop.EnableTimer(true);
    ConsoleHost host;
    host.SchedulerEnabled = [this] { return mainLoop.TimerEnabled(); };
    host.EnableScheduler = [this](bool on) { mainLoop.EnableTimer(on); };
    host.Reload = [this] { module.Reload(); };
    host.LogMessage = [](const std::string&, platform::EventType, int, int) {};
    commands = std::make_unique<ConsoleCommands>(slot, std::move(host), folder.home(), "");
  }
  TempFolder folder{"console test"};
  ScriptedScheduler scheduler;
  platform::FakeMessageLoop mainLoop;
  platform::FakeMessageLoop serviceLoop;
  platform::FakeEventLog log;
  TfMivoSvr module;
  ConsoleSlot slot;
  std::unique_ptr<ConsoleCommands> commands;
};

TEST(ConsoleReloadTest, ReloadWaitsForAPassUnderWayAlsoOneThatEndsByAnError) {
  for (bool fails : {false, true}) {
    ServiceFixture f;
    std::thread pass([&] {
      try {
        f.scheduler.Pass(150ms, fails);
      } catch (const std::exception&) {
      }
    });
    ASSERT_TRUE(WaitFor([&] { return f.scheduler.started.load(); }));
    f.commands->mReloadClick();
    pass.join();
    EXPECT_EQ(f.scheduler.loads, 1) << fails;
    EXPECT_FALSE(f.scheduler.loadedDuringPass) << fails;
    EXPECT_TRUE(f.scheduler.loadedAfterPass) << fails;
    EXPECT_TRUE(f.mainLoop.TimerEnabled()) << fails;
    EXPECT_GE(f.mainLoop.disableCount(), 1) << fails;
  }
}

TEST(ConsoleReloadTest, AFailedReloadIsPassedOnAndTheTimerComesBack) {
  ServiceFixture f;
  f.scheduler.failLoad = true;
  EXPECT_THROW(f.commands->mReloadClick(), std::runtime_error);
  EXPECT_TRUE(f.mainLoop.TimerEnabled());
}

// ---- The server ----------------------------------------------------------------------------

struct ServerFixture : ConsoleFixture {
  explicit ServerFixture(std::function<bool(std::function<void()>)> post = nullptr,
                         std::function<void(ConsoleServerOptions&)> tune = nullptr) {
    ConsoleServerOptions options;
    options.programFolder = folder.home();
    options.endpoint = {"127.0.0.1", 0};
    options.postToServiceThread = std::move(post);
    if (tune) tune(options);
    options.prompts.OpenPrompts = [this] {
      std::lock_guard lock(promptMutex);
      return prompts;
    };
    options.prompts.Answer = [this](const std::string& id, const std::string& answer) {
      std::lock_guard lock(promptMutex);
      if (prompts.empty() || prompts[0].id != id) return false;
      answers.push_back(answer);
      prompts.clear();
      return true;
    };
    server = ConsoleServer::Start(std::move(options), slot, *commands);
    client = std::make_unique<net::HttpClient>("127.0.0.1", server->Port());
    client->SetTimeout(std::chrono::seconds(10));
    session = OpenSession(*client, server->Token());
  }
  // The headers of a request in the session the fixture opened.
  net::HttpHeaders WithToken(net::HttpHeaders headers = {}) const {
    headers.emplace("X-Console-Session", session);
    return headers;
  }
  net::HttpResult Command(const std::string& name, const json& body = json::object()) {
    return client->Post(("/command/" + name).c_str(), WithToken(), body.dump(), "application/json");
  }
  net::HttpResult RawCommand(const std::string& name, const std::string& body) {
    return client->Post(("/command/" + name).c_str(), WithToken(), body, "application/json");
  }

  std::mutex promptMutex;
  std::vector<ConsolePrompt> prompts;
  std::vector<std::string> answers;
  std::unique_ptr<ConsoleServer> server;
  std::unique_ptr<net::HttpClient> client;
  std::string session;
};

TEST(ConsoleServerTest, SettingsAreLoopbackOnlyInTheirCanonicalForm) {
  EXPECT_FALSE(ParseConsoleSetting("off").has_value());
  EXPECT_FALSE(ParseConsoleSetting("OFF").has_value());
  struct Good {
    const char* setting;
    const char* host;
    int port;
  };
  for (const Good& g : {Good{"8123", "127.0.0.1", 8123}, Good{"127.0.0.2:9000", "127.0.0.2", 9000},
                        Good{"[::1]:9000", "::1", 9000}, Good{"localhost:9000", "127.0.0.1", 9000},
                        Good{"127.255.0.10:0", "127.255.0.10", 0}}) {
    auto p = ParseConsoleSetting(g.setting);
    ASSERT_TRUE(p) << g.setting;
    EXPECT_EQ(p->host, g.host) << g.setting;
    EXPECT_EQ(p->port, g.port) << g.setting;
  }
  // Refused: other machines' addresses, and loopback addresses in a form the browser would not
  // send back as the Host (127.0.0.010 binds 127.0.0.8).
  for (const char* bad : {"0.0.0.0:8000", "192.168.1.2:80", "[::]:80", "example.com:80", "",
                          "127.0.0.1:", "127.0.0.1:99999", "12ab", "[::1]9000", "127.0.0.010:80",
                          "127.000.0.1:80", "127.0.0.1.5:80", "127.0.1:80", "[0:0:0:0:0:0:0:1]:80",
                          "[127.0.0.1]:80", "::1", "::1:8000", "[::1]"}) {
    EXPECT_THROW(ParseConsoleSetting(bad), std::invalid_argument) << bad;
  }
  // The message says what to write, in the user's words.
  try {
    ParseConsoleSetting("::1");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("[::1]:PORT"), std::string::npos) << e.what();
  }
  // The metrics port's setting is named as such, not as the console's.
  for (const char* bad : {"12ab", "192.168.1.2:80", "::1:9477"}) {
    try {
      ParseConsoleSetting(bad, "metrics");
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("the metrics "), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("console"), std::string::npos) << e.what();
    }
  }
}

TEST(ConsoleServerTest, AnIpv6LoopbackConsoleAnswersAtItsBracketAddress) {
  ServerFixture f(nullptr, [](ConsoleServerOptions& o) { o.endpoint = {"::1", 0}; });
  EXPECT_EQ(f.server->Address(), "http://[::1]:" + std::to_string(f.server->Port()) + "/");
  net::HttpClient v6("::1", f.server->Port());
  v6.SetTimeout(std::chrono::seconds(10));
  const net::HttpHeaders host{{"Host", "[::1]:" + std::to_string(f.server->Port())}};
  const std::string session = OpenSession(v6, f.server->Token(), host);
  ASSERT_FALSE(session.empty());
  auto res = v6.Get("/state", {{"Host", "[::1]:" + std::to_string(f.server->Port())}, {"X-Console-Session", session}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ConsoleServerTest, ANewTokenAtEachStartUnlessTheFileSaysKeepAndTheMetricsTokenStays) {
  ServerFixture f;
  std::string path = f.folder.home() + std::string(kConsoleTokenFileName);
#ifndef _WIN32
  // The owner's only. On Windows the file is private by its access list, which the Windows
  // backend's tests check (tests/windows); its mode bits say nothing there.
  auto perms = fs::status(path).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  json file = json::parse(ReadFileBytes(path));
  EXPECT_EQ(file["address"], f.server->Address());
  EXPECT_EQ(file["token"], f.server->Token());
  EXPECT_EQ(file["metricsToken"], f.server->MetricsToken());
  EXPECT_EQ(file["keep"], false);
  EXPECT_FALSE(file.contains("entry")) << "no address with the token in it";
  const std::string token = f.server->Token();
  const std::string metrics = f.server->MetricsToken();
  EXPECT_NE(token, metrics);

  ConsoleServerOptions options;
  options.programFolder = f.folder.home();
  options.endpoint = {"127.0.0.1", 0};
  auto restart = [&] {
    f.server.reset();
    f.server = ConsoleServer::Start(options, f.slot, *f.commands);
  };
  // A restart: a new token (a token caught once is worth nothing after it); the scraper's token
  // stays.
  restart();
  EXPECT_NE(f.server->Token(), token);
#ifdef _WIN32
  // Wine keeps a file's access list only as its mode bits: no token file reads as private there,
  // so nothing in it is kept.
  if (!platform::IsPrivateFile(path)) GTEST_SKIP() << "the token file cannot be private here (Wine keeps no access lists)";
#endif
  EXPECT_EQ(f.server->MetricsToken(), metrics);

  // Kept on purpose: "keep": true in the file.
  file = json::parse(ReadFileBytes(path));
  file["keep"] = true;
  ASSERT_TRUE(platform::WritePrivateFile(path, file.dump()).ok());
  const std::string kept = file["token"];
  restart();
  EXPECT_EQ(f.server->Token(), kept);
  EXPECT_EQ(json::parse(ReadFileBytes(path))["keep"], true);
  restart();
  EXPECT_EQ(f.server->Token(), kept);

#ifndef _WIN32
  // A token file others can read is not trusted: new tokens, and the file is private again. (On
  // Windows others are let in by the access list, not by mode bits: tests/windows.)
  f.server.reset();
  fs::permissions(path, fs::perms::group_read, fs::perm_options::add);
  f.server = ConsoleServer::Start(options, f.slot, *f.commands);
  EXPECT_NE(f.server->Token(), kept);
  EXPECT_NE(f.server->MetricsToken(), metrics);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(ConsoleServerTest, OnlyThePageIsServedWithoutASessionAndTheTokenItselfOpensNothing) {
  ServerFixture f;
  ASSERT_FALSE(f.session.empty());
  std::string port = std::to_string(f.server->Port());
  // The page and its files: for anyone, without the token in them.
  for (const char* path : {"/", "/console/console.js", "/console/auth.js", "/console/console.css",
                           "/console/icons/RUNBACK.svg"}) {
    auto res = f.client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body.find(f.server->Token()), std::string::npos) << path;
    EXPECT_FALSE(res->HasHeader("Set-Cookie")) << path;
  }
  EXPECT_NE(f.client->Get("/")->body.find("id=\"login\""), std::string::npos);

  // Everything else needs a session; the token sent as it stands (a header, a bearer token, a
  // cookie) opens nothing, and neither does a made-up session.
  const std::string token = f.server->Token();
  for (const char* path : {"/state", "/events", "/help", "/metrics"}) {
    for (const net::HttpHeaders& h :
         {net::HttpHeaders{}, net::HttpHeaders{{"Cookie", "OmbrelConsole" + port + "=" + token}},
          net::HttpHeaders{{"X-Console-Token", token}}, net::HttpHeaders{{"Authorization", "Bearer " + token}},
          net::HttpHeaders{{"X-Console-Session", token}}, net::HttpHeaders{{"X-Console-Session", "wrong"}}}) {
      auto res = f.client->Get(path, h);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->body.find(token), std::string::npos) << path;
    }
  }
  auto state = f.client->Get("/state", f.WithToken());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(json::parse(state->body)["trayIcon"], "Run");
  EXPECT_EQ(state->body.find(token), std::string::npos);

  // Another Host (DNS rebinding) is refused even with a session; "localhost" with the port is
  // the same address in every browser.
  EXPECT_EQ(f.client->Get("/state", f.WithToken({{"Host", "evil.example:" + port}}))->status, 403);
  EXPECT_EQ(f.client->Get("/state", f.WithToken({{"Host", "localhost:" + port}}))->status, 200);
  EXPECT_EQ(f.client->Get("/state", f.WithToken({{"Host", "localhost:1" + port}}))->status, 403);

  // Commands need the session, and a foreign Origin is refused even with it.
  EXPECT_EQ(f.client->Post("/command/pause", {{"X-Console-Token", token}}, "{}", "application/json")->status, 401);
  EXPECT_TRUE(f.timerOn);
  EXPECT_EQ(f.client->Post("/command/pause", f.WithToken({{"Origin", "http://127.0.0.1:8080"}}),
                           "{}", "application/json")->status,
            403);
  EXPECT_TRUE(f.timerOn);
  auto ok = f.Command("pause");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(f.timerOn);
  EXPECT_EQ(json::parse(ok->body)["state"]["trayIcon"], "Pause");
  EXPECT_EQ(f.Command("nosuch")->status, 404);
  EXPECT_EQ(f.client->Post("/command/continue", f.WithToken({{"Origin", "http://localhost:" + port}}), "{}",
                           "application/json")->status,
            200);
  EXPECT_TRUE(f.timerOn);
}

TEST(ConsoleServerTest, TheHandshakeProvesBothSidesAndGivesAnImpostorNothing) {
  ServerFixture f;
  const std::string token = f.server->Token();
  auto post = [&](const char* path, const std::string& body) {
    auto res = f.client->Post(path, body, "application/json");
    EXPECT_TRUE(res) << path;
    return res ? *res : net::HttpClientResponse{};
  };
  // The hello: the server's proof is over both nonces, and its answer holds neither the token
  // nor the session's credential.
  const std::string clientNonce = Nonce();
  auto hello = post("/hello", json{{"clientNonce", clientNonce}}.dump());
  ASSERT_EQ(hello.status, 200);
  json answer = json::parse(hello.body);
  const std::string serverNonce = answer["serverNonce"];
  EXPECT_EQ(serverNonce.size(), 64u);
  EXPECT_EQ(answer["serverProof"], ConsoleProof(token, "server", clientNonce, serverNonce));
  EXPECT_EQ(hello.body.find(token), std::string::npos);
  const std::string credential = ConsoleProof(token, "session", clientNonce, serverNonce);
  EXPECT_EQ(hello.body.find(credential), std::string::npos);
  // A page that knows another token cannot match the proof: it is not its service.
  EXPECT_NE(answer["serverProof"], ConsoleProof(std::string(64, 'a'), "server", clientNonce, serverNonce));

  // A client proof made with another token, or the server's own proof sent back, opens nothing
  // and uses up the hello.
  const std::string otherNonce = Nonce();
  json second = json::parse(post("/hello", json{{"clientNonce", otherNonce}}.dump()).body);
  const std::string serverNonce2 = second["serverNonce"];
  EXPECT_EQ(post("/login", json{{"serverNonce", serverNonce2},
                                {"clientProof", second["serverProof"]}}.dump()).status, 403);
  EXPECT_EQ(post("/login", json{{"serverNonce", serverNonce2},
                                {"clientProof", ConsoleProof(token, "client", otherNonce, serverNonce2)}}.dump()).status,
            403)
      << "a hello answers one login only";
  EXPECT_EQ(f.client->Get("/state", {{"X-Console-Session", ConsoleProof(token, "session", otherNonce, serverNonce2)}})->status,
            401);

  // The right proof opens the session, once; its credential is never sent by the server.
  auto login = post("/login", json{{"serverNonce", serverNonce},
                                   {"clientProof", ConsoleProof(token, "client", clientNonce, serverNonce)}}.dump());
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body.find(credential), std::string::npos);
  EXPECT_EQ(post("/login", json{{"serverNonce", serverNonce},
                                {"clientProof", ConsoleProof(token, "client", clientNonce, serverNonce)}}.dump()).status,
            403);
  EXPECT_EQ(f.client->Get("/state", {{"X-Console-Session", credential}})->status, 200);

  // Bad hellos and logins are refused with a reason, never a crash.
  for (const std::string& bad : {std::string("{"), std::string("[]"), json{{"clientNonce", 5}}.dump(),
                                 json{{"clientNonce", "abc"}}.dump(), json{{"clientNonce", std::string(64, 'G')}}.dump()}) {
    EXPECT_EQ(post("/hello", bad).status, 400) << bad;
  }
  for (const std::string& bad : {std::string("{"), std::string("null"), json{{"serverNonce", 1}}.dump(),
                                 json{{"serverNonce", ""}, {"clientProof", ""}}.dump()}) {
    EXPECT_EQ(post("/login", bad).status, 403) << bad;
  }

  // A session ends with the server: the next start knows nothing of it.
  ConsoleServerOptions options;
  options.programFolder = f.folder.home();
  options.endpoint = {"127.0.0.1", f.server->Port()};
  f.server.reset();
  f.server = ConsoleServer::Start(options, f.slot, *f.commands);
  net::HttpClient again("127.0.0.1", f.server->Port());
  EXPECT_EQ(again.Get("/state", {{"X-Console-Session", credential}})->status, 401);
}

TEST(ConsoleServerTest, AOneTimeCodeOpensTheConsoleOnceAndTheServiceMakesIt) {
  ServerFixture f;
  // Codes are made by the service (for ctl console-url, over the control socket), not over TCP.
  EXPECT_EQ(f.client->Post("/entry-code", "", "application/json")->status, 401);
  const std::string address = f.server->OneTimeAddress();
  ASSERT_EQ(address.rfind(f.server->Address() + "#code=", 0), 0u) << address;
  const std::string text = address.substr(address.find("#code=") + 6);
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(address.find(f.server->Token()), std::string::npos);

  auto redeem = [&](const std::string& body) { return f.client->Post("/entry", body, "application/json"); };
  auto first = redeem(json{{"code", text}}.dump());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body)["token"], f.server->Token());
  for (const std::string& again : {json{{"code", text}}.dump(), json{{"code", "0"}}.dump(),
                                   json{{"code", 5}}.dump(), std::string("[]"), std::string("{")}) {
    auto res = redeem(again);
    ASSERT_TRUE(res) << again;
    EXPECT_EQ(res->status, 403) << again;
    EXPECT_EQ(res->body.find(f.server->Token()), std::string::npos) << again;
  }
}

TEST(ConsoleServerTest, MetricsTakeTheMetricsTokenWhichOpensNothingElse) {
  ServerFixture f(nullptr, [](ConsoleServerOptions& o) { o.metricsText = [] { return std::string("ombrel_up 1\n"); }; });
  const net::HttpHeaders bearer{{"Authorization", "Bearer " + f.server->MetricsToken()}};
  auto scraped = f.client->Get("/metrics", bearer);
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->body, "ombrel_up 1\n");
  EXPECT_EQ(f.client->Get("/metrics", f.WithToken())->status, 200);
  for (const char* path : {"/state", "/help", "/api/tasks"}) {
    EXPECT_EQ(f.client->Get(path, bearer)->status, 401) << path;
  }
  EXPECT_EQ(f.client->Post("/command/pause", bearer, "{}", "application/json")->status, 401);
  EXPECT_TRUE(f.timerOn);
}

TEST(ConsoleServerTest, NumbersAreRangeCheckedAndErrorsSayNothingOfTheLibrary) {
  ServerFixture f;
  struct Case {
    const char* command;
    const char* body;
  };
  for (const Case& c : {Case{"tray", R"({"message":1e300})"}, Case{"tray", R"({"message":-1e300})"},
                        Case{"tray", R"({"message":-1})"}, Case{"tray", R"({"message":65536})"},
                        Case{"tray", R"({"message":2.5})"}, Case{"tray", R"({"message":"517"})"},
                        Case{"tray", R"({"message":18446744073709551615})"},
                        Case{"answer", R"({"id":5,"answer":"ok"})"}, Case{"answer", R"({"id":"1","answer":[]})"},
                        Case{"pause", "[1]"}, Case{"pause", "{"}, Case{"pause", "null"}}) {
    auto res = f.RawCommand(c.command, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->body.find("json"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("exception"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("bad request"), std::string::npos) << res->body;
  }
  EXPECT_TRUE(f.timerOn);
  // A whole number in range is taken, also written as 517.0: the right button opens the menu.
  for (const char* body : {R"({"message":517})", R"({"message":517.0})"}) {
    auto res = f.RawCommand("tray", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body)["menu"].get<bool>()) << body;
  }
}

TEST(ConsoleServerTest, OneConsolePerPortASecondOneFailsToStart) {
  ServerFixture f;
  ConsoleFixture other;
  ConsoleServerOptions options;
  options.programFolder = other.folder.home();
  options.endpoint = {"127.0.0.1", f.server->Port()};
  try {
    ConsoleServer::Start(options, other.slot, *other.commands);
    FAIL() << "a second console started on a port in use";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(f.server->Port())),
              std::string::npos) << e.what();
  }
  // Every request still reaches the first console.
  for (int i = 0; i < 20; ++i) {
    net::HttpClient c("127.0.0.1", f.server->Port());
    auto res = c.Get("/state", f.WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

// Connections that send a request's header one byte at a time, from a thread of their own, until
// they are closed or told to stop.
struct SlowClients {
  SlowClients(int port, int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) {
      auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(port)}, 2000ms);
      if (s.ok()) sockets.push_back(std::move(s.value()));
    }
    thread = std::thread([this, every] {
      const std::string header = "GET /state HTTP/1.1\r\nHost: x\r\nX-Padding: ";
      for (std::size_t at = 0; !stop.load(); ++at) {
        int open = 0;
        for (auto& s : sockets) {
          if (!s) continue;
          char ch = at < header.size() ? header[at] : 'a';
          if (s->Write(std::string_view(&ch, 1), 1000ms).ok()) {
            ++open;
          } else {
            s.reset();
          }
        }
        stillOpen = open;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, every, [&] { return stop.load(); });
      }
    });
  }
  ~SlowClients() {
    stop = true;
    wake.notify_all();
    thread.join();
  }
  std::vector<std::unique_ptr<platform::Socket>> sockets;
  std::atomic<bool> stop{false};
  std::atomic<int> stillOpen{-1};
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
};

TEST(ConsoleServerTest, SlowConnectionsWithoutTheTokenLockNobodyOut) {
  ServerFixture f(nullptr, [](ConsoleServerOptions& o) {
    o.headerTimeout = 1500ms;
    o.maxWaitingConnections = 16;
  });
  // More slow connections than may wait, each sending a byte every 100 ms: more than enough to
  // hold every worker of a fixed pool.
  SlowClients slow(f.server->Port(), 40, 100ms);
  ASSERT_EQ(slow.sockets.size(), 40u);
  ASSERT_TRUE(WaitFor([&] { return f.server->WaitingConnections() > 0; }));
  EXPECT_LE(f.server->WaitingConnections(), 40);
  // Meanwhile the token holder's requests are answered at once, also on new connections.
  for (int i = 0; i < 10; ++i) {
    net::HttpClient c("127.0.0.1", f.server->Port());
    c.SetTimeout(std::chrono::seconds(5));
    auto start = std::chrono::steady_clock::now();
    auto res = c.Get("/state", f.WithToken());
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << i;
  }
  // Beyond the cap the oldest give way, and none outlives the header time limit.
  EXPECT_TRUE(WaitFor([&] { return f.server->WaitingConnections() <= 16; }, 5000ms));
  EXPECT_TRUE(WaitFor([&] { return slow.stillOpen.load() == 0; }, 10000ms))
      << slow.stillOpen.load() << " slow connections still open";
  EXPECT_EQ(f.server->WaitingConnections(), 0);
}

// An event stream opened on a raw socket: the status line of its answer, and the socket kept.
struct RawStream {
  std::unique_ptr<platform::Socket> socket;
  std::string head;  // what arrived up to the end of the header
  int Status() const { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }
};

RawStream OpenStream(int port, const std::string& session) {
  RawStream stream;
  auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(port)}, 2000ms);
  if (!s.ok()) return stream;
  stream.socket = std::move(s.value());
  const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Console-Session: " + session + "\r\n\r\n";
  if (!stream.socket->Write(request, 2000ms).ok()) return stream;
  char buffer[4096];
  auto end = std::chrono::steady_clock::now() + 5s;
  while (stream.head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto n = stream.socket->Read(buffer, sizeof buffer, 500ms);
    if (n.ok() && *n == 0) break;
    if (n.ok()) stream.head.append(buffer, *n);
  }
  return stream;
}

TEST(ConsoleServerTest, AFullHouseIsToldApartAndClosedTabsGiveTheirStreamsBackWithinSeconds) {
  ServerFixture f;
  const int port = f.server->Port();
  std::vector<RawStream> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(OpenStream(port, f.session));
    ASSERT_EQ(streams.back().Status(), 200) << i << ": " << streams.back().head;
  }
  // One more: the page hears that there are too many consoles, not that the service stopped.
  RawStream refused = OpenStream(port, f.session);
  EXPECT_EQ(refused.Status(), 503) << refused.head;
  char buffer[512];
  auto n = refused.socket->Read(buffer, sizeof buffer, 2000ms);
  std::string body = refused.head + (n.ok() ? std::string(buffer, *n) : std::string());
  EXPECT_NE(body.find("too many consoles open"), std::string::npos) << body;

  // The tabs close without a word: their streams are noticed as dead within a few seconds.
  const auto closed = std::chrono::steady_clock::now();
  streams.clear();
  RawStream again;
  ASSERT_TRUE(WaitFor([&] {
    again = OpenStream(port, f.session);
    return again.Status() == 200;
  }, 8000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 7s);
}

TEST(ConsoleServerTest, ABurstOfSilentConnectionsLeavesNoThreadsBehind) {
  ServerFixture f(nullptr, [](ConsoleServerOptions& o) {
    o.headerTimeout = 1000ms;
    o.maxWaitingConnections = 16;
  });
  std::vector<std::unique_ptr<platform::Socket>> silent;
  for (int i = 0; i < 200; ++i) {
    auto s = platform::Network::Default().Connect({"127.0.0.1", static_cast<std::uint16_t>(f.server->Port())}, 2000ms);
    if (s.ok()) silent.push_back(std::move(s.value()));
  }
  // Never more threads than may be open (16 waiting, 32 admitted, 16 more); the token holder is
  // answered meanwhile.
  int most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, f.server->RunningConnections());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, 16 + 32 + 16);
  auto state = f.client->Get("/state", f.WithToken());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // Once they have timed out, every thread has ended without anyone joining it.
  EXPECT_TRUE(WaitFor([&] { return f.server->RunningConnections() <= 1; }, 5000ms))
      << f.server->RunningConnections();
}

TEST(ConsoleServerTest, SixtyCommandsAtOnceAreAllAnswered) {
  ServerFixture f;
  // As many at once as fit below the cap of connections that have not shown their session yet
  // (64): beyond it the oldest waiting ones give way, which the test above shows. A slow build
  // reads the headers late, so more would depend on the machine's speed.
  constexpr int kClients = 60;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  std::atomic<bool> go{false};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      net::HttpClient c("127.0.0.1", f.server->Port());
      // Generous: under the sanitizers on a busy machine, the threads take their time.
      c.SetTimeout(std::chrono::seconds(60));
      auto res = c.Post("/command/tray", f.WithToken(), json{{"message", 0x200}}.dump(), "application/json");
      (res && res->status == 200 ? answered : failed)++;
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  EXPECT_EQ(failed.load(), 0);
}

TEST(ConsoleServerTest, EveryChangeReachesAnOpenPageAtOnce) {
  ServerFixture f;
  std::mutex mutex;
  std::condition_variable arrived;
  std::string received;
  std::atomic<bool> done{false};
  net::HttpClient events("127.0.0.1", f.server->Port());
  std::thread reader([&] {
    events.Get("/events", f.WithToken(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      arrived.notify_all();
      return !done.load();
    });
  });
  auto waitFor = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 1s, [&] { return received.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(waitFor("\"trayIcon\":\"Run\""));
  // A job's report, from another thread: on the page within a fraction of a second.
  auto start = std::chrono::steady_clock::now();
  f.slot.Apply([](TfMang& c) {
    c.BackupDisplay("Task: 42%", "Doing Backup");
    c.SetProgress(42);
  });
  EXPECT_TRUE(waitFor("\"progress\":42"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  {
    std::lock_guard lock(f.promptMutex);
    f.prompts.push_back({"7", "Information", "Please insert disk [2]", "information", {"ok", "cancel"}});
  }
  EXPECT_TRUE(waitFor("Please insert disk [2]"));
  auto answer = f.Command("answer", {{"id", "7"}, {"answer", "cancel"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(json::parse(answer->body)["ok"].get<bool>());
  EXPECT_EQ(f.answers, std::vector<std::string>{"cancel"});
  // Stopping the server ends the open stream.
  f.server.reset();
  done = true;
  reader.join();
}

TEST(ConsoleServerTest, CommandsRunInTheServiceThreadAndAStopDoesNotWaitForThem) {
  // A service thread that never gets round to the work: the request ends when the server stops.
  std::atomic<int> posted{0};
  ServerFixture f([&](std::function<void()>) {
    ++posted;
    return true;
  });
  std::thread request([&] { f.Command("pause"); });
  ASSERT_TRUE(WaitFor([&] { return posted.load() == 1; }));
  auto start = std::chrono::steady_clock::now();
  f.server.reset();
  request.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(f.timerOn);  // the command never ran
}

TEST(ConsoleServerTest, HelpServesTheHelpFileOrSaysItIsMissing) {
  ServerFixture f;
  f.commands->mConsoleClick();
  auto missing = f.client->Get("/help?context=30", f.WithToken());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_NE(missing->body.find("Mivo.Hlp"), std::string::npos);
  EXPECT_NE(missing->body.find("is missing"), std::string::npos);
  WriteFileBytes(f.folder.path() / "Mivo.Hlp", "help bytes");
  auto found = f.client->Get("/help?context=30", f.WithToken());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, "help bytes");
}

}  // namespace
}  // namespace ombrel
