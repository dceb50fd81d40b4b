// Given an archive of several volumes in a local folder and the scripted FTP server, the upload
// loop sends each volume over a connection of its own (connect, log in, TYPE I, SYST, CWD, DELE,
// PASV, APPE, SIZE), deletes each local volume after its transfer, and stops at the first failure,
// leaving the volumes not yet sent for the job's end to remove. A refused DELE never leads to
// appending to the old file, and a size on the server that differs from the bytes sent fails.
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
  platform::Status Upload() {
    FtpVolumeCallbacks callbacks;
    callbacks.fileExists = [](const std::string& path) { return fs::exists(path); };
    callbacks.deleteFile = [](const std::string& path) { fs::remove(path); };
    callbacks.volumeStarted = [this](const std::string& name) { started.push_back(name); };
    callbacks.unverified = [this](const std::string& text) { unverified.push_back(text); };
    return UploadVolumes(client_, Local(), "/backup/", "Daily.zar", callbacks);
  }
  std::map<int, std::vector<std::string>> Commands() const { return CommandsByConnection(dir_ + "/commands.jsonl"); }
  net::FtpClient& client() { return client_; }

  std::vector<std::string> started;
  std::vector<std::string> unverified;

 private:
  std::string dir_;
  std::unique_ptr<PeerProcess> server_;
  net::FtpClient client_;
};

// A fresh server has no file to delete: DELE is refused, SIZE confirms there is none, APPE creates.
std::vector<std::string> VolumeCommands(const std::string& name) {
  return {"USER user", "PASS " + std::string(kPassword), "TYPE I", "SYST", "CWD /backup/", "DELE " + name,
          "SIZE " + name, "PASV", "APPE " + name, "SIZE " + name};
}

TEST(UploadVolumes, ThreeVolumesThreeConnectionsNothingLeftLocally) {
  UploadFixture f;
  f.MakeVolume("Daily.zar", 150000, 'a');
  f.MakeVolume("Daily.002", 150000, 'b');
  f.MakeVolume("Daily.003", 1000, 'c');
  f.MakeVolume("Daily.005", 10, 'x');  // after a gap: not part of the archive
  ASSERT_TRUE(f.Upload().ok());
  EXPECT_THAT(f.started, ElementsAre("Daily.zar", "Daily.002", "Daily.003"));
  auto commands = f.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_THAT(commands[1], ElementsAreArray(VolumeCommands("Daily.zar")));
  EXPECT_THAT(commands[2], ElementsAreArray(VolumeCommands("Daily.002")));
  EXPECT_THAT(commands[3], ElementsAreArray(VolumeCommands("Daily.003")));
  EXPECT_EQ(ReadFileBytes(f.Remote("Daily.002")), std::string(150000, 'b'));
  EXPECT_EQ(ReadFileBytes(f.Remote("Daily.003")), std::string(1000, 'c'));
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.zar"));
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.002"));
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.003"));
  EXPECT_FALSE(f.client().Connected());
}

TEST(UploadVolumes, AFailedSecondVolumeEndsTheLoop) {
  UploadFixture f(R"({"drop_data": [2], "drop_data_after": 100000})");
  const std::size_t size = 4 * 1024 * 1024;
  f.MakeVolume("Daily.zar", size, 'a');
  f.MakeVolume("Daily.002", size, 'b');
  f.MakeVolume("Daily.003", size, 'c');
  platform::Status status = f.Upload();
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("Daily.002"));
  EXPECT_EQ(ReadFileBytes(f.Remote("Daily.zar")).size(), size);
  EXPECT_LT(ReadFileBytes(f.Remote("Daily.002")).size(), size);  // partly there
  EXPECT_FALSE(fs::exists(f.Remote("Daily.003")));
  EXPECT_EQ(f.Commands().size(), 2u);
  // The sent and the failed volume are gone locally; the unsent one is left for the job's end.
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.zar"));
  EXPECT_FALSE(fs::exists(f.Local() + "Daily.002"));
  EXPECT_TRUE(fs::exists(f.Local() + "Daily.003"));
}

TEST(UploadVolumes, ServerRefusalsAndSilence) {
  struct Case {
    const char* script;
    bool ok;
    const char* lastCommand;  // of the first connection
  };
  const Case cases[] = {
      {R"({"fail_dele": true})", true, "SIZE Daily.zar"},
      {R"({"refuse_cwd": true})", false, "CWD /backup/"},
      {R"({"refuse_login": true})", false, "PASS pw-4711"},
      {R"({"silent": true, "silent_on": "SYST"})", false, "SYST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    UploadFixture f(c.script);
    f.client().SetTimeout(std::chrono::milliseconds(500));
    f.MakeVolume("Daily.zar", 1000, 'a');
    f.MakeVolume("Daily.002", 1000, 'b');
    EXPECT_EQ(f.Upload().ok(), c.ok);
    auto commands = f.Commands();
    ASSERT_FALSE(commands[1].empty());
    EXPECT_EQ(commands[1].back(), c.lastCommand);
    EXPECT_EQ(commands.size(), c.ok ? 2u : 1u);
    EXPECT_EQ(fs::exists(f.Local() + "Daily.002"), !c.ok);
  }
}

TEST(UploadVolumes, ARefusedDeleteNeverExtendsTheOldFile) {
  // Given a server that refuses DELE ("upload allowed, delete not"), the volume replaces an old
  // file of its name (STOR) and goes up with APPE only where SIZE says there is none.
  struct Case {
    const char* script;
    bool oldFile;
    std::vector<std::string> afterDele;  // the commands of the connection after DELE
  };
  const Case cases[] = {
      {R"({"fail_dele": true})", true, {"SIZE Daily.zar", "PASV", "STOR Daily.zar", "SIZE Daily.zar"}},
      {R"({"fail_dele": true})", false, {"SIZE Daily.zar", "PASV", "APPE Daily.zar", "SIZE Daily.zar"}},
      // A server without SIZE cannot say: the volume replaces whatever is there.
      {R"({"fail_dele": true, "no_size": true})", true, {"SIZE Daily.zar", "PASV", "STOR Daily.zar", "SIZE Daily.zar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.script) + (c.oldFile ? " with an old file" : " without one"));
    UploadFixture f(c.script);
    if (c.oldFile) std::ofstream(f.Remote("Daily.zar"), std::ios::binary) << std::string(5000, 'o');
    f.MakeVolume("Daily.zar", 3000, 'n');
    platform::Status status = f.Upload();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(ReadFileBytes(f.Remote("Daily.zar")), std::string(3000, 'n'));
    std::vector<std::string> commands = f.Commands()[1];
    auto dele = std::find(commands.begin(), commands.end(), "DELE Daily.zar");
    ASSERT_NE(dele, commands.end());
    EXPECT_THAT(std::vector<std::string>(dele + 1, commands.end()), ElementsAreArray(c.afterDele));
  }
}

TEST(UploadVolumes, TheSizeOnTheServerIsCheckedAfterEachVolume) {
  {
    SCOPED_TRACE("a server that holds more than was sent");
    UploadFixture f(R"({"size_extra": 7})");
    f.MakeVolume("Daily.zar", 2000, 'a');
    f.MakeVolume("Daily.002", 2000, 'b');
    platform::Status status = f.Upload();
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("holds 2007 bytes of Daily.zar after the upload, 2000 were sent"));
    EXPECT_EQ(f.Commands().size(), 1u);
  }
  {
    SCOPED_TRACE("a server without SIZE: the run goes on, and says once that nothing was checked");
    UploadFixture f(R"({"no_size": true})");
    f.MakeVolume("Daily.zar", 2000, 'a');
    f.MakeVolume("Daily.002", 2000, 'b');
    platform::Status status = f.Upload();
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(f.unverified.size(), 1u);
    EXPECT_THAT(f.unverified[0], HasSubstr("size of Daily.zar"));
    EXPECT_THAT(f.unverified[0], HasSubstr("502"));
    EXPECT_TRUE(f.started.size() == 2u);
  }
}

}  // namespace
}  // namespace ombrel
