// The restore program of self-restoring archives: the texts it shows (from the archive's title or
// its built-in English ones) and the restore of the entries into a folder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/SelfRestoreBlock.h"
#include "tools/common/Extract.h"

namespace ombrel::restore {

// The texts of the language block, by item, with the access-key "&" removed.
class RestoreTexts {
 public:
  // From the title's fields (SplitTitleFields): the block when it is whole, else the English ones.
  explicit RestoreTexts(const std::vector<std::string>& titleFields);
  const std::string& Text(std::string_view key) const;
  bool fromArchive() const { return fromArchive_; }

 private:
  std::vector<std::string> texts_;
  bool fromArchive_ = false;
};

// The lines that tell how to start a restore, in the texts' language.
void PrintUsage(const RestoreTexts& texts, const std::string& program);

// "Pass&word:" -> "Password:", "&&" -> "&".
std::string WithoutAccessKey(std::string_view text);
// `format` with its first "%d" replaced by `number`.
std::string WithNumber(const std::string& format, int number);

struct RestoreOptions {
  std::string root;      // "/" for the original folders
  bool fullPath = true;  // keep each entry's whole path below root; otherwise the name only
  TRestoreMode mode = rmAll;
  std::vector<std::string> only;  // when given: these entries, and the entries below these folders
};

// Restores the entries of an opened reader below options.root. Refusals (a name that leaves the
// folder, a symbolic link on the way, a file that cannot be written) are printed and counted; a
// data fault stops the run with the reader's fault set. Each file is written under a fresh name
// beside its target and renamed into place when whole, with its time.
ExtractCounts RestoreEntries(ArchiveReader& reader, const RestoreOptions& options);

}  // namespace ombrel::restore
