// The task and manager pages in a real browser: tests/browser/pages.test.mjs drives Debian's
// chromium (through playwright-core from npm) against the real MivoSvr in a fresh program folder
// and a real FTP server (tests/peers/ftp_peers.py): the console's "Ombrel..." and "Manager..."
// open the pages; a local and an FTP task are made, checked against the validation table, saved,
// tested and run; their runs show in the history; the local archive and the FTP task's archive
// are browsed and a file restored from each and compared; a run's record written while the
// editor saves loses nothing; a run that leaves a missing source out is "complete with warnings" with its
// count in the task list and the history. The screenshots stay in the build folder under test-artifacts/.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/BrowserScript.h"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::RunBrowserScript;
using ombrel::testing::ShellQuoted;

TEST(PagesBrowserTest, ANewUserBacksUpAndRestoresFromTheBrowser) {
  const fs::path ftpPeers = fs::path(OMBREL_SOURCE_DIR) / "tests" / "peers" / "ftp_peers.py";
  const auto run = RunBrowserScript("pages.test.mjs", "FTP_PEERS=" + ShellQuoted(ftpPeers.string()), 420);
  EXPECT_EQ(run.status, 0) << run.output;
  std::printf("%s", run.output.c_str());
  for (const char* shot : {"pages-task-editor.png", "pages-validation.png", "pages-ftp-task.png",
                           "pages-tasks-narrow.png", "pages-tasks-left-out.png", "pages-history.png", "pages-restore.png", "pages-restore-ftp.png",
                           "pages-events.png", "pages-console.png"}) {
    EXPECT_TRUE(fs::exists(run.artifacts / shot)) << shot;
  }
}

}  // namespace
