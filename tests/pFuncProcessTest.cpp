// Given a command line, it is split by the Windows rules and the program runs without a shell,
// the caller getting its exit code (1 when it cannot start); the private temporary folder is the
// owner's only and goes away when removed; the running program's version has four parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "platform/FileLock.h"
#include "tests/support/TestFiles.h"
#include "util/pFunc.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  std::vector<Case> cases{
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\Mivo.exe\" xxxxxx /s", {"C:\\Program Files\\Mivo.exe", "xxxxxx", "/s"}},
      {"\"/opt/with blank/Mivo\"   a\tb", {"/opt/with blank/Mivo", "a", "b"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},                // backslashes not before a quote stand
      {"p a\\\"b", {"p", "a\"b"}},                  // 1 backslash + quote: literal quote
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},          // 2 backslashes + quote: one, quote opens
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},            // 3 backslashes + quote
      {"p \"\"", {"p", ""}},                        // an empty quoted argument
      {"p \"a\"\"b\"", {"p", "a\"b"}},              // two quotes inside quotes
      {"p a\"b c\"d", {"p", "ab cd"}},
      {"p ;rm -rf / `x` $(y)", {"p", ";rm", "-rf", "/", "`x`", "$(y)"}},
      {"\"unterminated name", {"unterminated name"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
  }
}

// Given arguments with blanks, quotes and backslashes in every position, the command line built
// for CreateProcess splits into the same arguments again.
TEST(JoinCommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::vector<std::string>> cases{
      {"prog"},
      {"C:\\Program Files\\Mivo.exe", "a", "/s"},
      {"p", ""},
      {"p", "a b", "\tc"},
      {"p", "a\"b", "\"", "\"\""},
      {"p", "C:\\Data\\", "C:\\With Blank\\", "\\\\server\\share"},
      {"p", "a\\\"b", "trailing\\\\", "x\\ \\\"y"},
      {"p", ";rm -rf /", "$(y)", "%PATH%"},
  };
  for (const auto& args : cases) {
    const std::string line = platform::JoinCommandLine(args);
    EXPECT_EQ(platform::SplitCommandLine(line), args) << line;
  }
  EXPECT_EQ(platform::JoinCommandLine({"p", "plain", "a b"}), "p plain \"a b\"");
}

TEST(RunAndWait, ExitCodesAndProgramsThatCannotStart) {
  EXPECT_EQ(RunAndWait("/bin/sh -c \"exit 7\"", 1), 7u);
  EXPECT_EQ(RunAndWait("true", 1), 0u);
  EXPECT_EQ(RunAndWait("/no/such/program arg", 1), 1u);
  EXPECT_EQ(RunAndWait("", 1), 1u);
  // No shell: a ";" is an argument, so the second command never runs.
  fs::path marker = fs::temp_directory_path() / "ombrel-runandwait-marker";
  fs::remove(marker);
  EXPECT_EQ(RunAndWait("echo hi ; touch " + marker.string(), 1), 0u);
  EXPECT_FALSE(fs::exists(marker));
  // A command line far beyond 512 characters is passed on whole.
  std::string longArg(5000, 'x');
  EXPECT_EQ(RunAndWait("/bin/sh -c \"test ${#0} -eq 5000\" " + longArg, 1), 0u);
}

TEST(GetTempFolder, PrivateFolderMadeOnceAndRemoved) {
  std::string folder = GetTempFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(GetTempFolder(), folder);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ofstream(folder + "file") << "x";
  RemoveTempFolder();
  EXPECT_FALSE(fs::exists(folder));
  std::string next = GetTempFolder();
  EXPECT_NE(next, folder);
  RemoveTempFolder();
}

// The temporary folders of processes that ended without clearing up (killed during an FTP upload,
// say) are removed by the next process that looks; folders of living processes, folders without
// the owner file and other names stay.
TEST(GetTempFolder, DeadProcessesFoldersAreRemoved) {
  testing::TempFolder base("tmpdir");
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  RemoveTempFolder();
  setenv("TMPDIR", base.path().c_str(), 1);
  EXPECT_TRUE(RemoveDeadTempFolders().empty());  // no folder of its own yet: nothing looked at
  const std::string own = GetTempFolder();
  EXPECT_TRUE(fs::exists(own + kTempOwnerFile));
  auto make = [&](const std::string& name, bool owner) {
    fs::create_directories(base.path() / name / "upload-x");
    std::ofstream(base.path() / name / "upload-x" / "Daily.zar") << std::string(1000, 'v');
    if (owner) std::ofstream(base.path() / name / kTempOwnerFile) << "";
    return (base.path() / name).string();
  };
  const std::string dead = make("ombrel-abc123", true);
  const std::string living = make("ombrel-def456", true);
  const std::string unowned = make("ombrel-ghi789", false);
  const std::string other = make("ombrel-zar-x1y2z3", true);
  auto held = platform::TryLockFile(living + "/" + kTempOwnerFile);
  ASSERT_TRUE(held.ok() && *held);
  const std::vector<std::string> lines = RemoveDeadTempFolders();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(dead), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(dead));
  for (const std::string& stays : {living, unowned, other, own}) EXPECT_TRUE(fs::exists(stays)) << stays;
  RemoveTempFolder();
  if (saved) {
    setenv("TMPDIR", savedValue.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(FileVersionText, FourNumbersForTheRunningProgramNoneForOthers) {
  std::string version = FileVersionText(platform::ExecutablePath());
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(FileVersionText("/bin/sh"), "");
  EXPECT_EQ(Choose(true, "a", "b"), "a");
  EXPECT_EQ(Choose(false, "a", "b"), "b");
}

}  // namespace
}  // namespace ombrel
