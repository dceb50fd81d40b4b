// Given an archive of several volumes in a local folder and the scripted FTP server, the upload
// sends each volume over a connection of its own under a temporary name (STOR, never APPE),
// checks its size, and then moves the new set in place of the previous one with renames, so that
// the server holds the previous set whole or the new one whole whatever fails, and the upload
// says OK only for the new one. Upload-only folders work or fail clearly; what a dead run of the
// task left is settled.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/FtpUpload.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

using ombrel::testing::CommandsByConnection;
using ombrel::testing::PeerProcess;
using ombrel::testing::ReadFileBytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr char kPassword[] = "pw-4711";

class UploadFixture {
 public:
  explicit UploadFixture(const std::string& script = "{}") {
    char pattern[] = "/tmp/ombrel-upload-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ + "/root/backup");
    fs::create_directories(dir_ + "/local");
    server_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", ombrel::testing::kPeersScript, "ftp-server", "--root", dir_ + "/root", "--log",
        dir_ + "/commands.jsonl", "--user", "user", "--password", kPassword, "--script", script, "--lifetime", "120"});
    client_.SetHost("127.0.0.1");
    client_.SetPort(server_->port());
    client_.SetPassive(true);
    client_.SetUsername("user");
    client_.SetPassword(kPassword);
    client_.SetTimeout(std::chrono::seconds(10));
  }
  ~UploadFixture() {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Local() const { return dir_ + "/local/"; }
  std::string Remote(const std::string& name) const { return dir_ + "/root/backup/" + name; }
  void MakeVolume(const std::string& name, std::size_t size, char fill) const {
    std::ofstream(Local() + name, std::ios::binary) << std::string(size, fill);
  }
  void PutRemote(const std::string& name, const std::string& bytes) const {
    std::ofstream(Remote(name), std::ios::binary) << bytes;
  }
  // The files in the server's folder, each with its bytes.
  std::map<std::string, std::string> RemoteFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_ + "/root/backup")) {
      files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    }
    return files;
  }
  // The same, each file shown by its size and first byte.
  std::map<std::string, std::string> RemoteSummary() const { return Summary(RemoteFiles()); }
  static std::map<std::string, std::string> Summary(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> shown;
    for (const auto& [name, bytes] : files) shown[name] = std::to_string(bytes.size()) + " " + bytes.substr(0, 1);
    return shown;
  }
  platform::Status Upload() {
    FtpVolumeCallbacks callbacks;
    callbacks.fileExists = [](const std::string& path) { return fs::exists(path); };
    callbacks.deleteFile = [](const std::string& path) { fs::remove(path); };
    callbacks.volumeStarted = [this](const std::string& name) { started.push_back(name); };
    callbacks.unverified = [this](const std::string& text) { unverified.push_back(text); };
    callbacks.warning = [this](const std::string& text) { warnings.push_back(text); };
    callbacks.taskName = "Nightly";
    return UploadVolumes(client_, Local(), "/backup/", "Daily.zar", callbacks);
  }
  std::map<int, std::vector<std::string>> Commands() const { return CommandsByConnection(dir_ + "/commands.jsonl"); }
  net::FtpClient& client() { return client_; }

  std::vector<std::string> started;
  std::vector<std::string> unverified;
  std::vector<std::string> warnings;

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> server_;
  net::FtpClient client_;
};

// The commands with the run's token written as TOKEN.
std::vector<std::string> WithoutToken(std::vector<std::string> commands) {
  for (std::string& command : commands) {
    for (const char* kind : {".part", ".old", ".new", ".journal", ".commit", ".rollback"}) {
      const std::size_t at = command.rfind(kind);
      if (at != std::string::npos && at >= 9 && command[at - 9] == '.') command.replace(at - 8, 8, "TOKEN");
    }
  }
  return commands;
}

const std::vector<std::string> kLogin = {"USER user", "PASS " + std::string(kPassword), "TYPE I", "SYST", "CWD /backup/"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The previous set (four volumes) and the new one (three).
const std::map<std::string, std::string> kOldSet = {{"Daily.zar", std::string(3000, 'o')},
                                                    {"Daily.002", std::string(3000, 'p')},
                                                    {"Daily.003", std::string(3000, 'q')},
                                                    {"Daily.004", std::string(100, 'r')}};
const std::map<std::string, std::string> kNewSet = {{"Daily.zar", std::string(150000, 'a')},
                                                    {"Daily.002", std::string(150000, 'b')},
                                                    {"Daily.003", std::string(1000, 'c')}};

void MakeSets(const UploadFixture& f) {
  for (const auto& [name, bytes] : kOldSet) f.PutRemote(name, bytes);
  for (const auto& [name, bytes] : kNewSet) std::ofstream(f.Local() + name, std::ios::binary) << bytes;
}

TEST(UploadVolumes, ANewSetReplacesThePreviousOneWhole) {
  UploadFixture f;
  MakeSets(f);
  f.MakeVolume("Daily.005", 10, 'x');  // after a gap: not part of the archive
  platform::Status status = f.Upload();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(f.started, ElementsAre("Daily.zar", "Daily.002", "Daily.003"));
  // The previous set's fourth volume went too, and nothing of the run is left.
  EXPECT_EQ(f.RemoteFiles(), kNewSet);
  auto commands = f.Commands();
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_THAT(WithoutToken(commands[1]),
              ElementsAreArray(Concat(kLogin, {"PASV", "NLST", "PASV", "STOR Daily.zar.TOKEN.new",
                                               "RNFR Daily.zar.TOKEN.new", "RNTO Daily.zar.TOKEN.journal"})));
  for (int conn = 2; conn <= 4; ++conn) {
    const std::string name = conn == 2 ? "Daily.zar" : "Daily.00" + std::to_string(conn - 1);
    EXPECT_THAT(WithoutToken(commands[conn]),
                ElementsAreArray(Concat(kLogin, {"PASV", "STOR " + name + ".TOKEN.part", "SIZE " + name + ".TOKEN.part"})));
  }
  // The commit: the record first, then the previous set aside, the new one in, the rest away.
  std::vector<std::string> commit = WithoutToken(commands[5]);
  ASSERT_GE(commit.size(), 9u);
  EXPECT_THAT(std::vector<std::string>(commit.begin() + 5, commit.begin() + 9),
              ElementsAre("RNFR Daily.zar.TOKEN.journal", "RNTO Daily.zar.TOKEN.commit", "PASV", "NLST"));
  EXPECT_THAT(commit, ::testing::Contains("RNTO Daily.004.TOKEN.old"));
  EXPECT_THAT(commit, ::testing::Contains("DELE Daily.004.TOKEN.old"));
  for (const auto& [conn, list] : commands) {
    for (const std::string& command : list) {
      EXPECT_NE(command.rfind("APPE", 0), 0u) << command;
      if (command.rfind("STOR", 0) == 0) {
        EXPECT_THAT(command, ::testing::AnyOf(HasSubstr(".part"), HasSubstr(".new")));
      }
    }
  }
  for (const auto& [name, bytes] : kNewSet) EXPECT_FALSE(fs::exists(f.Local() + name));
  EXPECT_FALSE(f.client().Connected());
  EXPECT_TRUE(f.warnings.empty());
}

// The connection dropped at every command of the upload, one case each: afterwards the server
// holds the previous set whole or the new set whole, nothing of the run beside it, and the upload
// says OK exactly when it is the new set.
TEST(UploadVolumes, AConnectionLostAtAnyCommandLeavesOneWholeSet) {
  std::size_t total = 0;
  {
    UploadFixture f;
    MakeSets(f);
    ASSERT_TRUE(f.Upload().ok());
    for (const auto& [conn, list] : f.Commands()) total += list.size();
  }
  ASSERT_GT(total, 40u);
  int forward = 0, back = 0;
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("connection dropped at command " + std::to_string(n));
    UploadFixture f(R"({"drop_at": )" + std::to_string(n) + "}");
    f.client().SetTimeout(std::chrono::seconds(5));
    MakeSets(f);
    platform::Status status = f.Upload();
    const std::map<std::string, std::string> remote = f.RemoteFiles();
    if (status.ok()) {
      ++forward;
      EXPECT_EQ(UploadFixture::Summary(remote), UploadFixture::Summary(kNewSet));
      EXPECT_TRUE(remote == kNewSet);
    } else {
      ++back;
      EXPECT_EQ(UploadFixture::Summary(remote), UploadFixture::Summary(kOldSet)) << status.message();
      EXPECT_TRUE(remote == kOldSet);
    }
  }
  // Both ends are reached: drops before the commit record and after it.
  EXPECT_GT(forward, 5);
  EXPECT_GT(back, 5);
}

// A stop of the run, thrown from the client's status or work event at any point of the upload:
// the stop goes on to the caller, and the server holds the previous set and nothing of the run;
// once every volume is on the server the commit no longer raises events and finishes.
TEST(UploadVolumes, AStopAtAnyEventLeavesThePreviousSetAndNothingElse) {
  struct Stop {};
  int total = 0;
  {
    UploadFixture f;
    MakeSets(f);
    f.client().OnStatus = [&](net::TIdStatus, const std::string&) { ++total; };
    f.client().OnWork = [&](std::int64_t) { ++total; };
    ASSERT_TRUE(f.Upload().ok());
  }
  ASSERT_GT(total, 20);
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("stopped at event " + std::to_string(n));
    UploadFixture f;
    MakeSets(f);
    int seen = 0;
    auto count = [&] {
      if (++seen == n) throw Stop{};
    };
    f.client().OnStatus = [&](net::TIdStatus, const std::string&) { count(); };
    f.client().OnWork = [&](std::int64_t) { count(); };
    EXPECT_THROW((void)f.Upload(), Stop);
    EXPECT_EQ(UploadFixture::Summary(f.RemoteFiles()), UploadFixture::Summary(kOldSet));
  }
}

TEST(UploadVolumes, AFailedSecondVolumeLeavesThePreviousSet) {
  UploadFixture f(R"({"drop_data": [3], "drop_data_after": 100000})");
  const std::size_t size = 4 * 1024 * 1024;
  for (const auto& [name, bytes] : kOldSet) f.PutRemote(name, bytes);
  f.MakeVolume("Daily.zar", size, 'a');
  f.MakeVolume("Daily.002", size, 'b');
  f.MakeVolume("Daily.003", size, 'c');
  platform::Status status = f.Upload();
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("Daily.002"));
  EXPECT_THAT(status.message(), HasSubstr("the previous archive on the FTP server is as it was"));
  EXPECT_EQ(f.RemoteFiles(), kOldSet);
  // The sent and the failed volume are gone locally; the unsent one is left for the job's end.
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.zar"));
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.002"));
  EXPECT_TRUE(fs::exists(f.Local() + "Daily.003"));
}

TEST(UploadVolumes, ServerRefusalsAndSilence) {
  struct Case {
    const char* script;
    const char* lastCommand;  // of the first connection
  };
  const Case cases[] = {
      {R"({"refuse_cwd": true})", "CWD /backup/"},
      {R"({"refuse_login": true})", "PASS pw-4711"},
      {R"({"silent": true, "silent_on": "SYST"})", "SYST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    UploadFixture f(c.script);
    f.client().SetTimeout(std::chrono::milliseconds(500));
    f.MakeVolume("Daily.zar", 1000, 'a');
    f.MakeVolume("Daily.002", 1000, 'b');
    EXPECT_FALSE(f.Upload().ok());
    auto commands = f.Commands();
    ASSERT_FALSE(commands[1].empty());
    EXPECT_EQ(commands[1].back(), c.lastCommand);
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_TRUE(fs::exists(f.Local() + "Daily.002"));
  }
}

// A volume of the previous set that the server will not move (a file the account may not rename):
// the commit turns back and the previous set stays; a size on the server that differs from the
// bytes sent fails before anything is moved.
TEST(UploadVolumes, ARefusalDuringTheCommitTurnsItBack) {
  for (const char* script : {R"({"refuse_rename_of": "Daily.003"})", R"({"size_extra": 7})"}) {
    SCOPED_TRACE(script);
    UploadFixture f(script);
    MakeSets(f);
    platform::Status status = f.Upload();
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("the previous archive on the FTP server is as it was"));
    EXPECT_EQ(f.RemoteFiles(), kOldSet);
  }
}

// Upload-only folders and servers that do not rename: the volumes go under their final names with
// STOR (never APPE), each checked by SIZE; where the server cannot tell the size, or will not
// replace an old file, the run fails and says why.
TEST(UploadVolumes, ServersThatDoNotRename) {
  struct Case {
    const char* script;
    bool oldFile;
    bool ok;
    const char* says;  // in the error, or in the warnings when ok
  };
  const Case cases[] = {
      {R"({"refuse_rename": true})", true, true, "does not rename files"},
      {R"({"refuse_rename": true})", false, true, "does not rename files"},
      {R"({"dropbox": true})", false, false, "did not report the size of Daily.zar"},
      {R"({"dropbox": true, "size_550": false})", false, true, "does not rename files"},
      {R"({"dropbox": true, "size_550": false})", true, false, "553 Could not create file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (c.oldFile ? " over an old archive" : ""));
    UploadFixture f(c.script);
    if (c.oldFile) f.PutRemote("Daily.zar", std::string(5000, 'o'));
    f.MakeVolume("Daily.zar", 3000, 'n');
    platform::Status status = f.Upload();
    ASSERT_EQ(status.ok(), c.ok) << status.message();
    if (c.ok) {
      EXPECT_EQ(ReadFileBytes(f.Remote("Daily.zar")), std::string(3000, 'n'));
      ASSERT_FALSE(f.warnings.empty());
      EXPECT_THAT(f.warnings[0], HasSubstr(c.says));
    } else {
      EXPECT_THAT(status.message(), HasSubstr(c.says));
    }
    for (const auto& [conn, list] : f.Commands()) {
      for (const std::string& command : list) EXPECT_NE(command.rfind("APPE", 0), 0u);
    }
  }
}

TEST(UploadVolumes, AServerWithoutSizeSaysOnceThatNothingWasChecked) {
  UploadFixture f(R"({"no_size": true})");
  f.MakeVolume("Daily.zar", 2000, 'a');
  f.MakeVolume("Daily.002", 2000, 'b');
  platform::Status status = f.Upload();
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(f.unverified.size(), 1u);
  EXPECT_THAT(f.unverified[0], HasSubstr("size of Daily.zar"));
  EXPECT_THAT(f.unverified[0], HasSubstr("502"));
  EXPECT_EQ(f.started.size(), 2u);
}

// What a run of the task that died during its upload left on the server is settled by the next
// run before it sends anything: before its commit record its files go, after it its set goes in
// (and is then replaced by the new run's own). Another task's leftovers stay.
TEST(UploadVolumes, TheNextRunSettlesWhatADeadRunLeft) {
  auto record = [](const std::string& task, int newCount, const std::string& old) {
    return "ombrel ftp run\ntask=" + task + "\nname=Daily.zar\ntoken=dead0001\nnew=" + std::to_string(newCount) +
           "\nold=" + old + "\n";
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> leftAlone;  // beside the new set afterwards
    const char* warning;
  };
  const Case cases[] = {
      {"died while sending its volumes",
       {{"Daily.zar.dead0001.journal", record("nightly", 2, "")}, {"Daily.zar.dead0001.part", "x"}},
       {},
       "temporary files were removed"},
      {"died during its commit",
       {{"Daily.zar.dead0001.commit", record("Nightly", 2, "1 2")},
        {"Daily.zar", "new1"},
        {"Daily.zar.dead0001.old", "old1"},
        {"Daily.002", "old2"},
        {"Daily.002.dead0001.part", "new2"}},
       {},
       "was put in place"},
      {"another task's run",
       {{"Daily.zar.dead0001.journal", record("Weekly", 2, "")}, {"Daily.zar.dead0001.part", "x"}},
       {{"Daily.zar.dead0001.journal", record("Weekly", 2, "")}, {"Daily.zar.dead0001.part", "x"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    for (const auto& [name, bytes] : c.before) f.PutRemote(name, bytes);
    f.MakeVolume("Daily.zar", 1000, 'n');
    platform::Status status = f.Upload();
    ASSERT_TRUE(status.ok()) << status.message();
    std::map<std::string, std::string> expected = c.leftAlone;
    expected["Daily.zar"] = std::string(1000, 'n');
    EXPECT_EQ(f.RemoteFiles(), expected);
    if (c.warning) {
      ASSERT_FALSE(f.warnings.empty());
      EXPECT_THAT(f.warnings[0], HasSubstr(c.warning));
    } else {
      EXPECT_TRUE(f.warnings.empty());
    }
  }
}

}  // namespace
}  // namespace ombrel
