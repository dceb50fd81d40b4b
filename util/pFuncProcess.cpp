#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/Process.h"
#include "platform/TempFolder.h"
#include "util/pFunc.h"

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0.0"
#endif

namespace ombrel {

std::uint32_t RunAndWait(const std::string& commandLine, std::uint16_t /*showMode*/) {
  std::vector<std::string> args = platform::SplitCommandLine(commandLine);
  if (args.empty()) return 1;
  auto code = platform::SpawnAndWait(args);
  if (!code.ok()) return 1;
  return static_cast<std::uint32_t>(*code);
}

std::uint32_t RunAndWait(const std::vector<std::string>& args, std::uint16_t /*showMode*/) {
  if (args.empty()) return 1;
  auto code = platform::SpawnAndWait(args);
  if (!code.ok()) return 1;
  return static_cast<std::uint32_t>(*code);
}

namespace {
std::mutex tempMutex;
std::string tempFolder;
}  // namespace

std::string GetTempFolder() {
  std::lock_guard lock(tempMutex);
  if (tempFolder.empty()) {
    auto made = platform::MakePrivateTempFolder("ombrel-");
    if (!made.ok()) {
      throw std::runtime_error("Cannot make the temporary folder: " + made.status().message());
    }
    tempFolder = *made;
  }
  return tempFolder;
}

void RemoveTempFolder() {
  std::lock_guard lock(tempMutex);
  if (tempFolder.empty()) return;
  (void)platform::RemoveTree(tempFolder);
  tempFolder.clear();
}

std::string FileVersionText(const std::string& path) {
  std::error_code ec;
  std::string self = platform::ExecutablePath();
  if (!self.empty() && std::filesystem::equivalent(path, self, ec) && !ec) {
    // The product's version has four parts; a shorter one is filled with zeros.
    std::string version = OMBREL_VERSION;
    int dots = 0;
    for (char c : version) dots += c == '.';
    for (; dots < 3; ++dots) version += ".0";
    return version;
  }
  return "";
}

void DrawStatusImage(StatusImage& image, const ImageList& list, int index,
                     std::uint32_t background) {
  image.background = background;
  image.pictureIndex = -1;
  if (index >= 0 && index < list.count) image.pictureIndex = index;
}

}  // namespace ombrel
