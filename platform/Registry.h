// The registry stand-in: a small INI file in the program folder ("Registry.ini"), one section per
// key path (for example "HKEY_LOCAL_MACHINE\SYSTEM\...\Application\fServ"), one line per value.
// String values are stored as they stand, 32-bit integers as "dword:" and eight hex digits.
// The keys that every Windows system has (kSystemKeys) exist without a section of their own.
//
// Every change rewrites the file atomically (temporary file, flush, rename) under an advisory lock.
// Thread-safety: a Registry may be used from any thread; it reads the file anew for each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

inline constexpr std::string_view kRegistryFileName = "Registry.ini";
inline constexpr std::string_view kEventLogApplicationKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

class Registry {
 public:
  explicit Registry(std::string filePath) : path_(std::move(filePath)) {}

  // Key paths compare without regard to case, as in the registry.
  bool KeyExists(std::string_view key) const;
  // Creates the key (and nothing else) unless it exists.
  Status CreateKey(std::string_view key);
  // REQUIRES: the key exists (an error otherwise).
  Status WriteString(std::string_view key, std::string_view name, std::string_view value);
  Status WriteInteger(std::string_view key, std::string_view name, std::uint32_t value);
  // Removes the key with its values and its subkeys; a missing key is not an error.
  Status DeleteKey(std::string_view key);

  std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;
  std::optional<std::uint32_t> ReadInteger(std::string_view key, std::string_view name) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ombrel::platform
