// Given the Windows service host, its control pipe, the registry and the event messages (run
// under Wine in CI): control requests reach the service's handlers in its own thread with the
// states a service control manager is told, the pipe is the service account's and the
// administrators' only, and registry keys and values are the system's.
//
// Started from a test program the host cannot reach a service control manager, so it runs the
// service in the foreground; the SCM's controls take the same road as the pipe's requests there.
// Wine sends no shutdown control, so "shutdown" is sent through the pipe. The Wine smoke suite
// (scripts/windows-service-test.sh) drives the real service control manager.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#undef CreateFile

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/PathText.h"
#include "platform/ProgramStart.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"
#include "platform/fake/FakeEventLog.h"
#include "platform/windows/WindowsControlChannel.h"
#include "platform/windows/WindowsText.h"
#include "tests/support/TestFiles.h"

namespace ombrel::platform {
namespace {

using ombrel::testing::TempFolder;

// Records each handler call with the thread it ran in and the state reported meanwhile.
class RecordingModule final : public ServiceModule {
 public:
  RecordingModule() : ServiceModule("fTest") {}
  void ServiceStart(bool& started) override {
    Record("start");
    started = true;
  }
  void ServicePause(bool& paused) override {
    Record("pause");
    paused = true;
  }
  void ServiceContinue(bool& continued) override {
    Record("continue");
    continued = true;
  }
  void ServiceStop(bool& stopped) override {
    Record("stop");
    stopped = true;
  }
  void ServiceShutdown() override { Record("shutdown"); }
  std::string ServiceRequest(const std::string& request) override {
    Record(request);
    if (request == "fail") throw std::runtime_error("failed as asked");
    return R"({"ok":true,"message":"echo"})";
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void Record(const std::string& what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(what + "@" + std::string(ServiceStateName(State())));
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

class WindowsServiceHostTest : public ::testing::Test {
 protected:
  std::string Socket() const { return folder_.home() + std::string(kControlSocketName); }
  // The request's answer, waiting for the service to come up first.
  std::string Ask(const std::string& request) {
    for (int i = 0; i < 200; ++i) {
      auto answer = SendControlRequest(Socket(), request, 10000);
      if (answer.ok() && answer->find("starting") == std::string::npos &&
          answer->find("start pending") == std::string::npos) {
        return *answer;
      }
      ::Sleep(25);
    }
    return "no answer";
  }
  TempFolder folder_{"svchost"};
};

// Given a service run by the host, pause, continue, a request of its own, an unknown one and
// shutdown reach the handlers in one service thread, each with its pending state reported, and
// the answers carry the new state; after shutdown the host ends with 0.
TEST_F(WindowsServiceHostTest, ControlsReachTheHandlersInTheServiceThread) {
  FakeEventLog log;
  ServiceApplicationOptions options;
  options.programFolder = folder_.home();
  options.executablePath = folder_.home() + "MivoSvr.exe";
  options.silent = true;
  ServiceApplication application(options, log);
  RecordingModule module;
  auto run = std::async(std::launch::async, [&] { return application.Run(module); });

  const struct {
    std::string request;
    std::string answerHas;
  } kCases[] = {
      {"status", R"("state":"running")"},
      {"continue", "the service is not paused"},
      {"pause", R"({"ok":true,"state":"paused"})"},
      {"pause", "the service is not running"},
      {"continue", R"({"ok":true,"state":"running"})"},
      {"echo", R"("message":"echo")"},
      {"fail", "failed as asked"},
      {"shutdown", R"({"ok":true,"state":"stopped"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_NE(Ask(c.request).find(c.answerHas), std::string::npos) << c.request << " should answer " << c.answerHas;
  }
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(module.calls(),
            (std::vector<std::string>{"start@start pending", "pause@pause pending", "continue@continue pending",
                                      "echo@running", "fail@running", "shutdown@stop pending"}));
  for (std::thread::id id : module.threads()) EXPECT_EQ(id, module.threads().front());
  EXPECT_NE(module.threads().front(), std::this_thread::get_id());
  // The pipe is gone with the service.
  EXPECT_FALSE(SendControlRequest(Socket(), "status", 1000).ok());
}

// Given a running service, "stop" runs the stop handler and a second host for the same program
// folder is refused while the first one serves.
TEST_F(WindowsServiceHostTest, StopEndsTheServiceAndOneFolderHasOneService) {
  FakeEventLog log;
  ServiceApplicationOptions options;
  options.programFolder = folder_.home();
  options.executablePath = folder_.home() + "MivoSvr.exe";
  options.silent = true;
  ServiceApplication application(options, log);
  RecordingModule module;
  auto run = std::async(std::launch::async, [&] { return application.Run(module); });
  ASSERT_NE(Ask("status").find("running"), std::string::npos);

  auto second = StartControlServer(
      Socket(), [](const std::string&) { return std::string("x"); }, nullptr);
  EXPECT_FALSE(second.ok());

  EXPECT_NE(Ask("stop").find(R"("ok":true)"), std::string::npos);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(module.calls().back(), "stop@stop pending");
}

// Given one program folder spelled in several ways, the pipe is the same; another folder's
// differs.
TEST(WindowsControlPipeTest, OneFolderOnePipeName) {
  const std::wstring name = windows::ControlPipeName("C:/Program Files/Ombrel/MivoSvr.ctl");
  EXPECT_EQ(name.rfind(L"\\\\.\\pipe\\ombrel-", 0), 0u);
  EXPECT_EQ(windows::ControlPipeName("c:\\PROGRAM FILES\\ombrel\\mivosvr.ctl"), name);
  EXPECT_NE(windows::ControlPipeName("C:/Program Files/Ombrel2/MivoSvr.ctl"), name);
}

// Given a control server, its pipe allows the process's own account and the administrators and
// nobody else, and a client that sends no request line gets no answer and does no harm.
TEST(WindowsControlPipeTest, ThePipeIsTheAccountsAndTheAdministratorsOnly) {
  TempFolder folder("pipe");
  const std::string socket = folder.home() + "MivoSvr.ctl";
  std::atomic<int> served{0};
  auto server = StartControlServer(
      socket,
      [&served](const std::string& request) {
        ++served;
        return "answer to " + request;
      },
      nullptr);
  ASSERT_TRUE(server.ok()) << server.status().message();

  HANDLE pipe = ::CreateFileW(windows::ControlPipeName(socket).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::CloseHandle(pipe);  // without a request line
  ASSERT_NE(dacl, nullptr);
  std::vector<std::wstring> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
    sids.push_back(sid);
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  auto security = windows::ControlPipeSecurity();
  ASSERT_TRUE(security.ok());
  ASSERT_EQ(sids.size(), 2u);
  EXPECT_NE(security->find(L"(A;;GA;;;" + sids[0] + L")"), std::wstring::npos);
  EXPECT_EQ(sids[1], L"S-1-5-32-544");  // BUILTIN\Administrators

  auto answer = SendControlRequest(socket, "status", 10000);
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(*answer, "answer to status");
  EXPECT_EQ(served, 1);
  server->reset();
  bool refused = true;
  EXPECT_FALSE(SendControlRequest(socket, "status", 1000, &refused).ok());
  EXPECT_FALSE(refused);
}

// Given a control server, a client that connects and sends nothing delays no other: a request sent
// meanwhile is answered at once; with eight such clients one more is told that the service is
// busy; and the server stops without waiting for them.
TEST(WindowsControlPipeTest, SilentClientsDelayNeitherOthersNorTheStop) {
  TempFolder folder("pipe");
  const std::string socket = folder.home() + "MivoSvr.ctl";
  auto server = StartControlServer(socket, [](const std::string& request) { return "answer to " + request; }, nullptr);
  ASSERT_TRUE(server.ok()) << server.status().message();
  const std::wstring name = windows::ControlPipeName(socket);
  std::vector<HANDLE> silent;
  auto connect = [&] {
    for (int i = 0; i < 50; ++i) {
      HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (pipe != INVALID_HANDLE_VALUE) return pipe;
      ::WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
  };
  silent.push_back(connect());
  ASSERT_NE(silent.back(), INVALID_HANDLE_VALUE);
  auto started = std::chrono::steady_clock::now();
  auto answer = SendControlRequest(socket, "status", 10000);
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(*answer, "answer to status");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  while (silent.size() < 8) {
    silent.push_back(connect());
    ASSERT_NE(silent.back(), INVALID_HANDLE_VALUE) << silent.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto busy = SendControlRequest(socket, "status", 10000);
  ASSERT_TRUE(busy.ok()) << busy.status().message();
  EXPECT_NE(busy->find("busy"), std::string::npos) << *busy;

  started = std::chrono::steady_clock::now();
  server->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (HANDLE pipe : silent) ::CloseHandle(pipe);
}

// The console's token file is kept ("keep": true) only when it is private: a file written as the
// service writes it is; one with the folder's access list, a folder or a file that is not there is
// not.
TEST(WindowsPrivateFileTest, TheServicesAccessListIsPrivateAnInheritedOneIsNot) {
  TempFolder folder("private");
  const std::string plain = folder.home() + "plain.txt";
  std::ofstream(PathFromUtf8(plain)) << "{}";
  EXPECT_FALSE(IsPrivateFile(plain));
  EXPECT_FALSE(IsPrivateFile(folder.home() + "missing"));
  EXPECT_FALSE(IsPrivateFile(folder.home()));
  const std::string path = folder.home() + "Console.token";
  ASSERT_TRUE(WritePrivateFile(path, "{}").ok());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(windows::WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool kept = ::GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED);
  ::LocalFree(descriptor);
  if (!kept) GTEST_SKIP() << "this system does not keep the access list a file is made with (Wine)";
  EXPECT_TRUE(IsPrivateFile(path));
}

// Given registry keys under HKEY_CURRENT_USER, keys and values are written, read back (key paths
// without regard to case), and removed with everything below them.
TEST(WindowsRegistryTest, KeysAndValuesAreTheSystems) {
  Registry registry("");
  const std::string key = "HKEY_CURRENT_USER\\Software\\OmbrelTest" + std::to_string(::GetCurrentProcessId());
  const std::string source = key + "\\fServ";
  EXPECT_FALSE(registry.KeyExists(key));
  EXPECT_FALSE(registry.WriteString(source, "EventMessageFile", "x").ok());  // the key must exist
  ASSERT_TRUE(registry.CreateKey(source).ok());
  ASSERT_TRUE(registry.CreateKey(source).ok());  // a second time changes nothing
  ASSERT_TRUE(registry.WriteString(source, "EventMessageFile", "C:\\Prog\\MivoSvr.exe").ok());
  ASSERT_TRUE(registry.WriteInteger(source, "TypesSupported", 255).ok());
  ASSERT_TRUE(registry.WriteString(source, "Text", "Straße").ok());

  std::string other = source;
  for (char& c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(registry.KeyExists(other));
  EXPECT_EQ(registry.ReadString(other, "EventMessageFile"), "C:\\Prog\\MivoSvr.exe");
  EXPECT_EQ(registry.ReadString(source, "Text"), "Straße");
  EXPECT_EQ(registry.ReadInteger(source, "TypesSupported"), 255u);
  EXPECT_EQ(registry.ReadInteger(source, "EventMessageFile"), std::nullopt);  // not a number
  EXPECT_EQ(registry.ReadString(source, "Missing"), std::nullopt);
  EXPECT_TRUE(registry.KeyExists(std::string(kEventLogApplicationKey)));
  EXPECT_FALSE(registry.CreateKey("HKEY_NOWHERE\\x").ok());

  ASSERT_TRUE(registry.DeleteKey(key).ok());
  EXPECT_FALSE(registry.KeyExists(source));
  EXPECT_FALSE(registry.KeyExists(key));
  EXPECT_TRUE(registry.DeleteKey(key).ok());  // missing: nothing to do
}

#ifdef MIVOSVR_PATH
// Given the service's program file as its event source's message file, every event number the
// service writes shows the entry's own text, and the categories have their names.
TEST(WindowsEventMessagesTest, TheProgramCarriesTheTextsOfItsEntries) {
  std::string path = MIVOSVR_PATH;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;  // the build folder, as Wine sees it
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  HMODULE program =
      ::LoadLibraryExW(std::filesystem::path(path).wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr) << ::GetLastError();
  auto text = [program](DWORD id, const wchar_t* insertion) {
    wchar_t buffer[256] = {};
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insertion)};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, program, id,
                                          0x409, buffer, 256, reinterpret_cast<va_list*>(args));
    std::wstring out(buffer, length);
    while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r')) out.pop_back();
    return out;
  };
  for (DWORD id : {0u, 1001u, 1008u, 1020u, 1099u})
    EXPECT_EQ(text(id, L"Service - started"), L"Service - started") << id;
  EXPECT_EQ(text(1, L""), L"Service");
  EXPECT_EQ(text(2, L""), L"Console");
  EXPECT_EQ(text(3, L""), L"Backup");
  ::FreeLibrary(program);
}
#endif

}  // namespace
}  // namespace ombrel::platform
