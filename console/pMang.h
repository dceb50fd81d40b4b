// The console (window fMang, class TfMang): the tray record, the status panel and the pause and
// continue controls, as state. A view (the web console) shows this state and sends the user's
// commands; the service and the backup jobs change it.
//
// Ownership and threads: the service thread creates and destroys the console through a
// ConsoleSlot, which the service hands to whoever shows states (the scheduler's thread, jobs).
// Every change goes through ConsoleSlot::Apply, which holds the slot's lock for the whole change,
// so one state's icon, tip, picture and text are never mixed with another's, and which drops the
// change once the console has been destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/pFunc.h"

namespace ombrel {

// Set from the service start on to false; true once the service stops or shuts down (or the
// user session ends): only then does a close request close the console instead of hiding it.
extern std::atomic<bool> AllowConsoleClose;

// Status pictures of the image list imgSver.
inline constexpr int kPictureRunning = 6;
inline constexpr int kPicturePaused = 7;
inline constexpr int kPictureBackup = 8;
inline constexpr int kPictureUpload = 9;
inline constexpr int kImageListCount = 10;
// The tip field holds 63 characters and the terminating zero.
inline constexpr std::size_t kTrayTipLength = 63;
// The colour of panStatus (button face), the status picture's background.
inline constexpr std::uint32_t kPanStatusColour = 0xF0F0F0;

// What the console shows, at one moment.
struct ConsoleState {
  std::string trayIcon;  // CurrentTrayIcon: "Run", "Pause", "RunBack" or "Upload"
  std::string tip;       // the tray record's tip, at most 63 bytes
  StatusImage imgStatus;
  std::string statusText;  // labStatus
  int progress = 0;        // prgMang, 0 to 100
  bool btnPauseEnabled = true;
  bool btnContinueEnabled = true;
  bool mPauseEnabled = true;
  bool mContinueEnabled = true;
  bool mPauseChecked = false;
  bool visible = false;
};

class TfMang {
 public:
  // Creation: CurrentTrayIcon "Run", hidden; AllowConsoleClose := false.
  TfMang();

  // Puts `tip` (cut to 63 bytes, never inside a UTF-8 character) into the tray record; a
  // non-empty `iconName` becomes CurrentTrayIcon.
  void SetTrayState(std::string_view iconName, std::string_view tip);
  // The status picture: imgStatus covered with panStatus's colour, then picture `index`.
  void DrawStatusImage(int index);
  void SetStatusText(std::string text) { state_.statusText = std::move(text); }
  // Clamped to 0..100.
  void SetProgress(int percent);

  // The four parts of a display state. `separator` joins the ServiceHint text and the state's
  // text in the tip: " - " or "-", depending on who shows the state.
  void RunDisplay(std::string_view separator);
  void PauseDisplay(std::string_view separator);
  void BackupDisplay(std::string_view tip, std::string text);
  void UploadDisplay(std::string_view tip, std::string text);

  // The controls of the pause state: after a pause btnPause/mPause disabled, btnContinue and
  // mContinue enabled, mPause checked; the reverse when not paused. With `buttons` false only
  // the menu items change (the service's own handlers).
  void SetPauseControls(bool paused, bool buttons);

  void Show() { state_.visible = true; }
  void Hide() { state_.visible = false; }
  // A close request: closes (true) only when AllowConsoleClose; otherwise hides the window.
  bool CloseQuery();

  const ConsoleState& State() const { return state_; }

 private:
  ConsoleState state_;
};

// Where the console lives while it exists. Thread-safe.
class ConsoleSlot {
 public:
  // Creates the console (a fresh one when one exists).
  void Create();
  // Destroys the console; later changes are dropped.
  void Destroy();
  bool Exists() const;
  // Runs `change` on the console under the slot's lock; false, without running it, when there
  // is no console.
  bool Apply(const std::function<void(TfMang&)>& change);
  // What the console shows now; nothing when there is no console.
  std::optional<ConsoleState> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TfMang> console_;
};

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutText(std::string_view text, std::size_t limit);

}  // namespace ombrel
