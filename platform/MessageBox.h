// Message boxes: a question or notice for the user, answered with one of its buttons. The
// asking thread waits for the answer. Implementations are handed to whoever needs them.
//
// Thread-safety: Show may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ombrel::platform {

enum class MessageBoxIcon { kNone, kInformation, kWarning, kError, kQuestion };
enum class MessageBoxButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class MessageBoxResult { kOk, kCancel, kYes, kNo };

class MessageBoxHost {
 public:
  virtual ~MessageBoxHost() = default;
  virtual MessageBoxResult Show(const std::string& text, const std::string& caption,
                                MessageBoxIcon icon, MessageBoxButtons buttons) = 0;
};

// Answers at once, without asking anyone: OK for an OK box, otherwise the refusing button
// (Cancel, No). Keeps the texts it was shown.
class UnattendedMessageBox : public MessageBoxHost {
 public:
  MessageBoxResult Show(const std::string& text, const std::string& caption, MessageBoxIcon icon,
                        MessageBoxButtons buttons) override;
  std::vector<std::string> Shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace ombrel::platform
