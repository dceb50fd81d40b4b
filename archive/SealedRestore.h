// Restoring the entries of a sealed archive: files with their mode (never wider than stored),
// times and, when the process may, owners; folders (empty ones too) with their metadata once
// their contents are in place; links as links, never followed. Every byte written was
// authenticated first: a file is written under a fresh name and renamed into place only when its
// entry was read to its end, so a fault leaves nothing of the file at hand.
//
// Thread-safety: one restore per reader, in the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/Backup.h"
#include "archive/SealedReader.h"

namespace ombrel {

struct SealedRestoreSettings {
  std::filesystem::path root;  // the folder restored into, unless originalPlaces
  // Every entry back to its original folder: on Windows a name's drive or share, else below "/".
  bool originalPlaces = false;
  bool fullPath = true;        // each entry at its whole path below root; else its name only
  // Leading folders left out of every entry's path (with fullPath); an entry with no more than
  // that is passed over.
  int stripComponents = 0;
  TRestoreMode mode = rmAll;
  // Which entries to restore; none: all.
  std::function<bool(const SealedEntryHead& head)> selected;
  // Told of every refused entry with the reason; it is skipped and the run goes on.
  std::function<void(const SealedEntryHead& head, const std::string& reason)> refused;
  // Told after every block written, with the entry's bytes so far.
  std::function<void(const SealedEntryHead& head, std::uint64_t bytes)> progress;
};

struct SealedRestoreCounts {
  int restored = 0;
  int skipped = 0;  // left out by the restore mode or the selection
  int refused = 0;
  std::uint64_t bytes = 0;
};

// Restores every entry the opened reader gives. False on the reader's fault (see its fault()).
bool RestoreSealedArchive(SealedArchiveReader& reader, const SealedRestoreSettings& settings,
                          SealedRestoreCounts& counts);

}  // namespace ombrel
