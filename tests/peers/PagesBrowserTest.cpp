// The task and manager pages in a real browser: tests/browser/pages.test.mjs drives Debian's
// chromium (through playwright-core from npm) against the real MivoSvr in a fresh program folder
// and a real FTP server (tests/peers/ftp_peers.py): the console's "Ombrel..." and "Manager..."
// open the pages; a local and an FTP task are made, checked against the validation table, saved,
// tested and run; their runs show in the history; the local archive is browsed and a file
// restored and compared; a run's record written while the editor saves loses nothing. The
// screenshots stay in the build folder under test-artifacts/.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell (the test's own fixed command lines); its output and status.
std::pair<int, std::string> RunShell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run " + command};
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  int status = pclose(pipe);
  return {status, output};
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

TEST(PagesBrowserTest, ANewUserBacksUpAndRestoresFromTheBrowser) {
  const fs::path browserTests = fs::path(OMBREL_SOURCE_DIR) / "tests" / "browser";
  const std::string chromium = std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : "/usr/bin/chromium";
  ASSERT_TRUE(fs::exists(chromium)) << chromium << " is missing: run scripts/bootstrap.sh";

  // The locked playwright-core, installed when missing or older than the lock file.
  const fs::path installed = browserTests / "node_modules" / ".package-lock.json";
  if (!fs::exists(installed) ||
      fs::last_write_time(installed) < fs::last_write_time(browserTests / "package-lock.json")) {
    auto [status, output] =
        RunShell("cd " + Quoted(browserTests.string()) + " && npm ci --no-audit --no-fund");
    ASSERT_EQ(status, 0) << output;
  }

  const fs::path artifacts = fs::path(MIVOSVR_PATH).parent_path() / "test-artifacts";
  // The script bounds every wait; the time limit keeps a hang from eating the whole test run
  // and lets its output show what it was waiting for.
  auto [status, output] = RunShell("cd " + Quoted(browserTests.string()) + " && MIVOSVR=" +
                              Quoted(MIVOSVR_PATH) + " ARTIFACTS=" + Quoted(artifacts.string()) +
                              " CHROMIUM=" + Quoted(chromium) + " FTP_PEERS=" +
                              Quoted((fs::path(OMBREL_SOURCE_DIR) / "tests" / "peers" / "ftp_peers.py").string()) +
                              " timeout --kill-after=10 420 node pages.test.mjs");
  EXPECT_EQ(status, 0) << output;
  std::printf("%s", output.c_str());
  for (const char* shot : {"pages-task-editor.png", "pages-validation.png", "pages-ftp-task.png",
                           "pages-tasks-narrow.png", "pages-history.png", "pages-restore.png",
                           "pages-events.png", "pages-console.png"}) {
    EXPECT_TRUE(fs::exists(artifacts / shot)) << shot;
  }
}

}  // namespace
