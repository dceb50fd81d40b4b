// Files for tests: a private temporary folder that goes with its contents, and whole-file reads
// and writes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include "platform/TempFolder.h"

namespace ombrel::testing {

// A new folder of its own under the system's temporary folder, named "ombrel-<label>-XXXXXX"
// (tests of one file run in parallel processes); removed with its contents at destruction.
class TempFolder {
 public:
  explicit TempFolder(std::string_view label = "test") {
    auto made = platform::MakePrivateTempFolder("ombrel-" + std::string(label) + "-");
    if (!made.ok()) throw std::runtime_error(made.status().message());
    path_ = made->substr(0, made->size() - 1);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as a program folder: ending in "/".
  std::string home() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file whole, making its folders.
inline void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ombrel::testing
