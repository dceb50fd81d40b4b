// Given Winsock on loopback (under Wine in CI), the Windows network keeps the contracts the FTP
// client relies on: connections both ways with bounded waits, a listener for data connections,
// a finish that waits for the peer, and the socket helpers of the web console. And notice
// commands run within a job object that the time-out ends as a whole.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/Network.h"
#include "platform/Process.h"

namespace ombrel::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: the client's end and the listener's accepted end.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Socket> client;
  std::unique_ptr<Socket> server;
};

Pair Connected(const std::string& ip) {
  Pair pair;
  Network& network = Network::Default();
  auto listener = network.Listen(ip);
  EXPECT_TRUE(listener.ok()) << listener.status().message();
  if (!listener.ok()) return pair;
  pair.listener = std::move(*listener);
  auto client = network.Connect(pair.listener->Address(), 5s);
  EXPECT_TRUE(client.ok()) << client.status().message();
  if (!client.ok()) return pair;
  pair.client = std::move(*client);
  auto server = pair.listener->Accept(5s);
  EXPECT_TRUE(server.ok()) << server.status().message();
  if (server.ok()) pair.server = std::move(*server);
  return pair;
}

TEST(WindowsNetworkTest, ConnectsBothWaysAndKnowsTheAddresses) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Pair pair = Connected(ip);
    ASSERT_TRUE(pair.server && pair.client);
    const NetAddress listening = pair.listener->Address();
    EXPECT_EQ(listening.ip, ip);
    EXPECT_NE(listening.port, 0);
    EXPECT_EQ(pair.client->PeerAddress().port, listening.port);
    EXPECT_EQ(pair.server->PeerAddress().port, pair.client->LocalAddress().port);
    EXPECT_EQ(pair.server->PeerAddress().ip, ip);

    ASSERT_TRUE(pair.client->Write("USER anna\r\n", 5s).ok());
    char buffer[64];
    ASSERT_TRUE(ReadExactly(*pair.server, buffer, 11, 5s).ok());
    EXPECT_EQ(std::string(buffer, 11), "USER anna\r\n");
    ASSERT_TRUE(pair.server->Write("331 ok\r\n", 5s).ok());
    ASSERT_TRUE(ReadExactly(*pair.client, buffer, 8, 5s).ok());
    EXPECT_EQ(std::string(buffer, 8), "331 ok\r\n");

    // The peer's end reads as 0 bytes, and the address stays known afterwards.
    pair.server.reset();
    auto got = pair.client->Read(buffer, sizeof buffer, 5s);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, 0u);
    EXPECT_EQ(pair.client->PeerAddress().port, listening.port);
  }
}

TEST(WindowsNetworkTest, WaitsEndAtTheirTimeOutsAndFailuresSayWhy) {
  Network& network = Network::Default();
  Pair pair = Connected("127.0.0.1");
  ASSERT_TRUE(pair.client);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  auto silent = pair.client->Read(buffer, sizeof buffer, 300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.status().message().find("timed out"), std::string::npos) << silent.status().message();
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);

  auto nobody = pair.listener->Accept(200ms);
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.status().message().find("timed out"), std::string::npos) << nobody.status().message();

  // A port nobody listens on: refused, with the address in the message.
  NetAddress closed;
  {
    auto listener = network.Listen("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    closed = (*listener)->Address();
  }
  auto refused = network.Connect(closed, 5s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("connect to 127.0.0.1:" + std::to_string(closed.port)), std::string::npos)
      << refused.status().message();

  auto name = network.Connect(NetAddress{"example.invalid", 21}, 1s);
  EXPECT_FALSE(name.ok());
  EXPECT_FALSE(network.Listen("not an address").ok());
}

TEST(WindowsNetworkTest, ResolvesNamesAndPassesNumbersThrough) {
  Network& network = Network::Default();
  auto local = network.Resolve("localhost", 10s);
  ASSERT_TRUE(local.ok()) << local.status().message();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0] == "127.0.0.1" || (*local)[0] == "::1") << (*local)[0];
  for (const std::string numeric : {"192.0.2.7", "2001:db8::1"}) {
    auto same = network.Resolve(numeric, 1s);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, std::vector<std::string>{numeric});
  }
  EXPECT_FALSE(network.Resolve("", 1s).ok());
  EXPECT_TRUE(IsNumericAddress("::1"));
  EXPECT_FALSE(IsNumericAddress("localhost"));
}

TEST(WindowsNetworkTest, FinishWaitsUntilThePeerHasReadEverything) {
  Pair pair = Connected("127.0.0.1");
  ASSERT_TRUE(pair.server && pair.client);
  // More than the socket buffers hold: the write itself has to wait for the reader.
  const std::string data(4 << 20, 'z');
  std::size_t received = 0;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      auto got = pair.server->Read(buffer, sizeof buffer, 10s);
      if (!got.ok() || *got == 0) break;
      received += *got;
    }
    pair.server.reset();  // as an FTP server ends the data connection once it has the file
  });
  Status written = pair.client->Write(data, 10s);
  Status finished = written.ok() ? pair.client->Finish(10s) : written;
  reader.join();
  ASSERT_TRUE(finished.ok()) << finished.message();
  EXPECT_EQ(received, data.size());
}

// What the peer sends while Finish waits for its end stays readable afterwards.
TEST(WindowsNetworkTest, FinishKeepsWhatThePeerSendsForReading) {
  Pair pair = Connected("127.0.0.1");
  ASSERT_TRUE(pair.server && pair.client);
  ASSERT_TRUE(pair.client->Write("QUIT\r\n", 5s).ok());
  std::thread peer([&] {
    char buffer[16];
    if (ReadExactly(*pair.server, buffer, 6, 5s).ok()) (void)pair.server->Write("221 bye\r\n", 5s);
    pair.server.reset();
  });
  Status finished = pair.client->Finish(10s);
  peer.join();
  ASSERT_TRUE(finished.ok()) << finished.message();
  std::string got;
  char buffer[4];
  for (;;) {
    auto n = pair.client->Read(buffer, sizeof buffer, 5s);
    ASSERT_TRUE(n.ok()) << n.status().message();
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "221 bye\r\n");
}

TEST(WindowsNetworkTest, FinishFailsWhenThePeerNeverTakesTheData) {
  Pair pair = Connected("127.0.0.1");
  ASSERT_TRUE(pair.server && pair.client);
  ASSERT_TRUE(pair.client->Write("partial", 5s).ok());
  Status finished = pair.client->Finish(300ms);
  ASSERT_FALSE(finished.ok());
  EXPECT_NE(finished.message().find("did not take the data"), std::string::npos) << finished.message();
}

// A listening port is the listener's alone: another socket cannot bind it, even one that asks
// to reuse addresses.
TEST(WindowsNetworkTest, AListeningPortIsTheListenersAlone) {
  auto listener = Network::Default().Listen("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  SOCKET raw = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(raw, INVALID_SOCKET);
  BOOL yes = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons((*listener)->Address().port);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  EXPECT_NE(::bind(raw, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::closesocket(raw);
}

// Not a test: the program a timed-out notice command leaves running (started by the test below
// through cmd.exe). It marks its life with a named event and sleeps.
TEST(WindowsNetworkTest, DISABLED_Sleeper) {
  HANDLE alive = ::CreateEventW(nullptr, TRUE, FALSE, L"Local\\OmbrelSpawnWithinSleeper");
  ASSERT_NE(alive, nullptr);
  ::Sleep(60000);
}

std::string ThisProgram() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::string(path, path + n);  // ASCII in the test's folder
}

TEST(SpawnWithinTest, ExitCodesEnvironmentAndTimeOut) {
  struct Case {
    std::string commandLine;
    std::vector<std::pair<std::string, std::string>> environment;
    int code;
  };
  const std::vector<Case> cases = {
      {"cmd.exe /c exit 7", {}, 7},
      {"cmd.exe /c exit 0", {}, 0},
      // The variables reach the program, in place of one of the same name in any case.
      {"cmd.exe /c exit %OMBREL_CODE%", {{"OMBREL_CODE", "9"}}, 9},
      {"cmd.exe /c exit %OMBREL_OWN%", {{"Ombrel_Own", "11"}}, 11},
      // Standard input is NUL: a program that reads it ends at once.
      {"cmd.exe /c set /p LINE= & exit 3", {}, 3},
  };
  ASSERT_TRUE(::SetEnvironmentVariableW(L"OMBREL_OWN", L"1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine);
    SpawnOptions options;
    options.environment = c.environment;
    options.timeout = 30s;
    auto code = SpawnWithin(SplitCommandLine(c.commandLine), options);
    ASSERT_TRUE(code.ok()) << code.status().message();
    EXPECT_EQ(*code, c.code);
  }
  auto missing = SpawnWithin({"no-such-program-ombrel.exe"}, SpawnOptions{});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("no-such-program-ombrel.exe"), std::string::npos);
}

TEST(SpawnWithinTest, TheTimeOutEndsTheWholeProcessTree) {
  SpawnOptions options;
  options.timeout = 8s;
  // cmd.exe starts the sleeper and waits for it: the sleeper is the grandchild.
  const std::vector<std::string> args = {"cmd.exe", "/c", ThisProgram(), "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=WindowsNetworkTest.DISABLED_Sleeper"};
  const auto start = std::chrono::steady_clock::now();
  StatusOr<int> code = Status::Error("not run");
  std::thread spawner([&] { code = SpawnWithin(args, options); });
  // The sleeper has started before the time-out...
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    HANDLE alive = ::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\OmbrelSpawnWithinSleeper");
    started = alive != nullptr;
    if (started) ::CloseHandle(alive);
    else ::Sleep(50);
  }
  spawner.join();
  EXPECT_TRUE(started) << "the sleeper did not start";
  ASSERT_FALSE(code.ok());
  EXPECT_NE(code.status().message().find("did not end within 8 s"), std::string::npos) << code.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // ...and is gone after it: its event goes with its last handle.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    HANDLE alive = ::OpenEventW(SYNCHRONIZE, FALSE, L"Local\\OmbrelSpawnWithinSleeper");
    gone = alive == nullptr;
    if (!gone) {
      ::CloseHandle(alive);
      ::Sleep(100);
    }
  }
  EXPECT_TRUE(gone) << "the program cmd.exe started still runs";
}

}  // namespace
}  // namespace ombrel::platform
