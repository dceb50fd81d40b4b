// The restore program's run over a sealed archive: the listing, --test, and the restore with the
// files' modes, times, links and empty folders.
#pragma once

#include <string>

#include "tools/restore/Restore.h"

namespace ombrel::restore {

struct SealedRun {
  std::string archive;
  bool originalPlaces = false;
  bool namesOnly = false;
  bool test = false;
  std::string folder;
  RestoreOptions options;
};

// The process's exit code: 0 done, 1 failed.
int RunSealed(const SealedRun& run);

}  // namespace ombrel::restore
