// Restoring the entries of an archive to files, shared by `zar extract` and the restore program
// of self-restoring archives; each tool words its own messages.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/Backup.h"
#include "platform/Process.h"

namespace ombrel {

struct ExtractSettings {
  std::filesystem::path root;  // the folder restored into, unless originalPlaces
  // Each entry goes back to the path it was collected from ("C:\\Data\\a.doc" to drive C on
  // Windows); root is not used.
  bool originalPlaces = false;
  bool fullPath = true;        // keep each entry's whole path below root; otherwise the name only
  // Leading folders left out of every entry's path (with fullPath); an entry with no more
  // folders than that is passed over, neither restored nor counted.
  int stripComponents = 0;
  TRestoreMode mode = rmAll;
  std::string tempPrefix = ".restore-";  // of the files written before they are renamed into place
  // Told of every refused entry with the reason; the entry is skipped and the run goes on.
  std::function<void(const ArchiveEntryHead& head, const std::string& reason)> refused;
  // Told after every block decoded, with the bytes decoded so far; may be empty.
  std::function<void(const ArchiveEntryHead& head, std::uint64_t bytes)> progress;
  // Small files are written by a thread of their own while the next entries are read.
  bool writeInThread = false;
  // The files and folders the restore creates are their owner's alone (0600, 0700) from the
  // start. This format keeps no modes, and a restore as root must not make a user's private file
  // readable by all: zar, the restore program and the manager take the platform's answer.
  bool ownerOnly = platform::RestoresOwnerOnly();
};

struct ExtractCounts {
  int restored = 0;
  int skipped = 0;  // left out by the restore mode
  int refused = 0;   // collisions included
  std::uint64_t blocks = 0;  // blocks decoded, for telling a wrong password from damage
  std::uint64_t bytes = 0;   // data decoded
};

// The targets a run has written, to tell a second entry of the same target: 64-bit hashes of the
// paths under a random key, eight bytes a file. A hash that matches is a collision only when the
// file is there, so a chance match of two hashes cannot refuse a file that is not on disk.
class WrittenPaths {
 public:
  WrittenPaths();
  bool Contains(const std::string& path) const;
  void Add(const std::string& path);

 private:
  std::uint64_t Hash(const std::string& path) const;
  void Grow();
  std::uint64_t key_;
  std::vector<std::uint64_t> slots_;  // 0: empty
  std::size_t count_ = 0;
};

// Restores one entry at a time below settings.root, at the path its name gives (a name that
// leaves the folder is refused). A second entry for a target this run has written already is
// refused as a collision, whatever the restore mode: a run never overwrites its own files. A
// symbolic link or a file on the way is refused, never followed.
// A file is put in place only when its entry was read and checked to its end, with its time, so
// that a failure never leaves half a file and a link at the target is replaced, not written
// through: a small file (up to 1 MiB) is read whole first and then created under its name
// (exclusively) when nothing is there, else written beside it under a fresh name and renamed over
// it; a larger one is always written under a fresh name as it is read and renamed when whole.
// With settings.writeInThread, small files are written by a
// thread of its own while the caller reads the next entries: creating, writing, timing and
// renaming a file costs more than inflating it. Their outcomes are counted and reported (the
// refused callback, always in the caller's thread) by a later Entry or by Finish.
class EntryExtractor {
 public:
  EntryExtractor(ArchiveReader& reader, ExtractSettings settings);
  // Waits for the files still being written.
  ~EntryExtractor();
  EntryExtractor(const EntryExtractor&) = delete;
  EntryExtractor& operator=(const EntryExtractor&) = delete;

  // Restores the entry whose head the reader has just given. False on a data fault (the
  // reader's fault is set, nothing of the entry is left); refusals return true.
  bool Entry(const ArchiveEntryHead& head);

  // Waits until every file handed over is written, and gives the counts of the whole run.
  const ExtractCounts& Finish();

 private:
  class Writer;
  class FolderWriter;
  struct PendingFile;

  bool Refuse(const ArchiveEntryHead& head, const std::string& reason);
  // Makes the entry's folder below the root, part by part, refusing the entry (false) when a
  // part is a link or no folder.
  bool MakeFolder(const ArchiveEntryHead& head, const std::filesystem::path& root,
                  const std::vector<std::string>& components);
  bool Wanted(const ArchiveEntryHead& head, const std::filesystem::path& target, bool exists) const;
  bool Write(const ArchiveEntryHead& head, const std::filesystem::path& folder,
             const std::filesystem::path& target);
  // Counts and reports the files the writer thread has finished, in entry order; with `all`,
  // waits for every one.
  void Collect(bool all);

  ArchiveReader& reader_;
  ExtractSettings settings_;
  ExtractCounts counts_;
  WrittenPaths written_;
  // The folder whose every part was last found to be a folder and no link (or was made): the
  // entries of one folder follow each other, and walking its path again for each costs a call
  // per part.
  std::filesystem::path checkedFolder_;
  bool checkedFolderMade_ = false;  // checkedFolder_ was made by this run
  std::unordered_set<std::string> madeFolders_;  // the folders this run made
  // The output buffer of the files written in the caller's thread: blocks are up to 16 KiB, so
  // most small files go out in one write, and the stream never asks the file how large a buffer
  // it wants.
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::vector<std::uint8_t> block_;  // the block being written, its buffer kept from file to file
  std::unique_ptr<Writer> writer_;   // started with the first file handed over
  // Without the writer thread: the folder written into, and the buffer of the file at hand.
  std::unique_ptr<FolderWriter> syncWriter_;
  std::unique_ptr<PendingFile> syncFile_;
  std::unordered_set<std::string> pendingTargets_;  // handed over and not yet counted
  std::vector<std::vector<std::uint8_t>> spareData_;  // buffers of written files, for the next ones
};

// Whether an entry name is selected by a pattern, as tar selects members: "*" stands for any
// run of characters ("/" included), "?" for one; the pattern may match the whole name or a
// folder of it (then every entry below is selected). A leading "/" on either side is not needed:
// "home/ann" selects "/home/ann/a.txt".
bool MatchesEntryPattern(std::string_view name, std::string_view pattern);

// Whether a reader's fault is a compressed block that does not decode: the wrong password, no
// password for an encrypted entry, or damaged data.
bool IsDecodeFault(const ArchiveFault& fault);

// Whether the reader's password opens the archive's file entries, found before anything is
// written. Stored blocks decode under any password, so the first compressed block of a file entry
// decides; a restore with the wrong password would otherwise write the stored blocks before it as
// wrong contents, over the files it replaces. kUnknown when no compressed block comes within
// `storedLimit` bytes of stored data or before a fault of another kind (a missing volume, say).
enum class PasswordCheck { kFits, kWrong, kUnknown };
PasswordCheck CheckPassword(ArchiveVolumeSet& volumes, const ArchiveReader::Options& options,
                            std::uint64_t storedLimit = std::uint64_t{256} << 20);

// Local time of an MS-DOS date and time; nothing for -1 or an impossible value.
std::optional<std::time_t> DosToUnix(std::int32_t dosTime);

// The MS-DOS date and time of a file's modification time, as an unsigned value that orders as
// time does; nothing outside 1980..2107.
std::optional<std::uint32_t> FileDosTime(const std::filesystem::path& path);

}  // namespace ombrel
