// Retention (unit pBack): after a complete run of a task with `Keep` = N, the task's older
// archives beyond the newest N that count are removed, with all their volumes. The archives of a
// task are known from its own record: its archive ledger (one line per archive it wrote and has
// not removed, without limit; started from the recent-archive list Recent0..Recent10 the first
// time), with the archive of the run itself; an entry is removed only when it lies in the task's
// destination folder now (the local or network folder, or the FTP folder) and its file name is one
// the task's naming keys can make. Nothing else is ever removed, and nothing at all after a run
// that did not complete. An archive counts when its run read every source and stored at least one
// file; the others are kept while they are newer than the Nth that counts and removed after. A
// name that repeats (a weekday pattern, a name without date) is one entry, as newest where it was
// written last, so N counts distinct names. Incremental tasks (BackMode=1) remove nothing: any of
// their archives may hold the only copy of a file.
//
// Thread: the job's worker, at the end of a complete run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "job/ArchiveNaming.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

namespace ombrel {

// Whether `fileName` is a name ArchiveFileName can make from `keys` at some start time (and, for
// FileD 1, any sequence number). Weekday and month names match any text without "/".
bool MatchesArchiveName(const ArchiveNameKeys& keys, std::string_view fileName);

// The recorded archives of `taskName`, oldest first: Recent0..Recent10, the empty ones left out.
std::vector<std::string> ReadRecentArchives(const std::string& taskFilePath, const std::string& taskName);

// One archive of a task's ledger: its path, and whether it counts toward Keep.
struct LedgerEntry {
  std::string path;
  bool counts = true;
  bool operator==(const LedgerEntry&) const = default;
};

// The ledger, oldest first; empty when there is none or it is not the one of the task with the
// id `taskId` (a ledger names it as "id=ID"), or for a task without id of `taskName` ("task=NAME").
std::vector<LedgerEntry> ReadArchiveLedger(platform::FileSystem& fs, const std::string& path,
                                           const std::string& taskName, const std::string& taskId = {});
// Replaces the ledger (written under a temporary name, flushed, renamed); its folder must exist.
platform::Status WriteArchiveLedger(platform::FileSystem& fs, const std::string& path, const std::string& taskName,
                                    const std::vector<LedgerEntry>& entries, const std::string& taskId = {});
// Puts `entry` at the newest place (a path written again moves there).
void NoteArchive(std::vector<LedgerEntry>& entries, LedgerEntry entry);
// Of `entries` (oldest first), the paths to remove: those older than the `keep`th newest entry that
// counts (none when fewer count), in `folder`, with a name that fits `keys`, and not sharing a
// kept entry's name up to its last three letters (so no volume of a kept set goes). Oldest first.
std::vector<std::string> LedgerBeyondKeep(const std::vector<LedgerEntry>& entries, int keep,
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
