/*
 * Builds each display state by changing one ConsoleState in steps: icon and tip first, then
 * picture, then status text. TfMang takes no lock itself; ConsoleSlot supplies it, so a caller
 * that goes through Apply gets the steps as one change, and Snapshot copies the state out under
 * the same lock.
 */
#include "console/pMang.h"

#include <algorithm>

#include "lang/pLang.h"

namespace ombrel {

std::atomic<bool> AllowConsoleClose{false};

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than the limit here, so text[end] is a valid index and is the first byte
  // left out. With limit 63 and a three-byte character at 62 to 64, byte 63 is a continuation
  // byte, end drops to 62 and the whole character goes.
  std::size_t end = limit;
  // Step back over continuation bytes so that no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

TfMang::TfMang() {
  state_.trayIcon = "Run";
  AllowConsoleClose = false;
}

void TfMang::SetTrayState(std::string_view iconName, std::string_view tip) {
  state_.tip = CutText(tip, kTrayTipLength);
  if (!iconName.empty()) state_.trayIcon = std::string(iconName);
}

void TfMang::DrawStatusImage(int index) {
  ombrel::DrawStatusImage(state_.imgStatus, ImageList{kImageListCount}, index, kPanStatusColour);
}

void TfMang::SetProgress(int percent) { state_.progress = std::clamp(percent, 0, 100); }

void TfMang::RunDisplay(std::string_view separator) {
  auto texts = CurrentTexts();
  SetTrayState("Run", texts->ServiceHint + std::string(separator) + texts->ServiceRun);
  DrawStatusImage(kPictureRunning);
  SetStatusText(texts->ServiceRun);
}

void TfMang::PauseDisplay(std::string_view separator) {
  auto texts = CurrentTexts();
  SetTrayState("Pause", texts->ServiceHint + std::string(separator) + texts->ServicePause);
  DrawStatusImage(kPicturePaused);
  SetStatusText(texts->ServicePause);
}

void TfMang::BackupDisplay(std::string_view tip, std::string text) {
  SetTrayState("RunBack", tip);
  DrawStatusImage(kPictureBackup);
  SetStatusText(std::move(text));
}

void TfMang::UploadDisplay(std::string_view tip, std::string text) {
  SetTrayState("Upload", tip);
  DrawStatusImage(kPictureUpload);
  SetStatusText(std::move(text));
}

void TfMang::SetPauseControls(bool paused, bool buttons) {
  if (buttons) {
    state_.btnPauseEnabled = !paused;
    state_.btnContinueEnabled = paused;
  }
  state_.mPauseEnabled = !paused;
  state_.mContinueEnabled = paused;
  state_.mPauseChecked = paused;
}

bool TfMang::CloseQuery() {
  if (AllowConsoleClose) return true;
  Hide();
  return false;
}

void ConsoleSlot::Create() {
  std::lock_guard lock(mutex_);
  // Replaces any existing console, and the TfMang constructor also sets AllowConsoleClose back to
  // false.
  console_.emplace();
}

void ConsoleSlot::Destroy() {
  std::lock_guard lock(mutex_);
  console_.reset();
}

bool ConsoleSlot::Exists() const {
  std::lock_guard lock(mutex_);
  return console_.has_value();
}

bool ConsoleSlot::Apply(const std::function<void(TfMang&)>& change) {
  std::lock_guard lock(mutex_);
  if (!console_) return false;
  // Runs with the mutex held, and it is not recursive: the change must not call back into this
  // slot.
  change(*console_);
  return true;
}

std::optional<ConsoleState> ConsoleSlot::Snapshot() const {
  std::lock_guard lock(mutex_);
  if (!console_) return std::nullopt;
  return console_->State();
}

}  // namespace ombrel
