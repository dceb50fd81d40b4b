// Given real servers on loopback (a scripted FTP server that records every command, a test FTP
// proxy, SOCKS servers and the vsftpd daemon), the FTP client sends exactly the commands of the
// upload (connect, log in, TYPE I, SYST, CWD, DELE, PASV or PORT, APPE), stores the bytes, reports
// its status kinds with their texts, fails cleanly on every refusal, and never waits past its
// time-out; and fetches files (RETR) into new private files, checked against SIZE, leaving nothing
// behind when the file is missing or the server ends the transfer early.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/FtpClient.h"
#include "platform/FileSystem.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestFiles.h"

namespace ombrel::net {
namespace {

using ombrel::testing::TempFolder;

using ombrel::testing::CommandsByConnection;
using ombrel::testing::kPeersScript;
using ombrel::testing::PeerProcess;
using ombrel::testing::ReadFileBytes;
using ::testing::ElementsAre;
using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPython[] = "/usr/bin/python3";
// The tests search status texts and messages for this and for kProxyPassword, so both are strings
// that no ordinary message would hold.
constexpr char kPassword[] = "s3cret-pw";
constexpr char kProxyPassword[] = "pr0xy-pw";

// The scripted FTP server with its folder and command log.
class ScriptedServer {
 public:
  // Serves root/ and keeps the command log beside it, outside the served tree. `script` is JSON
  // that makes the server misbehave in the named ways; "{}" changes nothing. File and Put go
  // straight to the disk, so content is checked without the client's help. Commands groups the log
  // by connection number, counting from 1.
  explicit ScriptedServer(const std::string& script = "{}") {
    std::filesystem::create_directories(dir_.path() / "root");
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        kPython, kPeersScript, "ftp-server", "--root", dir_.path() / "root", "--log", dir_.path() / "commands.jsonl",
        "--user", "user", "--password", kPassword, "--script", script, "--lifetime", "120"});
  }
  std::uint16_t port() const { return process_->port(); }
  std::string File(const std::string& name) const { return ReadFileBytes(dir_.path() / ("root/" + name)); }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(dir_.path() / ("root/" + name), std::ios::binary) << content;
  }
  std::map<int, std::vector<std::string>> Commands() const {
    return CommandsByConnection(dir_.path() / "commands.jsonl");
  }

 private:
  // Declared before process_ and so destroyed after it: the server process object goes first and
  // its folder afterwards.
  TempFolder dir_;
  std::unique_ptr<PeerProcess> process_;
};

// A client with recording event handlers.
struct Recorded {
  std::vector<std::pair<int, std::string>> statuses;
  // -1 stands for "not called", which could otherwise not be told from a reported count of 0.
  std::int64_t workBegin = -1;
  std::vector<std::int64_t> work;

  // The handlers keep a pointer to this object, so it has to outlive the client and must not be
  // moved or copied in its place. The tests declare it ahead of the client, which is then
  // destroyed first.
  void Attach(FtpClient& client) {
    client.OnStatus = [this](TIdStatus status, const std::string& text) { statuses.emplace_back(status, text); };
    client.OnWorkBegin = [this](std::int64_t count) { workBegin = count; };
    client.OnWork = [this](std::int64_t count) { work.push_back(count); };
  }
  bool Has(TIdStatus status) const {
    for (const auto& s : statuses) {
      if (s.first == status) return true;
    }
    return false;
  }
  std::string AllText() const {
    std::string all;
    for (const auto& s : statuses) all += s.second + "\n";
    return all;
  }
};

// Gives a client that is set up but not connected, so a test can still change the user, time-out
// or proxy before Connect. The 10 s time-out is replaced where a test is about waiting.
std::unique_ptr<FtpClient> MakeClient(std::uint16_t port, Recorded& recorded, bool passive = true) {
  auto client = std::make_unique<FtpClient>();
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  client->SetPassive(passive);
  client->SetUsername("user");
  client->SetPassword(kPassword);
  client->SetTimeout(std::chrono::seconds(10));
  recorded.Attach(*client);
  return client;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  // The content must show lost, doubled or shifted blocks. i * 7 alone would repeat every 256
  // bytes; i / 251 breaks this: byte 0 is 0, and byte 256 is (1792 + 1) & 255 = 1.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return data;
}

// One volume the way the upload sends it: connect, CWD, DELE (failure ignored), APPE, disconnect.
Status UploadVolume(FtpClient& client, const std::string& folder, const std::string& name,
                    const std::string& content) {
  // The first step that fails decides the result and the later ones are skipped, but Disconnect
  // runs in any case, so the same client can be used for the next volume. A failed Delete does not
  // count.
  Status status = client.Connect();
  if (status.ok()) status = client.ChangeDir(folder);
  if (status.ok()) {
    (void)client.Delete(name);
    std::istringstream source(content);
    status = client.Append(source, static_cast<std::int64_t>(content.size()), name);
  }
  client.Disconnect();
  return status;
}

std::vector<std::string> ExpectedVolumeCommands(const std::string& folder, const std::string& name,
                                                const std::string& dataCommand,
                                                const std::string& user = "user",
                                                const std::string& password = kPassword) {
  // Compared as a complete list, so any further command on the connection fails a test. An empty
  // password is logged as "PASS" without a blank, and Disconnect adds no line of its own.
  return {"USER " + user, password.empty() ? std::string("PASS") : "PASS " + password, "TYPE I", "SYST",
          "CWD " + folder, "DELE " + name, dataCommand, "APPE " + name};
}

TEST(FtpClient, StoresVolumesPassiveAndActiveWithTheCommandsThatTravel) {
  ScriptedServer server;
  const std::string content = Pattern(200 * 1024 + 17);
  for (bool passive : {true, false}) {
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded, passive);
    const std::string name = passive ? "p.zar" : "a.zar";
    ASSERT_TRUE(UploadVolume(*client, "/", name, content).ok());
    EXPECT_EQ(server.File(name), content);
    EXPECT_EQ(recorded.workBegin, static_cast<std::int64_t>(content.size()));
    ASSERT_FALSE(recorded.work.empty());
    // OnWork reports a running total, not the size of each block, so the last value is the whole
    // size and the values do not go down.
    EXPECT_EQ(recorded.work.back(), static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(std::is_sorted(recorded.work.begin(), recorded.work.end()));
    // The list is exact and in order. ftpReady comes twice, once for the connection and once after
    // the transfer, so the kind alone does not tell the two apart.
    EXPECT_THAT(recorded.statuses,
                ElementsAre(std::pair<int, std::string>(hsResolving, "Resolving hostname 127.0.0.1."),
                            std::pair<int, std::string>(hsConnecting, "Connecting to 127.0.0.1."),
                            std::pair<int, std::string>(hsConnected, "Connected."),
                            std::pair<int, std::string>(ftpReady, "Connection established"),
                            std::pair<int, std::string>(ftpTransfer, "Starting FTP transfer"),
                            std::pair<int, std::string>(ftpReady, "Transfer complete"),
                            std::pair<int, std::string>(hsDisconnecting, "Disconnecting."),
                            std::pair<int, std::string>(hsDisconnected, "Disconnected.")));
    EXPECT_FALSE(client->Connected());
  }
  auto commands = server.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_THAT(commands[1], ElementsAreArray(ExpectedVolumeCommands("/", "p.zar", "PASV")));
  // The port in the PORT command changes from run to run, so its start is checked alone and the
  // entry is then cut to the bare word, which lets the rest be compared as a list. The count of 8
  // has to hold before index 6 is used.
  ASSERT_EQ(commands[2].size(), 8u);
  EXPECT_THAT(commands[2][6], HasSubstr("PORT 127,0,0,1,"));
  commands[2][6] = "PORT";
  EXPECT_THAT(commands[2], ElementsAreArray(ExpectedVolumeCommands("/", "a.zar", "PORT")));
}

TEST(FtpClient, ThreeVolumesTravelOverThreeConnectionsInOrder) {
  ScriptedServer server;
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  const char* names[] = {"Daily.zar", "Daily.002", "Daily.003"};
  for (const char* name : names) ASSERT_TRUE(UploadVolume(*client, "/", name, Pattern(70000)).ok());
  auto commands = server.Commands();
  ASSERT_EQ(commands.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(commands[i + 1], ElementsAreArray(ExpectedVolumeCommands("/", names[i], "PASV")));
    EXPECT_EQ(server.File(names[i]), Pattern(70000));
  }
}

TEST(FtpClient, AnonymousLoginWithAnEmptyMailSendsAnEmptyPassword) {
  ScriptedServer server;
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  client->SetUsername("Anonymous");
  client->SetPassword("");
  ASSERT_TRUE(UploadVolume(*client, "/", "x.zar", "abc").ok());
  EXPECT_THAT(server.Commands()[1], ElementsAreArray(ExpectedVolumeCommands("/", "x.zar", "PASV", "Anonymous", "")));
}

TEST(FtpClient, AnUndeletableRemoteFileIsExtended) {
  ScriptedServer server(R"({"fail_dele": true})");
  server.Put("v.zar", "old-");
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  ASSERT_TRUE(client->Connect().ok());
  // The refused DELE is an ordinary failure with the server's 550 in its text; the connection
  // stays open, which is what lets an upload ignore it and go on.
  Status deleted = client->Delete("v.zar");
  EXPECT_FALSE(deleted.ok());
  EXPECT_THAT(deleted.message(), HasSubstr("550"));
  EXPECT_TRUE(client->Connected());
  std::istringstream source("new");
  ASSERT_TRUE(client->Append(source, 3, "v.zar").ok());
  EXPECT_EQ(server.File("v.zar"), "old-new");
}

TEST(FtpClient, ServerRefusalsFailTheStepAndKeepPasswordsOut) {
  struct Case {
    const char* script;
    const char* failingStep;  // "connect", "cwd", "append" or "" (all works)
    bool aborted;             // ftpAborted reported
  };
  // An error answer to SYST must not stop the login, so that case goes through. The two append
  // cases break the transfer itself, and they alone report ftpAborted.
  const Case cases[] = {
      {R"({"refuse_login": true})", "connect", false},
      {R"({"refuse_cwd": true})", "cwd", false},
      {R"({"syst_500": true})", "", false},
      {R"({"drop_data": true, "drop_data_after": 100000})", "append", true},
      {R"({"answer_426": true})", "append", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedServer server(c.script);
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded);
    // 3 MiB is far more than the 100000 bytes after which the server drops the data connection, so
    // the break falls inside the transfer.
    const std::string content = Pattern(3 * 1024 * 1024);
    Status connected = client->Connect();
    // A failed step hands its status on instead of running the next one, so `append` ends up with
    // the first failure and its text.
    Status cwd = connected.ok() ? client->ChangeDir("/") : connected;
    std::istringstream source(content);
    Status append = cwd.ok() ? client->Append(source, static_cast<std::int64_t>(content.size()), "v.zar") : cwd;
    const std::string step = c.failingStep;
    EXPECT_EQ(connected.ok(), step != "connect");
    EXPECT_EQ(cwd.ok(), step != "connect" && step != "cwd");
    EXPECT_EQ(append.ok(), step.empty());
    if (step == "connect") {
      EXPECT_FALSE(client->Connected());
    }
    EXPECT_EQ(recorded.Has(ftpAborted), c.aborted);
    EXPECT_THAT(append.message() + recorded.AllText(), Not(HasSubstr(kPassword)));
    client->Disconnect();
  }
}

TEST(FtpClient, ASilentServerEndsInTheTimeOut) {
  struct Case {
    const char* script;
    bool connects;
  };
  // Without silent_on the server does not even answer the connection, so Connect runs into the
  // time-out; with it, everything before the named command is answered.
  const Case cases[] = {
      {R"({"silent": true})", false},
      {R"({"silent": true, "silent_on": "CWD"})", true},
      {R"({"silent": true, "silent_on": "APPE"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptedServer server(c.script);
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded);
    client->SetTimeout(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    Status status = client->Connect();
    EXPECT_EQ(status.ok(), c.connects) << status.message();
    if (status.ok()) status = client->ChangeDir("/");
    if (status.ok()) {
      std::istringstream source("data");
      status = client->Append(source, 4, "v.zar");
    }
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // After a time-out the client is no longer connected: on an open connection a late reply could
    // be taken for the answer to the next command.
    EXPECT_FALSE(client->Connected());
  }
}

TEST(FtpClient, AServerThatTricklesEndsInTheCommandDeadline) {
  // One byte every 100 ms never reaches the silence time-out; the conversation's deadline ends it.
  PeerProcess trickle({kPython, kPeersScript, "trickle", "--text", "220-", "--interval", "0.1", "--lifetime", "60"});
  Recorded recorded;
  auto client = MakeClient(trickle.port(), recorded);
  // The 5 s of silence are not reached with a byte every 0.1 s, so the 1.5 s command deadline has
  // to end the wait. The message gives it in whole seconds, hence 2 s.
  client->SetTimeout(std::chrono::seconds(5));
  client->SetCommandTimeout(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  Status status = client->Connect();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("no complete reply within 2 s"));
  // 1400 ms leaves some tolerance below 1500 ms; staying under 4 s shows that the 5 s time-out was
  // not what ended the wait.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_FALSE(client->Connected());
}

TEST(FtpClient, ReplyTextsShownHaveTheirControlCharactersEscaped) {
  ScriptedServer server(R"({"refuse_cwd": true, "cwd_text": "550 \u001b[2J\u001b]0;owned\u0007 gone"})");
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  ASSERT_TRUE(client->Connect().ok());
  Status status = client->ChangeDir("/x");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("550 \\x1B[2J\\x1B]0;owned\\x07 gone"));
  EXPECT_EQ(status.message().find('\x1b'), std::string::npos);
  client->Disconnect();
}

TEST(FtpClient, AConnectionWhosePeerHasGoneStillNamesIt) {
  // "send to :0: Broken pipe" told nobody where the data was going.
  Network& network = Network::Default();
  StatusOr<std::unique_ptr<Listener>> listener = network.Listen("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  const NetAddress address = (*listener)->Address();
  StatusOr<std::unique_ptr<Socket>> socket = network.Connect(address, std::chrono::seconds(5));
  ASSERT_TRUE(socket.ok());
  (*listener)->Accept(std::chrono::seconds(5)).value().reset();  // the peer closes at once
  Status written = Status::Ok();
  const std::string block(1 << 20, 'x');
  // The first writes can succeed after the peer has closed, since the system buffers them before
  // the reset arrives. So the loop writes up to 64 blocks of 1 MiB until one fails.
  for (int i = 0; i < 64 && written.ok(); ++i) written = (*socket)->Write(block, std::chrono::seconds(5));
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.message(), HasSubstr("send to " + address.ToString()));
  EXPECT_EQ((*socket)->PeerAddress().ToString(), address.ToString());
}

TEST(FtpClient, FinishingWaitsForASlowPeerAsLongAsItKeepsTaking) {
  // The final reply of a transfer is awaited only once the server has the bytes still under way;
  // that wait is measured by progress, not by the clock. A receiver with a small window holds the
  // bytes in the sender's queue, as a slow link does.
  struct Receiver {
    int listener = -1;
    std::uint16_t port = 0;
    Receiver() {
      listener = socket(AF_INET, SOCK_STREAM, 0);
      int small = 4096;
      // Set before listen, because an accepted socket takes its buffer size from the listener and
      // the window is agreed when the connection is made.
      setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
      socklen_t length = sizeof address;
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
      listen(listener, 1);
    }
    ~Receiver() { close(listener); }
  };
  const std::string data(16 * 1024, 'd');
  for (bool keepsTaking : {false, true}) {
    SCOPED_TRACE(keepsTaking ? "a slow peer" : "a peer that takes nothing");
    Receiver receiver;
    StatusOr<std::unique_ptr<Socket>> socket =
        Network::Default().Connect(NetAddress{"127.0.0.1", receiver.port}, std::chrono::seconds(5));
    ASSERT_TRUE(socket.ok());
    int peer = accept(receiver.listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Success means that the system has taken the bytes, not the peer: 16 KiB do not fit in the
    // small receive buffer, so part of them waits in the sender's queue.
    ASSERT_TRUE((*socket)->Write(data, std::chrono::seconds(5)).ok());
    std::size_t received = 0;
    std::thread reader;
    if (keepsTaking) {
      // Reads of at most 2048 bytes need at least 8 rounds for 16384 bytes, each followed by 40 ms
      // of sleep, so taking it all lasts about 320 ms, well over the 150 ms given to Finish.
      reader = std::thread([&] {
        char buffer[2048];
        for (;;) {
          ssize_t n = recv(peer, buffer, sizeof buffer, 0);
          // recv gives 0 once Finish has ended the sending side. Without that, join below would
          // wait forever, as the socket is still open at that point.
          if (n <= 0) break;
          received += static_cast<std::size_t>(n);
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      });
    }
    auto start = std::chrono::steady_clock::now();
    Status finished = (*socket)->Finish(std::chrono::milliseconds(150));
    auto took = std::chrono::steady_clock::now() - start;
    if (keepsTaking) {
      EXPECT_TRUE(finished.ok()) << finished.message();
      EXPECT_GT(took, std::chrono::milliseconds(150));  // longer than the time-out, while moving
      // `received` is a plain variable written by the reader thread, so it may be read only after
      // join.
      reader.join();
      EXPECT_EQ(received, data.size());
    } else {
      ASSERT_FALSE(finished.ok());
      EXPECT_THAT(finished.message(), HasSubstr("not taken by the peer"));
      EXPECT_LT(took, std::chrono::seconds(3));
    }
    close(peer);
  }
}

TEST(FtpClient, ForeignConnectionsDoNotExtendTheActiveModeWait) {
  // The server never opens the data connection, while someone else keeps connecting to the
  // client's port: each of those is refused, and the one wait still ends on time.
  ScriptedServer server(R"({"never_connect": true})");
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded, /*passive=*/false);
  client->SetTimeout(std::chrono::seconds(1));
  std::atomic<bool> stop{false};
  std::atomic<int> foreign{0};
  std::thread intruder([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 0 means that the client's port is not known yet. The first loop polls the server's log for
    // it, and the second one connects to it until `stop` is set.
    int port = 0;
    while (!stop && port == 0 && std::chrono::steady_clock::now() < until) {
      std::map<int, std::vector<std::string>> commands;
      try {
        commands = server.Commands();
      } catch (const std::exception&) {
        // a line still being written
      }
      // Indexing the map creates an empty list while nothing is logged yet, so the loop simply
      // finds no command.
      for (const std::string& command : commands[1]) {
        if (command.rfind("PORT ", 0) != 0) continue;
        std::vector<int> numbers;
        std::stringstream text(command.substr(5));
        for (std::string n; std::getline(text, n, ',');) numbers.push_back(std::stoi(n));
        // PORT carries four address numbers and two for the port, high byte first: 156,64 is 156 *
        // 256 + 64 = 40000. Another count of numbers leaves port at 0 and the log is read again.
        if (numbers.size() == 6) port = numbers[4] * 256 + numbers[5];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!stop && std::chrono::steady_clock::now() < until) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // The source is a different loopback address from the FTP server's, which is what lets the
      // client tell these connections from the one it waits for.
      inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ++foreign;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(client->Connect().ok());
  auto start = std::chrono::steady_clock::now();
  std::istringstream source("data");
  Status status = client->Append(source, 4, "v.zar");
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  intruder.join();
  ASSERT_FALSE(status.ok());
  // The message names the 1 s time-out as the length of the whole wait. Had each foreign
  // connection started it anew, one every 100 ms would have kept it running until the intruder's
  // own limit.
  EXPECT_THAT(status.message(), HasSubstr("did not connect within 1 s"));
  EXPECT_LT(took, std::chrono::seconds(4));
  // Without a foreign connection the test would pass and prove nothing.
  EXPECT_GT(foreign.load(), 0);
}

TEST(FtpClient, NamesWithLineBreaksAreRefusedBeforeSending) {
  ScriptedServer server;
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  ASSERT_TRUE(client->Connect().ok());
  // FTP commands end at a line break, so the rest of such a name would be read by the server as a
  // command of its own.
  EXPECT_FALSE(client->ChangeDir("/a\r\nDELE b").ok());
  EXPECT_FALSE(client->Delete("x\nDELE y").ok());
  std::istringstream source("data");
  // The length 5 is needed: from a plain literal the string would stop at the zero byte and be
  // just "v".
  EXPECT_FALSE(client->Append(source, 4, std::string("v\0zar", 5)).ok());
  EXPECT_TRUE(client->ChangeDir("/").ok());
  client->Disconnect();
  // The list is exact: none of the three refused names put anything on the wire, not even a PASV
  // for the Append, and the connection stayed usable for CWD.
  EXPECT_THAT(server.Commands()[1], ElementsAre("USER user", "PASS " + std::string(kPassword), "TYPE I", "SYST", "CWD /"));

  FtpClient bad;
  // A host name with a line break must fail too; with an FTP proxy the host is sent inside USER,
  // SITE or OPEN.
  bad.SetHost("127.0.0.1\r\nSITE x");
  EXPECT_FALSE(bad.Connect().ok());
}

TEST(FtpClient, PassiveDataGoesToTheControlPeerNotToTheNamedAddress) {
  // The server names a documentation address that is not reachable; the client must not go there.
  ScriptedServer server(R"({"masquerade": "192.0.2.55"})");
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  // A client that went to the named address would wait there in vain, and the short time-out then
  // ends the test soon.
  client->SetTimeout(std::chrono::seconds(3));
  ASSERT_TRUE(UploadVolume(*client, "/", "m.zar", "masqueraded").ok());
  EXPECT_EQ(server.File("m.zar"), "masqueraded");
}

// --- downloads -------------------------------------------------------------------------------

std::unique_ptr<platform::FileSystem> LocalFiles(const TempFolder& dir) {
  auto made = platform::NewFileSystem({"", dir.path().string()});
  if (!made.ok()) throw std::runtime_error(made.status().message());
  return std::move(*made);
}

TEST(FtpClient, RetrievesIntoANewPrivateFilePassiveAndActive) {
  ScriptedServer server;
  const std::string content = Pattern(300 * 1024 + 3);
  server.Put("v.zar", content);
  TempFolder dir;
  auto files = LocalFiles(dir);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded, passive);
    // Each round has its own target because RetrieveFile creates a new file and fails if one is
    // there.
    const std::string target = (dir.path() / (passive ? "p.zar" : "a.zar")).string();
    ASSERT_TRUE(client->Connect().ok());
    Status status = client->RetrieveFile("v.zar", *files, target);
    client->Disconnect();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(ReadFileBytes(target), content);
    struct stat st {};
    // lstat looks at the entry itself, so a link in place of the file would not pass with the mode
    // of its target.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(recorded.workBegin, static_cast<std::int64_t>(content.size()));
    ASSERT_FALSE(recorded.work.empty());
    EXPECT_EQ(recorded.work.back(), static_cast<std::int64_t>(content.size()));
  }
  // SIZE goes ahead of the data connection, and its answer is the count given to OnWorkBegin.
  // There is no CWD because the test does not ask for one.
  EXPECT_THAT(server.Commands()[1], ElementsAre("USER user", "PASS " + std::string(kPassword), "TYPE I", "SYST",
                                                "SIZE v.zar", "PASV", "RETR v.zar"));
  EXPECT_THAT(server.Commands()[2][5], HasSubstr("PORT"));
}

TEST(FtpClient, ARetrieveThatFailsLeavesNoFileBehind) {
  struct Case {
    std::string label;
    std::string script;
    std::string remote;         // the file asked for ("v.zar" exists on the server)
    std::string localBefore;    // "file" or "link": something already at the local path
    std::string error;          // a pattern the message holds; empty: the retrieve succeeds
    bool retrSent;
  };
  // The bytes that arrive are checked against SIZE: 1000 of 50000 when cut, 50000 of 50007 when
  // SIZE claims 7 more. Without SIZE there is nothing to compare with and the result is taken.
  const std::vector<Case> cases = {
      {"missing file", "{}", "gone.zar", "", "has no file gone\\.zar", false},
      {"data connection closed early", R"({"retr_cut": 1000})", "v.zar", "", "ended after 1000 of 50000 bytes", true},
      {"SIZE larger than what comes", R"({"size_extra": 7})", "v.zar", "", "ended after 50000 of 50007 bytes", true},
      // Which connection the client finds closed first depends on timing.
      {"control connection closed", R"({"retr_hangup": true})", "v.zar", "", "FTP server|data connection", true},
      {"a file is there already", "{}", "v.zar", "file", "cannot create", false},
      {"a link is there already", "{}", "v.zar", "link", "cannot create", false},
      {"no SIZE: what arrives is taken", R"({"no_size": true})", "v.zar", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedServer server(c.script);
    server.Put("v.zar", Pattern(50000));
    TempFolder dir;
    auto files = LocalFiles(dir);
    const std::string target = (dir.path() / "fetched.zar").string();
    const std::string elsewhere = (dir.path() / "elsewhere").string();
    if (c.localBefore == "file") std::ofstream(target) << "mine";
    // The link points to a file that does not exist; if it were followed, the download would
    // create `elsewhere`, which is checked below.
    if (c.localBefore == "link") std::filesystem::create_symlink(elsewhere, target);
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded);
    client->SetTimeout(std::chrono::seconds(5));
    ASSERT_TRUE(client->Connect().ok());
    Status status = client->RetrieveFile(c.remote, *files, target);
    client->Disconnect();
    const std::vector<std::string> commands = server.Commands()[1];
    // With something at the local path RETR must not be sent: the local file is created first, so
    // no transfer starts that has nowhere to go.
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "RETR " + c.remote) != commands.end(), c.retrSent);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(ReadFileBytes(target), Pattern(50000));
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), ContainsRegex(c.error));
    EXPECT_THAT(status.message(), Not(HasSubstr(kPassword)));
    if (c.localBefore == "file") {
      EXPECT_EQ(ReadFileBytes(target), "mine");
    } else if (c.localBefore == "link") {
      EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(target)));
      EXPECT_FALSE(std::filesystem::exists(elsewhere));
    } else {
      // symlink_status does not follow links, so a dangling link left behind would count as
      // existing too.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    }
  }
}

// --- FTP proxies -----------------------------------------------------------------------------

TEST(FtpClient, EachFtpProxyKindLogsInWithItsSequence) {
  // `kind` is the number by which the test proxy knows the sequence. It stands beside the client's
  // own enum value, so the two sides are not derived from each other.
  struct Case {
    TIdFtpProxyType type;
    int kind;
    std::string proxyUser;
    std::string proxyPassword;
  };
  const std::vector<Case> cases = {
      {TIdFtpProxyType::fpcmUserSite, 0, "", ""},         {TIdFtpProxyType::fpcmUserSite, 0, "puser", kProxyPassword},
      {TIdFtpProxyType::fpcmSite, 1, "", ""},             {TIdFtpProxyType::fpcmSite, 1, "puser", kProxyPassword},
      {TIdFtpProxyType::fpcmOpen, 2, "", ""},             {TIdFtpProxyType::fpcmOpen, 2, "puser", kProxyPassword},
      {TIdFtpProxyType::fpcmUserPass, 3, "puser", ""},    {TIdFtpProxyType::fpcmUserPass, 3, "puser", kProxyPassword},
      {TIdFtpProxyType::fpcmTransparent, 4, "", ""},      {TIdFtpProxyType::fpcmTransparent, 4, "puser", kProxyPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " proxy user '" + c.proxyUser + "'");
    ScriptedServer server;
    TempFolder dir;
    PeerProcess proxy({kPython, kPeersScript, "ftp-proxy", "--kind", std::to_string(c.kind), "--log",
                       dir.path() / "proxy.jsonl", "--proxy-user", c.proxyUser, "--proxy-password",
                       c.proxyPassword, "--upstream-port", std::to_string(server.port()), "--lifetime", "120"});
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded);
    client->SetProxySettings({c.type, "127.0.0.1", proxy.port(), c.proxyUser, c.proxyPassword});
    ASSERT_TRUE(UploadVolume(*client, "/", "v.zar", "through the proxy").ok());
    EXPECT_EQ(server.File("v.zar"), "through the proxy");
    EXPECT_THAT(recorded.AllText(), Not(HasSubstr(kProxyPassword)));

    const std::string site = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> login;
    // Except for kind 3, a proxy user is logged in with a USER and PASS pair of its own, ahead of
    // the login at the site. Without a proxy user that pair is left out.
    if (!c.proxyUser.empty() && c.kind != 3) login = {"USER " + c.proxyUser, "PASS " + c.proxyPassword};
    switch (c.kind) {
      case 0: login.insert(login.end(), {"USER user@" + site, "PASS " + std::string(kPassword)}); break;
      case 1: login.insert(login.end(), {"SITE " + site, "USER user", "PASS " + std::string(kPassword)}); break;
      case 2: login.insert(login.end(), {"OPEN " + site, "USER user", "PASS " + std::string(kPassword)}); break;
      case 3:
        // Kind 3 packs both logins into one pair: USER holds the user, the proxy user and the
        // site, joined by @. The proxy password follows the site's password after another @, which
        // is left out when the proxy password is empty.
        login = {"USER user@" + c.proxyUser + "@" + site,
                 "PASS " + std::string(kPassword) + (c.proxyPassword.empty() ? "" : "@" + c.proxyPassword)};
        break;
      case 4: login.insert(login.end(), {"USER user", "PASS " + std::string(kPassword)}); break;
    }
    for (const char* after : {"TYPE I", "SYST", "CWD /", "DELE v.zar", "PASV", "APPE v.zar"}) login.push_back(after);
    EXPECT_THAT(CommandsByConnection(dir.path() / "proxy.jsonl")[1], ElementsAreArray(login));
    // Past the login the proxy sees the ordinary upload, and the server sees a plain login without
    // the proxy's user or password.
    EXPECT_THAT(server.Commands()[1], ElementsAreArray(ExpectedVolumeCommands("/", "v.zar", "PASV")));
  }
}

TEST(FtpClient, AnEmptyProxyHostMeansAPlainConnection) {
  ScriptedServer server;
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  // Kind, user and password are set, but the host is empty, and the host alone decides: no proxy
  // login is sent.
  client->SetProxySettings({TIdFtpProxyType::fpcmUserSite, "", 21, "puser", kProxyPassword});
  ASSERT_TRUE(UploadVolume(*client, "/", "v.zar", "plain").ok());
  EXPECT_THAT(server.Commands()[1], ElementsAreArray(ExpectedVolumeCommands("/", "v.zar", "PASV")));
}

// --- SOCKS -----------------------------------------------------------------------------------

// dante on a free port, configured for this test; `method` is "none" or "username".
class Dante {
 public:
  // The config stream is a temporary that is closed at the end of its statement, so the file is
  // complete before dante is started. bind and bindreply are allowed beside connect because active
  // mode needs them.
  explicit Dante(const std::string& method) : port_(ombrel::testing::FreePort()) {
    std::ofstream(dir_.path() / "danted.conf") << "logoutput: " << (dir_.path() / "danted.log").string() << "\n"
                                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                                        << "external: 127.0.0.1\n"
                                        << "clientmethod: none\n"
                                        << "socksmethod: " << method << "\n"
                                        << "user.privileged: root\n"
                                        << "user.unprivileged: nobody\n"
                                        << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                        << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                        << "  command: connect bind bindreply\n"
                                        << "  log: connect disconnect error\n}\n";
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        kPython, kPeersScript, "watch", "--lifetime", "120", "--", "/usr/sbin/danted", "-f",
        dir_.path() / "danted.conf", "-p", dir_.path() / "danted.pid"});
    // A constructor cannot use ASSERT, so the outcome is kept for the test to check with ready().
    ready_ = ombrel::testing::WaitForPort(port_);
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // How many finished sessions dante reports that carried `bytes` from the client to the server
  // (data connections: CONNECT in passive mode, BIND in active mode).
  int SessionsCarrying(std::int64_t bytes) const {
    std::istringstream log(ReadFileBytes(dir_.path() / "danted.log"));
    // \b on both sides keeps 100000 from matching inside a longer number. The number may stand
    // anywhere in the line, so a download of that size counts as well as an upload.
    const std::regex amount("\\b" + std::to_string(bytes) + "\\b");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      // The " ]" marks the line written when a session closes; counting the opening line too would
      // count the same session twice.
      bool finished = line.find("tcp/connect ]") != std::string::npos || line.find("tcp/bindreply ]") != std::string::npos;
      if (finished && std::regex_search(line, amount)) ++count;
    }
    return count;
  }
  std::string Log() const { return ReadFileBytes(dir_.path() / "danted.log"); }

 private:
  TempFolder dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

bool HaveDante() { return access("/usr/sbin/danted", X_OK) == 0; }

TEST(FtpClient, SocksFourAndFiveThroughDanteCarryControlAndDataConnections) {
  if (!HaveDante()) GTEST_SKIP() << "dante-server is not installed";
  Dante dante("none");
  ASSERT_TRUE(dante.ready());
  ScriptedServer server;
  // Counts the four uploads (two SOCKS versions, each passive and active). Each is followed by a
  // download, hence 2 * transfers = 8 sessions at the end.
  int transfers = 0;
  for (SocksVersion version : {SocksVersion::svSocks4, SocksVersion::svSocks5}) {
    for (bool passive : {true, false}) {
      SCOPED_TRACE(std::string(version == SocksVersion::svSocks4 ? "SOCKS 4" : "SOCKS 5") +
                   (passive ? " passive" : " active"));
      Recorded recorded;
      auto client = MakeClient(server.port(), recorded, passive);
      client->SetHost("localhost");
      client->SetSocks(SocksInfo{version, "127.0.0.1", dante.port()});
      const std::string name = "s" + std::to_string(++transfers) + ".zar";
      Status status = UploadVolume(*client, "/", name, Pattern(100000));
      ASSERT_TRUE(status.ok()) << status.message() << "\n" << dante.Log();
      EXPECT_EQ(server.File(name), Pattern(100000));
      // The client resolves the SOCKS server first, so the text names that one and not
      // "localhost", the FTP host.
      EXPECT_EQ(recorded.statuses.at(0).second, "Resolving hostname 127.0.0.1.");
      // And back: the download takes the same ways.
      TempFolder dir;
      ASSERT_TRUE(client->Connect().ok());
      status = client->RetrieveFile(name, *LocalFiles(dir), (dir.path() / name).string());
      client->Disconnect();
      ASSERT_TRUE(status.ok()) << status.message() << "\n" << dante.Log();
      EXPECT_EQ(ReadFileBytes(dir.path() / name), Pattern(100000));
    }
  }
  // Every data connection went through dante (which logs a session when it has closed it).
  for (int i = 0; i < 50 && dante.SessionsCarrying(100000) < 2 * transfers; ++i) {
    // At most 50 rounds of 100 ms, 5 s in all, as the log can lag behind the end of a transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(dante.SessionsCarrying(100000), 2 * transfers) << dante.Log();
}

TEST(FtpClient, SocksFourAPassesTheHostName) {
  // dante has no SOCKS 4A: the test's own SOCKS server stands in.
  ScriptedServer server;
  TempFolder dir;
  PeerProcess socks({kPython, kPeersScript, "socks", "--log", dir.path() / "socks.jsonl", "--user", "", "--lifetime", "120"});
  Recorded recorded;
  auto client = MakeClient(server.port(), recorded);
  // SOCKS 4A sends the name itself, so the client must not resolve "localhost"; the request log
  // would then hold an address.
  client->SetHost("localhost");
  client->SetSocks(SocksInfo{SocksVersion::svSocks4A, "127.0.0.1", socks.port(),
                             SocksAuthentication::saNoAuthentication, "ident", ""});
  ASSERT_TRUE(UploadVolume(*client, "/", "v.zar", "4a").ok());
  EXPECT_EQ(server.File("v.zar"), "4a");
  auto requests = CommandsByConnection(dir.path() / "socks.jsonl");
  // Two requests: the control connection and, in passive mode, one data connection. The data port
  // changes from run to run, so just the start of the second is compared.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], ElementsAre("SOCKS4A localhost:" + std::to_string(server.port()) + " user=ident"));
  EXPECT_THAT(requests[2][0], HasSubstr("SOCKS4A localhost:"));
}

// SOCKS 5 with user name and password: dante checks them against a system account, which a test
// may create only when it runs as root; otherwise the test's own SOCKS server checks them.
TEST(FtpClient, SocksFiveWithUserNameAndPassword) {
  const std::string user = "ombrelsocks";
  const std::string password = "Sx-9pass";
  struct UserRemover {
    explicit UserRemover(std::string name) : name(std::move(name)) {}
    ~UserRemover() { [[maybe_unused]] int rc = std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
    std::string name;
  };
  // Declared ahead of dante and so destroyed after it: the daemon's object is gone before the
  // account it checks is removed.
  std::unique_ptr<UserRemover> removeUser;
  std::unique_ptr<Dante> dante;
  std::unique_ptr<PeerProcess> own;
  TempFolder dir;
  std::uint16_t port = 0;
  if (geteuid() == 0 && HaveDante()) {
    // The shell reads this as (id or useradd) and then chpasswd, so the password is set whether
    // the account was there or has just been made.
    std::string create = "id -u " + user + " >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin " + user +
                         " && echo '" + user + ":" + password + "' | chpasswd";
    ASSERT_EQ(std::system(create.c_str()), 0);
    // The account exists only for this test: it is removed however the test ends.
    removeUser = std::make_unique<UserRemover>(user);
    dante = std::make_unique<Dante>("username");
    ASSERT_TRUE(dante->ready());
    port = dante->port();
  } else {
    own = std::make_unique<PeerProcess>(std::vector<std::string>{
        kPython, kPeersScript, "socks", "--log", dir.path() / "socks.jsonl", "--user", user, "--password", password,
        "--lifetime", "120"});
    port = own->port();
  }
  ScriptedServer server;
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    Recorded recorded;
    auto client = MakeClient(server.port(), recorded);
    client->SetSocks(SocksInfo{SocksVersion::svSocks5, "127.0.0.1", port, SocksAuthentication::saUsernamePassword,
                               user, right ? password : "wrong"});
    Status status = UploadVolume(*client, "/", "v.zar", "auth");
    EXPECT_EQ(status.ok(), right) << status.message();
    EXPECT_THAT(status.message() + recorded.AllText(), Not(HasSubstr(password)));
    if (right) {
      EXPECT_EQ(server.File("v.zar"), "auth");
    }
  }
}

// --- a real FTP daemon -----------------------------------------------------------------------

TEST(FtpClient, VsftpdStoresAnAnonymousUpload) {
  if (access("/usr/sbin/vsftpd", X_OK) != 0) GTEST_SKIP() << "vsftpd is not installed";
  if (geteuid() != 0) GTEST_SKIP() << "vsftpd's anonymous upload needs root to start";
  TempFolder dir;
  // vsftpd refuses an anonymous root that is writable, so root is made 0555 and the uploads go to
  // incoming, which is handed to ftp, the account that anonymous sessions run under.
  std::filesystem::create_directories(dir.path() / "root/incoming");
  std::filesystem::create_directories(dir.path() / "empty");
  ASSERT_EQ(std::system(("chown ftp:ftp '" + (dir.path() / "root/incoming").string() + "'").c_str()), 0);
  chmod((dir.path() / "root").c_str(), 0555);
  const std::uint16_t port = ombrel::testing::FreePort();
  // background=NO keeps the daemon a child of the watch process. anon_other_write_enable is what
  // permits DELE; without it the second upload would be added to the first.
  std::ofstream(dir.path() / "vsftpd.conf") << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
                                     << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                                     << "write_enable=YES\nanon_upload_enable=YES\nanon_other_write_enable=YES\n"
                                     << "anon_root=" << (dir.path() / "root").string() << "\nno_anon_password=YES\n"
                                     << "seccomp_sandbox=NO\nsecure_chroot_dir=" << (dir.path() / "empty").string()
                                     << "\nxferlog_enable=NO\nanon_umask=022\nconnect_from_port_20=NO\n";
  PeerProcess vsftpd({kPython, kPeersScript, "watch", "--lifetime", "120", "--", "/usr/sbin/vsftpd", dir.path() / "vsftpd.conf"});
  ASSERT_TRUE(ombrel::testing::WaitForPort(port));
  const std::string content = Pattern(1024 * 1024 + 5);
  for (bool passive : {true, false}) {
    Recorded recorded;
    auto client = MakeClient(port, recorded, passive);
    client->SetUsername("Anonymous");
    client->SetPassword("backup@example.org");
    // The folder is given as the anonymous user sees it: anon_root is "/" in the session, so this
    // is root/incoming on the disk.
    Status status = UploadVolume(*client, "/incoming/", "Daily.zar", content);
    ASSERT_TRUE(status.ok()) << status.message();
    // The second run deletes what the first stored, so the file holds one copy.
    EXPECT_EQ(ReadFileBytes(dir.path() / "root/incoming/Daily.zar"), content);
  }
}

}  // namespace
}  // namespace ombrel::net
