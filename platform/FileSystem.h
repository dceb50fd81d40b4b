// Files, folders and their attributes, behind an interface of our own so that the engine and the
// job never reach the operating system directly and tests can hand in fakes.
//
// Paths are absolute Linux paths ("/" separated). Attributes follow the Windows bits: folder and
// read-only come from the file mode, hidden means the name starts with ".", system is never set,
// and the archive bit is emulated by an archive-state store: a file carries it until it is cleared
// through SetAttributes, and carries it again whenever its size, modification time, change time,
// inode or device change.
//
// Thread-safety: a FileSystem may be used from several threads at once; a ReadableFile or
// WritableFile belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ombrel::platform {

// Attribute bits, with their Windows values.
inline constexpr std::uint32_t kAttrReadOnly = 0x01;
inline constexpr std::uint32_t kAttrHidden = 0x02;
inline constexpr std::uint32_t kAttrSystem = 0x04;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;

// An MS-DOS date and time: date word in bits 31-16, time word in bits 15-0. kNoDosTime when the
// time cannot be read or lies outside 1980..2107.
inline constexpr std::int32_t kNoDosTime = -1;

// What a stat of a path (or of an open file) tells.
struct FileInfo {
  bool isFolder = false;   // after following a symbolic link
  bool isRegular = false;  // after following a symbolic link
  bool isSymlink = false;  // the path itself is a symbolic link
  std::uint64_t size = 0;
  std::int64_t modifiedUnixSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;  // last-write time since 1970, in nanoseconds
  std::int32_t dosTime = kNoDosTime;  // last-write time in local time
  std::uint32_t attributes = 0;
  // Which file this is, and when its content or state last changed (the inode's change time):
  // together with the size and last-write time, what tells that a file is still the one that was
  // read. 0 where the system does not tell them.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changedNanoseconds = 0;
};

// One entry of a folder listing.
struct DirEntry : FileInfo {
  std::string name;  // without the folder
};

// A file open for reading, sharing read and write with others.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `count` bytes; fewer only at the end of the file, 0 at its end.
  virtual StatusOr<std::size_t> Read(void* buffer, std::size_t count) = 0;
  // Size, times and attributes of the open file; the archive bit is not looked up here (see
  // FileSystem::GetAttributes).
  virtual StatusOr<FileInfo> Info() = 0;
};

// A file open for writing. Write writes all bytes or fails.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Write(const void* data, std::size_t count) = 0;
  // Offset from the start of the file at which the next byte goes.
  virtual std::uint64_t Position() const = 0;
  // Waits until everything written so far is on the disk, so that it outlives a power loss.
  virtual Status Sync() = 0;
  // Tells that Sync will be called once the file is written: the file may then be put on the
  // disk in the background as it grows, so that Sync waits only for its last part. Where the
  // system offers nothing for this, it does nothing.
  virtual void SyncAsWritten() {}
  // Closes the file; later calls return the first result again. The destructor closes too.
  virtual Status Close() = 0;
};

// A file as an archive took it: its path, and its size, times and identity when it was opened.
// Clearing its archive bit is what says "this state of the file is in an archive".
struct ArchivedFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changedNanoseconds = 0;
};

// Opens the files of a backup without following symbolic links below the source folder each was
// found in: the folders after the first `rootLength` bytes of a path (the source folder the user
// named, which may itself be reached through links) are entered one by one without following a
// link, and the file is opened relative to the last of them, never through a link. The folders
// of the last path stay open, so that the files of one folder cost one open each.
//
// Thread-safety: one thread at a time; make one per thread.
class SourceOpener {
 public:
  virtual ~SourceOpener() = default;
  // An error naming what was in the way: a link (the file or a folder on its way), a folder that
  // is gone or cannot be read, a file that cannot be opened.
  virtual StatusOr<std::unique_ptr<ReadableFile>> Open(const std::string& path, std::size_t rootLength) = 0;
};

// Whether a look-up finds out a regular file's archive bit, which takes a query of the
// archive-state store per file; skipped, the bit is never set in the result.
enum class ArchiveBit { kLookUp, kSkip };

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual StatusOr<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) = 0;
  // An opener of source files for one thread. The default opens by path with OpenForRead (where
  // the system offers nothing better).
  virtual std::unique_ptr<SourceOpener> NewSourceOpener();
  // `path` with every symbolic link in it resolved; `path` itself where the system resolves none.
  virtual StatusOr<std::string> ResolveLinks(const std::string& path) { return path; }
  // Creates the file, or empties an existing regular file; a new file gets mode 0600. A symbolic
  // link at `path` is an error: nothing is ever written through one.
  virtual StatusOr<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) = 0;
  // Creates a new file, mode 0600; an error when anything (a file, a link) is at `path` already.
  virtual StatusOr<std::unique_ptr<WritableFile>> CreateNewFile(const std::string& path) = 0;
  // Opens an existing file for writing without truncating it, positioned at its end.
  virtual StatusOr<std::unique_ptr<WritableFile>> OpenForAppend(const std::string& path) = 0;

  // Follows symbolic links (isSymlink tells whether `path` is one).
  virtual StatusOr<FileInfo> Stat(const std::string& path, ArchiveBit archiveBit) = 0;
  StatusOr<FileInfo> Stat(const std::string& path) { return Stat(path, ArchiveBit::kLookUp); }
  // Whether `path` names an existing regular file (after following links).
  virtual bool FileExists(const std::string& path);
  // Whether `path` names an existing folder (after following links).
  virtual bool FolderExists(const std::string& path);

  virtual StatusOr<std::uint32_t> GetAttributes(const std::string& path) = 0;
  // Applies the read-only and archive bits; the others cannot be changed and are ignored.
  virtual Status SetAttributes(const std::string& path, std::uint32_t attributes) = 0;

  // Every entry of `folder` except "." and "..", sorted by name (byte order). A missing folder
  // is an error.
  virtual StatusOr<std::vector<DirEntry>> ListFolder(const std::string& folder,
                                                     ArchiveBit archiveBit) = 0;
  StatusOr<std::vector<DirEntry>> ListFolder(const std::string& folder) {
    return ListFolder(folder, ArchiveBit::kLookUp);
  }
  // The entries of `folder` as ListFolder gives them, but telling only what each is: isFolder,
  // isRegular, isSymlink and the directory and hidden attributes (no size, time, read-only or
  // archive bit). Cheaper where the system lists an entry's kind with its name: one call per
  // folder instead of one per entry.
  virtual StatusOr<std::vector<DirEntry>> ListKinds(const std::string& folder) {
    return ListFolder(folder, ArchiveBit::kSkip);
  }
  // The entries of `folder` whose names match the Windows mask; empty when the folder is missing.
  std::vector<DirEntry> FindFiles(const std::string& folder, std::string_view mask,
                                  ArchiveBit archiveBit = ArchiveBit::kLookUp);

  virtual Status DeleteFile(const std::string& path) = 0;
  // Moves `from` to `to` in one step, replacing a file at `to`. Both lie in the same folder.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes an empty folder.
  virtual Status RemoveFolder(const std::string& path) = 0;
  // Waits until the entries of `folder` (files made, renamed and removed in it) are on the disk,
  // so that they outlive a power loss, as Sync does for a file's data. Where the system puts
  // entries on the disk as it changes them, or cannot flush a folder (some network file
  // systems), it does nothing.
  virtual Status SyncFolder(const std::string& folder) {
    (void)folder;
    return Status::Ok();
  }

  // Clears the archive bit of every file of `files` whose size, times and identity (device and
  // inode, where known) are still the ones recorded (a file changed or replaced since keeps its
  // bit), as one update. Gives how many were cleared.
  virtual StatusOr<std::size_t> ClearArchiveBits(const std::vector<ArchivedFile>& files);

  // The private temporary folder (mode 0700), ending without "/".
  virtual StatusOr<std::string> TempFolder() = 0;
  // Creates a new, uniquely named, empty file (mode 0600) in TempFolder() whose name begins with
  // `prefix`, and returns its path.
  virtual StatusOr<std::string> CreateTempFile(std::string_view prefix) = 0;
  // Creates a new, uniquely named folder (mode 0700) in TempFolder() whose name begins with
  // `prefix`, and returns its path, ending without "/".
  virtual StatusOr<std::string> CreateTempFolder(std::string_view prefix) = 0;

  // The process's current folder, for making relative paths absolute.
  virtual std::string CurrentFolder() = 0;
};

// Windows wildcard matching, without regard to case: "*" any run of characters, "?" one
// character, and "*.*" every name (with or without a dot).
bool MatchesMask(std::string_view name, std::string_view mask);

// How the operating system writes paths. kPosix: one root "/". kWindows: "\\" and "/" both
// separate, a path is absolute from a drive ("C:/") or a UNC share ("//server/share"), "/x" is on
// the current folder's drive, and the result is written with "/".
enum class PathStyle { kPosix, kWindows };
// The style of the backend's paths. Defined by the backend.
extern const PathStyle kNativePathStyle;

// Whether `path` does not depend on a current folder: "/x" for kPosix; "C:/x", "C:\\x",
// "//server/share" or "\\x" (the current drive's root) for kWindows.
bool IsAbsolutePath(std::string_view path, PathStyle style = kNativePathStyle);

// `path` made absolute against `currentFolder` (itself absolute); "." and ".." components are
// resolved lexically and never climb above the root.
std::string MakeAbsolutePath(std::string_view path, std::string_view currentFolder,
                             PathStyle style = kNativePathStyle);

// The text under which the file system tells paths apart: for kPosix `path` itself (names differ
// by case); for kWindows with "/" for "\\" and its letters folded to upper case, as Windows
// compares names. Two paths name the same file by their text when their keys are equal.
std::string FileNameKey(std::string_view path, PathStyle style = kNativePathStyle);
bool SameFileName(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

// `text` with its letters in upper case as Windows file names compare: the whole of Unicode on
// Windows, ASCII letters elsewhere (where it serves only Windows-style paths). Defined by the
// backend.
std::string UpperCaseFileName(std::string_view text);

// `path` ("/"-separated, as the backend hands paths to the core) as a user of the system writes
// it: with "\\" for kWindows ("C:\\Backups\\docs.zar"), unchanged for kPosix. For what users
// read (console output, messages, the event log); archives keep "/" inside.
std::string NativePath(std::string_view path, PathStyle style = kNativePathStyle);

struct FileSystemOptions {
  // Where the archive-state store lives (file ArchiveState.db); empty keeps it in memory.
  std::string programFolder;
  // The private temporary folder; empty makes one under $TMPDIR or /tmp on first use and
  // removes it at destruction when it is empty.
  std::string tempFolder;
};

// The operating system's file system. Defined by the backend.
StatusOr<std::unique_ptr<FileSystem>> NewFileSystem(const FileSystemOptions& options);

}  // namespace ombrel::platform
