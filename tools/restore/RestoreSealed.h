// The restore program's run over a sealed archive: the listing, --test, and the restore with the
// files' modes, times, links and empty folders. Its messages are the texts of the archive's
// language block (in its title) as soon as the title can be read: at once for an archive that is
// not encrypted, once the password opened it for an encrypted one (its title is encrypted too);
// before that, the English texts of the same block.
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
  std::string program;  // as it was started, for the lines that tell how to start a restore
};

// The process's exit code: 0 done, 1 failed.
int RunSealed(const SealedRun& run);

}  // namespace ombrel::restore
