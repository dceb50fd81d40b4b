// The web console in a real browser: tests/browser/console.test.mjs drives Debian's chromium
// (through playwright-core from npm) against the real MivoSvr in a fresh program folder: the
// token's entry and that pages of other loopback ports never see it, one console per port, the
// running state, the tray menu, Pause and Continue with their events, the console window, the
// job's progress and prompts, and a stopped service and its return. The screenshots of the idle,
// progress, prompt and stopped states, and of the window at 1280 and 400 px, stay in the build
// folder under test-artifacts/.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/BrowserScript.h"

namespace {

namespace fs = std::filesystem;
using ombrel::testing::RunBrowserScript;

TEST(ConsoleBrowserTest, TheConsoleWorksInChromium) {
  const auto run = RunBrowserScript("console.test.mjs", "", 300);
  EXPECT_EQ(run.status, 0) << run.output;
  std::printf("%s", run.output.c_str());
  for (const char* shot : {"console.png", "console-idle.png", "console-progress.png",
                           "console-prompt.png", "console-stopped.png", "console-1280.png", "console-400.png"}) {
    EXPECT_TRUE(fs::exists(run.artifacts / shot)) << shot;
  }
}

}  // namespace
