/*
 * Keeps one process-wide key string behind a mutex; readers get a copy, and a replacement is
 * stored only once its form is checked, so a refused text leaves the old value in force.
 */
#include "archive/ListPassword.h"

#include <cstdlib>
#include <mutex>

namespace ombrel {

namespace {

std::mutex& PasswordMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is to shared state: hold PasswordMutex() for as long as it is used.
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

std::string ListPasswordSettingError() {
  return std::string(kListPasswordVariable) + " is not 32 upper-case hexadecimal characters";
}

bool SetListPasswordFromEnvironment() {
  const char* value = std::getenv(std::string(kListPasswordVariable).c_str());
  // An unset variable counts as success; one set to empty text fails the length check.
  return value == nullptr || SetListPassword(value);
}

}  // namespace ombrel
