// TBackupFile, the archive writer (unit Backup): collects source files from specifications,
// writes them into an archive (header, optional file list, one entry per file, end marker,
// trailer), split into volumes when asked, reports progress, lets its owner stop the build and
// reports failures as numbered errors. It never throws out of its interface.
//
// Threads: a build runs in the caller's thread and raises every event there, in order. Inside,
// blocks are read ahead and compressed on a pool of worker threads; the archive written is byte
// for byte what a single thread writes (SetThreadCount(1)). One build at a time per instance.
//
// Ownership: the FileSystem and the MessageBoxHost are the caller's and must outlive the
// component. Volume files the component creates are its own, except the one BackupToStream
// hands back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/MessageBox.h"

namespace ombrel {

class TBackupFile;

using TPercentage = int;  // 0 to 100

enum TBackupMode : int { bmAll, bmIncremental };
enum TCompressionLevel : int { clNone, clFastest, clDefault, clMax };
enum TRestoreMode : int { rmAll, rmNoOverwrite, rmNewer, rmExisting, rmExistingNewer };
// The archive format a build writes: the first (kept byte for byte for the readers that rely on
// it) or the sealed one (every chunk authenticated, encrypted with AES-256-GCM under a password,
// the files' own metadata).
enum class ArchiveFormat : int { kFirst = 1, kSealed = 2 };

using TProgressEvent = std::function<void(TBackupFile& Sender, const std::string& Filename,
                                          TPercentage Percent, bool& Continue)>;
using TNeedDiskEvent = std::function<void(TBackupFile& Sender, std::uint16_t DiskID, bool& Continue)>;
using TBackupErrorEvent =
    std::function<void(TBackupFile& Sender, const int Error, const std::string& ErrString)>;
// Restore side only; never raised by the writer.
using TRestoreFileEvent =
    std::function<void(TBackupFile& Sender, std::string& Filename, int FA, bool& DoRestore)>;
using TFileRestoredEvent = std::function<void(TBackupFile& Sender, std::string& Filename,
                                              std::unique_ptr<platform::WritableFile>& Stream)>;

// Error codes of a build, reported once at its end.
inline constexpr int kErrCannotReadFile = 1;
inline constexpr int kErrOverwriteFailed = 2;  // restore side
inline constexpr int kErrCannotReadArchive = 3;  // restore side
inline constexpr int kErrCannotWriteArchive = 4;
inline constexpr int kErrInvalidArchiveType = 5;  // restore side
inline constexpr int kErrCompression = 6;
inline constexpr int kErrCannotCreateListFile = 7;

// The text of an error code; empty for an unknown code.
std::string BackupErrorText(int code);

class TBackupFile {
 public:
  static constexpr const char* kVersion = "Backup 6.00, Korvane";

  explicit TBackupFile(platform::FileSystem& fileSystem);
  ~TBackupFile();
  TBackupFile(const TBackupFile&) = delete;
  TBackupFile& operator=(const TBackupFile&) = delete;

  // Published properties.
  std::string Version() const { return kVersion; }
  void SetVersion(const std::string&) {}  // read-only in effect

  const std::string& BackupTitle() const { return backupTitle_; }
  void SetBackupTitle(const std::string& value) { backupTitle_ = value; }

  TBackupMode BackupMode() const { return backupMode_; }
  // Switching to bmIncremental sets SetArchiveFlag as well.
  void SetBackupMode(TBackupMode value);

  TCompressionLevel CompressionLevel() const { return compressionLevel_; }
  void SetCompressionLevel(TCompressionLevel value) { compressionLevel_ = value; }

  TRestoreMode RestoreMode() const { return restoreMode_; }
  void SetRestoreMode(TRestoreMode value) { restoreMode_ = value; }

  // Volume size limit in bytes; 0 means one volume. Nonzero values below kMinWorkableMaxSize
  // (negative ones included) are used as kMinWorkableMaxSize.
  std::int32_t MaxSize() const { return maxSize_; }
  void SetMaxSize(std::int32_t value) { maxSize_ = value; }

  bool SetArchiveFlag() const { return setArchiveFlag_; }
  void SetSetArchiveFlag(bool value) { setArchiveFlag_ = value; }

  bool RestoreFullPath() const { return restoreFullPath_; }
  void SetRestoreFullPath(bool value) { restoreFullPath_ = value; }

  bool SaveFileID() const { return saveFileID_; }
  void SetSaveFileID(bool value) { saveFileID_ = value; }

  bool Encrypt() const { return encrypt_; }
  void SetEncrypt(bool value) { encrypt_ = value; }

  const std::string& Password() const { return password_; }
  // A change to the empty text turns Encrypt off.
  void SetPassword(const std::string& value);

  bool ListEncrypt() const { return listEncrypt_; }
  void SetListEncrypt(bool value) { listEncrypt_ = value; }

  const std::string& ListPassword() const { return listPassword_; }
  // A change to the empty text turns ListEncrypt off.
  void SetListPassword(const std::string& value);

  std::uint32_t EndFlag() const { return endFlag_; }
  void SetEndFlag(std::uint32_t value) { endFlag_ = value; }

  // Not published: the format of the archives the component writes (default: the first).
  ArchiveFormat Format() const { return format_; }
  void SetFormat(ArchiveFormat value) { format_ = value; }
  // PBKDF2 iterations of a sealed, encrypted archive's key (tests lower it to save time).
  void SetKeyIterations(std::uint32_t value) { keyIterations_ = value; }

  // Events, raised in the thread that runs the build.
  TProgressEvent OnProgress;
  TNeedDiskEvent OnNeedDisk;
  TRestoreFileEvent OnRestoreFile;
  TFileRestoredEvent OnFileRestored;
  TBackupErrorEvent OnError;

  // Not published: how the build runs.
  // Where the default volume prompt and error box go; none gives an UnattendedMessageBox.
  void SetMessageBoxHost(platform::MessageBoxHost* host) { messageBoxHost_ = host; }
  // Threads that compress blocks: 0 (default) one per processor, 1 codes in the caller's thread
  // without read-ahead.
  void SetThreadCount(int count) { threadCount_ = count; }
  int ThreadCount() const { return threadCount_; }

  // Files the build leaves out besides its own archive and volumes (the owner's temporary names,
  // say); given absolute paths.
  void SetExcludeFile(std::function<bool(const std::string& path)> exclude) {
    excludeFile_ = std::move(exclude);
  }
  // Makes the file of each further volume (number from 2, `name` the volume's own name); by
  // default a new file of that name. The archive is complete only when the build returns true.
  using VolumeCreator = std::function<platform::StatusOr<std::unique_ptr<platform::WritableFile>>(
      int number, const std::string& name)>;
  void SetVolumeCreator(VolumeCreator creator) { volumeCreator_ = std::move(creator); }
  // With SetArchiveFlag, the build clears the archive bits of what it archived in one update once
  // the archive is complete; a build that fails or is stopped clears nothing. Deferred, the owner
  // does it with ArchivedFiles() when its whole run is complete (after an upload, say).
  void SetDeferArchiveFlag(bool value) { deferArchiveFlag_ = value; }
  // With SetArchiveFlag: the files the last build archived completely, as they were when it read
  // them; empty after a build that failed or was stopped.
  const std::vector<platform::ArchivedFile>& ArchivedFiles() const { return archived_; }
  // The files the archive of the last build holds (its list file not counted).
  std::int32_t LastFileCount() const { return lastFileCount_; }
  // The bytes the entries of the last build hold, as measured before the first entry: known from
  // the first progress event that names a file on.
  std::uint64_t LastTotalSize() const { return lastTotalSize_; }
  // What the last reported error was about: the file and the system's reason.
  const std::string& LastErrorDetail() const { return lastErrorDetail_; }
  // Something the build leaves out although it was selected, or could not take as it was, and
  // why: a symbolic link (never followed), a folder that cannot be read, a file that cannot be
  // opened, is gone or was replaced by the time it is read (left out), a file that changed while
  // it was read (its entry holds what was read; its archive bit stays). Raised in the thread that
  // runs the build, while files are collected, measured and written. A build that completes with
  // such reports is complete: SkippedCount() tells how many there were.
  std::function<void(TBackupFile& Sender, const std::string& Path, const std::string& Reason)>
      OnSkipFile;
  // How many OnSkipFile reports the last build made.
  std::size_t SkippedCount() const { return skippedCount_; }
  // The folders the user named as sources (taken as they are, links included): below them files
  // are reached without following any link (platform::SourceOpener). A file outside all of them
  // is opened in its own folder, without following a link in its name only.
  void SetSourceRoots(std::vector<std::string> roots) { sourceRoots_ = std::move(roots); }
  // Sealed archives only: each entry's name is stored relative to this folder (a full path, as
  // tar -C stores names: "/home/anna/docs/a.txt" below "/home/anna" as "docs/a.txt"); the
  // folder itself is not stored, nor anything outside it. Empty: full paths.
  void SetNamesRelativeTo(std::string folder) { namesRelativeTo_ = std::move(folder); }
  const std::string& NamesRelativeTo() const { return namesRelativeTo_; }

  // Writes the archive into `Stream` (open, writable, positioned where the archive begins; its
  // file is `VolumeName`, in which the archive begins at `StartOffset`). On return `Stream` holds
  // the stream of the last volume written, or none when the build ended at a volume switch.
  // True when the archive was completed. With an empty VolumeName, MaxSize becomes 0.
  bool BackupToStream(const std::vector<std::string>& List,
                      std::unique_ptr<platform::WritableFile>& Stream, const std::string& VolumeName,
                      std::int64_t StartOffset);
  // Writes the archive into a new file `ArchiveName` (created or replaced, mode 0600), or, for
  // the name ":STREAM", into the stream given to BackupToStream.
  bool BackupFiles(const std::vector<std::string>& List, const std::string& ArchiveName);
  // Reports `Code` through OnError, or with an error box when no handler is set.
  void ReportError(int Code);

  // The smallest volume size that leaves room for one block record in a volume.
  static constexpr std::int32_t kMinWorkableMaxSize = 16489;

 private:
  class Build;
  friend class Build;
  friend class SealedBuild;
  // The build of a sealed archive (archive/SealedBuild.cpp).
  bool RunSealedBuild(bool streamMode, const std::string& archiveName,
                      const std::vector<std::string>& list);

  platform::MessageBoxHost& messageBox();

  platform::FileSystem& fileSystem_;
  platform::MessageBoxHost* messageBoxHost_ = nullptr;
  std::unique_ptr<platform::MessageBoxHost> defaultMessageBox_;
  int threadCount_ = 0;
  std::function<bool(const std::string&)> excludeFile_;
  VolumeCreator volumeCreator_;
  bool deferArchiveFlag_ = false;
  std::vector<platform::ArchivedFile> archived_;
  std::string lastErrorDetail_;
  std::int32_t lastFileCount_ = 0;
  std::size_t skippedCount_ = 0;
  std::vector<std::string> sourceRoots_;
  std::string namesRelativeTo_;
  std::uint64_t lastTotalSize_ = 0;

  std::string backupTitle_;
  TBackupMode backupMode_ = bmAll;
  TCompressionLevel compressionLevel_ = clNone;
  TRestoreMode restoreMode_ = rmAll;
  std::int32_t maxSize_ = 0;
  bool setArchiveFlag_ = false;
  bool restoreFullPath_ = false;
  bool saveFileID_ = false;
  bool encrypt_ = false;
  std::string password_;
  bool listEncrypt_ = false;
  std::string listPassword_;
  std::uint32_t endFlag_ = 0;
  ArchiveFormat format_ = ArchiveFormat::kFirst;
  std::uint32_t keyIterations_ = 600000;

  // Set by BackupToStream for the build it runs.
  std::unique_ptr<platform::WritableFile> suppliedStream_;
  std::string volumeBaseName_;
  std::int64_t startOffset_ = 0;
  std::unique_ptr<platform::WritableFile> outputStream_;
};

// The end tag the backup job writes: the letters "MIVK" in this order in the file.
inline constexpr std::uint32_t kMivkEndFlag = 0x4B56494Du;

}  // namespace ombrel
