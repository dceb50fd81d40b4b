// Retention (unit pBack): after a complete run of a task with `Keep` = N, the task's older
// archives beyond the newest N are removed, with all their volumes. The archives of a task are
// known from its own record, the recent-archive list Recent0..Recent10 of its section, and the
// archive of the run itself; an entry is removed only when it lies in the task's destination
// folder now (the local or network folder, or the FTP folder) and its file name is one the task's
// naming keys can make. Nothing else is ever removed, and nothing at all after a run that did not
// complete. A name that repeats (a weekday pattern, a name without date) counts once, as newest
// where it was written last, so N counts distinct names.
//
// Thread: the job's worker, at the end of a complete run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "job/ArchiveNaming.h"
#include "platform/Status.h"

namespace ombrel {

// Whether `fileName` is a name ArchiveFileName can make from `keys` at some start time (and, for
// FileD 1, any sequence number). Weekday and month names match any text without "/".
bool MatchesArchiveName(const ArchiveNameKeys& keys, std::string_view fileName);

// The recorded archives of `taskName`, oldest first: Recent0..Recent10, the empty ones left out.
std::vector<std::string> ReadRecentArchives(const std::string& taskFilePath, const std::string& taskName);

// Of `archives` (full paths, oldest first, the run's own archive last), those that `keep`
// (1 or more) leaves for removal: older than the newest `keep` distinct paths, in `folder` (ends
// in "/"), with a name that fits `keys`, and not one of the kept names. Oldest first.
std::vector<std::string> ArchivesBeyondKeep(const std::vector<std::string>& archives, int keep,
                                            const std::string& folder, const ArchiveNameKeys& keys);

// Where the archives lie: a local or network folder, or an FTP server.
struct ArchiveStore {
  std::function<bool(const std::string& path)> exists;
  std::function<platform::Status(const std::string& path)> remove;
};

// Removes the archive at `path` and its volumes 2 to 999 that exist (stopping at the first one
// missing); the paths removed, or the first error.
platform::StatusOr<std::vector<std::string>> RemoveArchiveSet(const ArchiveStore& store, const std::string& path);

}  // namespace ombrel
