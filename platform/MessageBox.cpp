/*
 * Answers message boxes without a user, keeping each text under a mutex so that Show and Shown may
 * run in different threads.
 */
#include "platform/MessageBox.h"

namespace ombrel::platform {

MessageBoxResult UnattendedMessageBox::Show(const std::string& text, const std::string& /*caption*/,
                                            MessageBoxIcon /*icon*/, MessageBoxButtons buttons) {
  {
    std::lock_guard lock(mutex_);
    shown_.push_back(text);
  }
  switch (buttons) {
    case MessageBoxButtons::kOk:
      return MessageBoxResult::kOk;
    case MessageBoxButtons::kYesNo:
      return MessageBoxResult::kNo;
    // Both offer Cancel, so they leave the switch for the shared return below.
    case MessageBoxButtons::kOkCancel:
    case MessageBoxButtons::kYesNoCancel:
      break;
  }
  return MessageBoxResult::kCancel;
}

std::vector<std::string> UnattendedMessageBox::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace ombrel::platform
