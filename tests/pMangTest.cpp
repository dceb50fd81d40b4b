// Runs under ThreadSanitizer
//
// Given the console state, each display state sets its icon, tip, picture and text together, the
// tip is cut to 63 bytes, the pause controls follow who set them, a close only hides the console
// while the service runs, and changes from several threads never mix two states or reach a
// destroyed console.
#include <gtest/gtest.h>

#include <thread>

#include "console/pMang.h"
#include "lang/pLang.h"

namespace ombrel {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  // The built-in texts: no language file in a folder that does not exist.
  void SetUp() override { LoadLanguage("/nonexistent-ombrel-folder/"); }
};

TEST_F(ConsoleTest, DisplayStatesSetAllFourParts) {
  TfMang console;
  EXPECT_EQ(console.State().trayIcon, "Run");
  console.PauseDisplay(" - ");
  EXPECT_EQ(console.State().trayIcon, "Pause");
  EXPECT_EQ(console.State().tip, "Ombrel Service - Pause");
  EXPECT_EQ(console.State().imgStatus.pictureIndex, kPicturePaused);
  EXPECT_EQ(console.State().imgStatus.background, kPanStatusColour);
  EXPECT_EQ(console.State().statusText, "Pause");
  console.RunDisplay("-");
  EXPECT_EQ(console.State().tip, "Ombrel Service-Running");
  EXPECT_EQ(console.State().imgStatus.pictureIndex, kPictureRunning);
  console.BackupDisplay("Ombrel Service - Doing Backup <Daily>", "Doing Backup\r\nDaily");
  EXPECT_EQ(console.State().trayIcon, "RunBack");
  EXPECT_EQ(console.State().imgStatus.pictureIndex, kPictureBackup);
  console.UploadDisplay("up", "Uploading");
  EXPECT_EQ(console.State().trayIcon, "Upload");
  EXPECT_EQ(console.State().imgStatus.pictureIndex, kPictureUpload);
  // An empty icon name changes only the tip.
  console.SetTrayState("", "only the tip");
  EXPECT_EQ(console.State().trayIcon, "Upload");
  EXPECT_EQ(console.State().tip, "only the tip");
}

TEST_F(ConsoleTest, TipIsCutTo63BytesWithoutSplittingACharacter) {
  struct Case {
    std::string tip;
    std::string expected;
  };
  std::string a63(63, 'a');
  std::vector<Case> cases{
      {a63, a63},
      {a63 + "b", a63},
      {std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a')},  // "é" would straddle the cut
      {std::string(61, 'a') + "\xC3\xA9" + "x", std::string(61, 'a') + "\xC3\xA9"},
  };
  TfMang console;
  for (const Case& c : cases) {
    console.SetTrayState("Run", c.tip);
    EXPECT_EQ(console.State().tip, c.expected) << c.tip.size();
  }
}

TEST_F(ConsoleTest, PauseControlsAndClosing) {
  TfMang console;
  console.SetPauseControls(true, false);  // the service's own pause handler
  EXPECT_TRUE(console.State().btnPauseEnabled);
  EXPECT_FALSE(console.State().mPauseEnabled);
  EXPECT_TRUE(console.State().mContinueEnabled);
  EXPECT_TRUE(console.State().mPauseChecked);
  console.SetPauseControls(true, true);  // the console's Pause command
  EXPECT_FALSE(console.State().btnPauseEnabled);
  EXPECT_TRUE(console.State().btnContinueEnabled);
  console.SetPauseControls(false, true);
  EXPECT_TRUE(console.State().btnPauseEnabled);
  EXPECT_FALSE(console.State().mPauseChecked);

  console.Show();
  EXPECT_FALSE(console.CloseQuery());
  EXPECT_FALSE(console.State().visible);
  AllowConsoleClose = true;
  EXPECT_TRUE(console.CloseQuery());
  AllowConsoleClose = false;
}

TEST_F(ConsoleTest, ChangesFromThreadsNeverMixStatesAndStopAtDestruction) {
  ConsoleSlot slot;
  slot.Create();
  // A new console shows only its design-time icon until the service start sets a display state.
  slot.Apply([](TfMang& c) { c.RunDisplay(" - "); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      while (!stop) {
        slot.Apply([i](TfMang& c) {
          if (i == 0) c.RunDisplay(" - ");
          if (i == 1) c.PauseDisplay(" - ");
          if (i == 2) c.BackupDisplay("backup tip", "backup text");
        });
      }
    });
  }
  for (int n = 0; n < 2000; ++n) {
    auto s = slot.Snapshot();
    ASSERT_TRUE(s.has_value());
    if (s->trayIcon == "Run") {
      EXPECT_EQ(s->tip, "Ombrel Service - Running");
      EXPECT_EQ(s->imgStatus.pictureIndex, kPictureRunning);
      EXPECT_EQ(s->statusText, "Running");
    } else if (s->trayIcon == "Pause") {
      EXPECT_EQ(s->tip, "Ombrel Service - Pause");
      EXPECT_EQ(s->imgStatus.pictureIndex, kPicturePaused);
    } else {
      EXPECT_EQ(s->tip, "backup tip");
      EXPECT_EQ(s->statusText, "backup text");
    }
  }
  slot.Destroy();
  bool applied = slot.Apply([](TfMang& c) { c.RunDisplay("-"); });
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_FALSE(applied);
  EXPECT_FALSE(slot.Snapshot().has_value());
}

}  // namespace
}  // namespace ombrel
