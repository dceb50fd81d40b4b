// Given a command line, it is split by the Windows rules and the program runs without a shell,
// the caller getting its exit code (1 when it cannot start); the private temporary folder is the
// owner's only and goes away when removed; the running program's version has four parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Process.h"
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

TEST(FileVersionText, FourNumbersForTheRunningProgramNoneForOthers) {
  std::string version = FileVersionText(platform::ExecutablePath());
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(FileVersionText("/bin/sh"), "");
  EXPECT_EQ(Choose(true, "a", "b"), "a");
  EXPECT_EQ(Choose(false, "a", "b"), "b");
}

}  // namespace
}  // namespace ombrel
