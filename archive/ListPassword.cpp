#include "archive/ListPassword.h"

#include <mutex>

namespace ombrel {

namespace {

std::mutex& PasswordMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& CurrentPassword() {
  static std::string password(kDefaultListPassword);
  return password;
}

}  // namespace

bool IsValidListPassword(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string ListPassword() {
  std::lock_guard lock(PasswordMutex());
  return CurrentPassword();
}

bool SetListPassword(std::string_view text) {
  if (!IsValidListPassword(text)) return false;
  std::lock_guard lock(PasswordMutex());
  CurrentPassword() = std::string(text);
  return true;
}

}  // namespace ombrel
