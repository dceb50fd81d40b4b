// Given an FTP task's archives on a real FTP server (the scripted pyftpdlib server, archives made
// with zar), the manager fetches every volume into a private folder of its own, reads the copy, and
// removes the folder afterwards whatever happened; a login failure, a missing first volume, a
// transfer cut short and a wrong archive password each give their own problem, and only archives
// the task recorded are found.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/ArchiveManager.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TestFiles.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using ombrel::testing::CommandsByConnection;
using ombrel::testing::kPeersScript;
using ombrel::testing::PeerProcess;
using ombrel::testing::TempFolder;
using ombrel::testing::WriteFileBytes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The server is started with this password and Task uses it by default. The failure test also
// searches each problem text for it, so it must not be a word that a message could hold by itself.
constexpr char kFtpPassword[] = "ftp-Pw-7";

// home() holds src (what is archived), made (where zar writes) and temp (where the manager puts
// its copies). The server's root is a separate TempFolder of each test, so what turns up in temp()
// comes from fetching.
class ArchiveManagerFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "src" / "sub");
    fs::create_directories(home() / "made");
    fs::create_directories(home() / "temp");
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    WriteFileBytes(home() / "src" / "a.txt", text);
    // The fixed seed gives the same bytes in each run. Random bytes hardly compress, and that is
    // what makes the archive large enough for the three volumes that --volume-size 100 has to
    // give.
    std::mt19937 random(5);
    std::string noise(250000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFileBytes(home() / "src" / "sub" / "noise.bin", noise);
  }

  fs::path home() const { return folder_.path(); }
  fs::path temp() const { return home() / "temp"; }

  // Makes an archive with zar in made/ and moves its volumes to `root`/nightly/; the volume count.
  int MakeArchive(const fs::path& root, const std::string& name, const std::string& options,
                  const std::string& password = "") {
    const fs::path archive = home() / "made" / name;
    std::string command = "'" + std::string(ZAR_PATH) + "' create --format 1 --home '" + home().string() + "/' " + options +
                          " '" + archive.string() + "' '" + (home() / "src").string() + "' >/dev/null 2>&1";
    // printf '%s' adds no line end that would become part of the password. The option lands after
    // the redirections, which the shell accepts: they may stand anywhere in the command, and the
    // option still reaches zar.
    if (!password.empty()) command = "printf '%s' '" + password + "' | " + command + " --password-stdin";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::create_directories(root / "nightly");
    int volumes = 0;
    // Each entry in made/ is counted as a volume, so the folder must be empty before zar runs;
    // moving the files out leaves it empty for the next call.
    for (const fs::directory_entry& e : fs::directory_iterator(home() / "made")) {
      fs::rename(e.path(), root / "nightly" / e.path().filename());
      ++volumes;
    }
    return volumes;
  }

  TBackupTask Task(std::uint16_t port, const std::string& password = kFtpPassword) const {
    TBackupTask task;
    task.Position = 2;
    task.FTPHost = "127.0.0.1";
    task.FTPPort = port;
    task.FTPPasv = true;
    task.FTPAuth = true;
    task.FTPUser = "user";
    task.FTPPwrd = password;
    return task;
  }

  TempFolder folder_{"manager-ftp"};
};

// The scripted FTP server over `root`.
std::unique_ptr<PeerProcess> FtpServer(const fs::path& root, const fs::path& log, const std::string& script = "{}") {
  return std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", kPeersScript, "ftp-server", "--root", root, "--log", log, "--user", "user", "--password",
      kFtpPassword, "--script", script, "--lifetime", "120"});
}

TEST_F(ArchiveManagerFtpTest, FetchesEveryVolumeReadsTheCopyAndRemovesIt) {
  TempFolder server;
  const int volumes = MakeArchive(server.path(), "Off.zar", "--volume-size 100");
  ASSERT_GE(volumes, 3);
  auto ftp = FtpServer(server.path(), server.path() / "log.jsonl");

  ArchiveProgress progress;
  std::string seen;
  ArchiveListing listing;
  ArchiveTestResult tested;
  // The callback runs between the fetch and the removal of the copy, so whatever reads the copy
  // has to happen inside it; `seen` keeps just the path for the checks afterwards.
  ArchiveProblem problem = WithFetchedArchive(
      Task(ftp->port()), "/nightly/Off.zar", temp().string(), progress, "fetching", [&](const std::string& local) {
        seen = local;
        struct stat st {};
        // ASSERT in the lambda leaves the lambda, not the test, so the listing is then not filled
        // and the checks below fail as well.
        ASSERT_EQ(stat(fs::path(local).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the copy's folder is private";
        EXPECT_EQ(fs::path(local).parent_path().parent_path(), temp());
        EXPECT_EQ(progress.done.load(), 0u) << "the progress starts again for the work";
        listing = ListArchiveFiles(local, "");
        tested = TestArchive(local, "", progress);
      });
  ASSERT_EQ(problem.kind, ArchiveProblem::Kind::kNone) << problem.message;
  EXPECT_EQ(fs::path(seen).filename(), "Off.zar");
  EXPECT_EQ(listing.problem.kind, ArchiveProblem::Kind::kNone) << listing.problem.message;
  // a.txt and sub/noise.bin; folders are not counted.
  EXPECT_EQ(listing.files.size(), 2u);
  EXPECT_EQ(listing.volumes, volumes);
  EXPECT_EQ(tested.problem.kind, ArchiveProblem::Kind::kNone) << tested.problem.message;
  EXPECT_EQ(tested.volumes, volumes);
  EXPECT_TRUE(fs::is_empty(temp())) << "the copy is removed";

  // One connection; the volume after the last is asked for and not there.
  auto commands = CommandsByConnection(server.path() / "log.jsonl");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_THAT(commands[1], Contains("CWD /nightly/"));
  EXPECT_THAT(commands[1], Contains("RETR Off.zar"));
  // Volumes after the first are named by number: with three volumes Off.003 is the last one
  // fetched, and the unanswered SIZE for Off.004 ends the fetch without a RETR. Building the name
  // with "Off.00" holds for up to eight volumes.
  EXPECT_THAT(commands[1], Contains("RETR Off.00" + std::to_string(volumes)));
  EXPECT_THAT(commands[1], Contains("SIZE Off.00" + std::to_string(volumes + 1)));
  EXPECT_THAT(commands[1], Not(Contains("RETR Off.00" + std::to_string(volumes + 1))));
}

TEST_F(ArchiveManagerFtpTest, EachFailureHasItsProblemAndLeavesNothingBehind) {
  struct Case {
    std::string label;
    std::string script;
    std::string ftpPassword;
    std::string remote;
    std::string archivePassword;  // the archive is made with "Sec-1" when set
    ArchiveProblem::Kind fetch;   // what fetching gives
    std::string message;          // part of the fetch problem's message
    ArchiveProblem::Kind read;    // what reading the copy gives, when fetching went through
  };
  // The folder is entered as part of logging in, so a refused CWD is kLogin, while a missing first
  // volume is kVolume. The last case fetches without a problem and fails at reading, as the
  // archive was made with "Sec-1".
  const std::vector<Case> cases = {
      {"wrong FTP password", "{}", "wrong", "/nightly/Off.zar", "", ArchiveProblem::Kind::kLogin, "PASS",
       ArchiveProblem::Kind::kNone},
      {"no such folder", "{}", kFtpPassword, "/elsewhere/Off.zar", "", ArchiveProblem::Kind::kLogin, "CWD /elsewhere/",
       ArchiveProblem::Kind::kNone},
      {"first volume missing", "{}", kFtpPassword, "/nightly/Gone.zar", "", ArchiveProblem::Kind::kVolume,
       "/nightly/Gone.zar", ArchiveProblem::Kind::kNone},
      {"transfer cut short", R"({"retr_cut": 5000})", kFtpPassword, "/nightly/Off.zar", "",
       ArchiveProblem::Kind::kFetch, "ended after 5000", ArchiveProblem::Kind::kNone},
      {"wrong archive password", "{}", kFtpPassword, "/nightly/Off.zar", "wrong", ArchiveProblem::Kind::kNone, "",
       ArchiveProblem::Kind::kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder server;
    MakeArchive(server.path(), "Off.zar", "", c.archivePassword.empty() ? "" : "Sec-1");
    auto ftp = FtpServer(server.path(), server.path() / "log.jsonl", c.script);
    ArchiveProgress progress;
    bool worked = false;
    ArchiveTestResult tested;
    ArchiveProblem problem = WithFetchedArchive(Task(ftp->port(), c.ftpPassword), c.remote, temp().string(), progress,
                                                "fetching", [&](const std::string& local) {
                                                  worked = true;
                                                  tested = TestArchive(local, c.archivePassword, progress);
                                                });
    EXPECT_EQ(problem.kind, c.fetch) << problem.message;
    EXPECT_THAT(problem.message, HasSubstr(c.message));
    EXPECT_THAT(problem.message, Not(HasSubstr(kFtpPassword)));
    // The callback must not run after a failed fetch, because it would read a copy that is missing
    // or incomplete.
    EXPECT_EQ(worked, c.fetch == ArchiveProblem::Kind::kNone);
    if (worked) {
      EXPECT_EQ(tested.problem.kind, c.read) << tested.problem.message;
    }
    EXPECT_TRUE(fs::is_empty(temp())) << "the copy is removed";
  }
}

TEST_F(ArchiveManagerFtpTest, OnlyTheTaskRecordedArchivesAreFoundOnTheServer) {
  // [Off] is an FTP task by Position=2 and has two recorded archives; [Here] has a local one. No
  // server is started, so the answers have to come from the task file.
  WriteFileBytes(home() / "Mivo.tsk",
                 "[Off]\nPosition=2\nFTPHost=127.0.0.1\nFTPPath=/nightly\nRecent9=/nightly/Off1.zar\n"
                 "Recent10=/nightly/Off2.zar\n[Here]\nLocalPath=" + home().string() + "/made\nRecent10=" +
                     home().string() + "/made/H.zar\n");
  WriteFileBytes(home() / "made" / "H.zar", "x");
  const std::string folder = home().string() + "/";
  EXPECT_TRUE(FindRemoteTaskArchive(folder, "off", temp().string(), "/nightly/Off2.zar"));
  EXPECT_TRUE(FindRemoteTaskArchive(folder, "Off", temp().string(), "/nightly/Off1.zar"));
  // Off3.zar is in the right folder but not recorded, and Off2.zar is recorded but given without
  // its folder, so the whole path has to match.
  for (const std::string& refused : {std::string("/nightly/Off3.zar"), std::string("/nightly/../etc/passwd"),
                                     std::string("/etc/passwd"), std::string("Off2.zar")}) {
    EXPECT_FALSE(FindRemoteTaskArchive(folder, "Off", temp().string(), refused)) << refused;
  }
  // H.zar exists and is recorded, so the refusal comes from the task being a local one.
  EXPECT_FALSE(FindRemoteTaskArchive(folder, "Here", temp().string(), home().string() + "/made/H.zar"))
      << "a local archive is never fetched";
  EXPECT_FALSE(FindTaskArchive(folder, "Off", temp().string(), "/nightly/Off2.zar")) << "nor read as a local one";
}

}  // namespace
}  // namespace ombrel
