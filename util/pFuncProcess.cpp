/*
 * Runs other programs to their end, manages the process's temporary folder, and answers small
 * version and status picture queries. The folder's path and the lock on its owner file are shared
 * state under one mutex: GetTempFolder sets them and RemoveTempFolder clears them.
 * RemoveDeadTempFolders uses the same lock from the other side, taking a free lock as the sign
 * that a folder's process has ended. It needs an earlier GetTempFolder call to know where to look.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/FileLock.h"
#include "platform/PathText.h"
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
  // A program that itself exits with 1 looks the same to the caller as one that could not be
  // started.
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
constexpr std::string_view kTempPrefix = "ombrel-";
std::mutex tempMutex;
std::string tempFolder;
// Guarded by tempMutex, like tempFolder; both change together.
std::unique_ptr<platform::FileLock> tempOwner;
}  // namespace

std::string GetTempFolder() {
  std::lock_guard lock(tempMutex);
  if (tempFolder.empty()) {
    auto made = platform::MakePrivateTempFolder(kTempPrefix);
    if (!made.ok()) {
      throw std::runtime_error("Cannot make the temporary folder: " + made.status().message());
    }
    tempFolder = *made;
    // Held until the folder goes: a later process knows from it that this one still lives.
    auto owner = platform::TryLockFile(tempFolder + kTempOwnerFile, "ombrel temporary folder\n");
    if (owner.ok()) tempOwner = std::move(*owner);
  }
  return tempFolder;
}

void RemoveTempFolder() {
  std::lock_guard lock(tempMutex);
  if (tempFolder.empty()) return;
  (void)platform::RemoveTree(tempFolder);
  // Released only after the tree is removed, so that another process's sweep does not take the
  // folder for a dead one meanwhile.
  tempOwner.reset();
  tempFolder.clear();
}

std::vector<std::string> RemoveDeadTempFolders() {
  std::vector<std::string> lines;
  // The others lie beside ours; a process that made none has nothing to look for.
  std::string own;
  {
    std::lock_guard lock(tempMutex);
    own = tempFolder;
  }
  if (own.empty()) return lines;
  // Starting at size - 2 steps over the closing slash: "/tmp/ombrel-abc123/" finds the slash at 4
  // and gives the base "/tmp/".
  const std::size_t slash = own.find_last_of('/', own.size() - 2);
  if (slash == std::string::npos) return lines;
  const std::string base = own.substr(0, slash + 1);
  std::error_code ec;
  std::vector<std::string> candidates;
  for (std::filesystem::directory_iterator it(platform::PathFromUtf8(base), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::Utf8FromPath(it->path().filename());
    // "ombrel-" and the six characters mkdtemp adds.
    if (name.size() != kTempPrefix.size() + 6 || name.compare(0, kTempPrefix.size(), kTempPrefix) != 0) continue;
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs its own test to be passed over.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const std::string folder = base + name + "/";
    if (folder == own) continue;
    candidates.push_back(folder);
  }
  // Removal waits until the scan is done, so the directory does not change under the iterator.
  for (const std::string& folder : candidates) {
    const std::string ownerFile = folder + kTempOwnerFile;
    std::error_code missing;
    if (!std::filesystem::is_regular_file(platform::PathFromUtf8(ownerFile), missing)) continue;  // not one of ours
    // `held` lives to the end of this pass, so the lock is kept while the tree is removed.
    auto held = platform::TryLockFile(ownerFile);
    if (!held.ok() || !*held) continue;  // its process still lives
    platform::Status removed = platform::RemoveTree(folder);
    lines.push_back(removed.ok() ? "removed the temporary folder " + folder + " of a process that ended without clearing up"
                                 : "cannot remove the temporary folder " + folder + " of a process that ended: " +
                                       removed.message());
  }
  return lines;
}

std::string FileVersionText(const std::string& path) {
  std::error_code ec;
  std::string self = platform::ExecutablePath();
  // Compares the files themselves, not the spelling of the paths, so a link to the program matches
  // too. A path that does not exist sets `ec` and gives the empty text.
  if (!self.empty() && std::filesystem::equivalent(platform::PathFromUtf8(path), platform::PathFromUtf8(self), ec) && !ec) {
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
