/*
 * Lists, tests and restores archives in the sealed format, each request with a reader of its own
 * over the volumes of one path. Listing and testing walk the entries in order and read each file's
 * blocks; restoring hands the reader to RestoreSealedArchive and steers it through callbacks. The
 * reader has to be opened first, and its fault is looked at after the walk, because a loop that
 * stopped early looks the same as one that reached the end. ProblemOf turns that fault into what
 * the manager shows.
 */
#include "frontend/SealedArchiveManager.h"

#include <filesystem>

#include "archive/RestorePath.h"
#include "archive/SealedReader.h"
#include "archive/SealedRestore.h"
#include "platform/FileSystem.h"
#include "platform/PathText.h"

namespace fs = std::filesystem;

namespace ombrel {

namespace {

// Limits only the list of names and reasons; the number of refused entries is still reported in
// full.
constexpr std::size_t kMaxRefusals = 50;

// The reader must have a fault, as the pointer is dereferenced at once. A refused password is
// tested first, so it wins over whatever code the fault carries.
ArchiveProblem ProblemOf(const SealedArchiveReader& reader, const std::string& password) {
  ArchiveProblem problem;
  const ArchiveFault& fault = *reader.fault();
  problem.message = fault.Describe();
  problem.passwordGiven = !password.empty();
  if (reader.passwordRefused()) {
    problem.kind = ArchiveProblem::Kind::kPassword;
  } else if (fault.code == 3 && fault.message.find("is missing") != std::string::npos) {
    // Told apart by the words of the message: if the reader's wording changes, a missing volume
    // becomes a plain fault.
    problem.kind = ArchiveProblem::Kind::kVolume;
  } else {
    problem.kind = ArchiveProblem::Kind::kFault;
  }
  return problem;
}

// The entry's time as an MS-DOS local time, as the listing shows the first format's.
std::int32_t DosTimeOf(std::int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  const std::tm* local = std::localtime(&seconds);
  // The year field has seven bits counted from 1980, so 1980 to 2107 fit; a time outside gives -1,
  // which no real date packs to, as its month would be 15.
  if (!local || local->tm_year < 80 || local->tm_year > 207) return -1;
  // 5 March 2024 packs to 44 << 9 | 3 << 5 | 5 = 0x5865.
  const std::uint32_t date = static_cast<std::uint32_t>(((local->tm_year - 80) << 9) | ((local->tm_mon + 1) << 5) |
                                                        local->tm_mday);
  const std::uint32_t time = static_cast<std::uint32_t>((local->tm_hour << 11) | (local->tm_min << 5) |
                                                        (local->tm_sec / 2));
  return static_cast<std::int32_t>(date << 16 | time);
}

}  // namespace

bool IsSealedArchivePath(const std::string& path) {
  FileVolumeSet volumes(path);
  return IsSealedArchive(volumes);
}

ArchiveListing ListSealedArchiveFiles(const std::string& path, const std::string& password) {
  ArchiveListing listing;
  FileVolumeSet volumes(path);
  SealedArchiveReader reader(volumes, password);
  if (reader.Open()) {
    SealedEntryHead head;
    std::vector<std::uint8_t> block;
    while (reader.NextEntry(head)) {
      if (head.kind != kSealedFile) continue;
      FileListItem item;
      item.path = head.name;
      item.timeStamp = DosTimeOf(head.modifiedNs);
      while (reader.ReadBlock(block)) item.size += block.size();
      listing.files.push_back(std::move(item));
    }
  }
  if (reader.fault()) {
    listing.problem = ProblemOf(reader, password);
    // Files listed before the fault are dropped, so a listing is whole or empty; the volumes are
    // still counted.
    listing.files.clear();
  }
  // Counts up to the first gap: with volumes 1, 2 and 4 present the answer is 2.
  for (int k = 1; k <= ArchiveReader::kMaxVolumes; ++k) {
    std::error_code ec;
    if (!fs::exists(k == 1 ? path : ArchiveVolumePath(path, k), ec)) break;
    listing.volumes = k;
  }
  return listing;
}

ArchiveTestResult TestSealedArchive(const std::string& path, const std::string& password,
                                    ArchiveProgress& progress) {
  ArchiveTestResult result;
  FileVolumeSet volumes(path);
  SealedArchiveReader reader(volumes, password);
  if (reader.Open()) {
    progress.total = reader.info().totalSize;
    SealedEntryHead head;
    std::vector<std::uint8_t> data;
    while (reader.NextEntry(head)) {
      // Looked at between entries only, so a file already begun is read to its end; the result
      // keeps the counts so far.
      if (progress.stop) {
        result.problem.kind = ArchiveProblem::Kind::kStopped;
        return result;
      }
      if (head.kind != kSealedFile) continue;
      progress.SetCurrent(head.name);
      ++result.files;
      while (reader.ReadBlock(data)) {
        result.bytes += data.size();
        progress.done = result.bytes;
      }
    }
  }
  if (reader.fault()) result.problem = ProblemOf(reader, password);
  for (int k = 1; k <= ArchiveReader::kMaxVolumes; ++k) {
    std::error_code ec;
    if (!fs::exists(k == 1 ? path : ArchiveVolumePath(path, k), ec)) break;
    result.volumes = k;
  }
  return result;
}

RestoreResult RestoreSealedArchiveRequest(const RestoreRequest& request, ArchiveProgress& progress) {
  RestoreResult result;
  FileVolumeSet volumes(request.archive);
  SealedArchiveReader reader(volumes, request.password);
  reader.SetReadAhead(true);
  if (!reader.Open()) {
    result.problem = ProblemOf(reader, request.password);
    return result;
  }
  progress.total = reader.info().totalSize;
  SealedRestoreSettings settings;
  settings.root = request.folder.empty() ? platform::PathFromUtf8("/") : platform::PathFromUtf8(request.folder);
  settings.originalPlaces = request.folder.empty();
  settings.fullPath = true;
  settings.mode = request.mode;
  bool stopped = false;
  settings.selected = [&](const SealedEntryHead& head) {
    // Once a stop is seen, this and each later entry is turned down.
    if (progress.stop) stopped = true;
    if (stopped || !EntryChosen(head.name, request.items)) return false;
    progress.SetCurrent(head.name);
    return true;
  };
  settings.refused = [&](const SealedEntryHead& head, const std::string& reason) {
    if (result.refusals.size() < kMaxRefusals) result.refusals.emplace_back(head.name, reason);
  };
  std::uint64_t before = 0, last = 0;
  settings.progress = [&](const SealedEntryHead&, std::uint64_t bytes) {
    // A count below the last one marks the next entry: after 60, 100 and then 30, before is 100
    // and done 130.
    if (bytes < last) before += last;
    last = bytes;
    progress.done = before + bytes;
  };
  SealedRestoreCounts counts;
  RestoreSealedArchive(reader, settings, counts);
  result.restored = counts.restored;
  // After a stop, entries the user did choose are turned down too, so no skipped count is given.
  result.skipped = stopped ? 0 : counts.skipped;
  result.refused = counts.refused;
  if (reader.fault()) {
    result.problem = ProblemOf(reader, request.password);
  } else if (stopped) {
    result.problem.kind = ArchiveProblem::Kind::kStopped;
  }
  return result;
}

}  // namespace ombrel
