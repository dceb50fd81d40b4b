// A file system for tests that passes every call to a real one and fails the calls it was told
// to fail: opening a file, reading it from an offset on, ending it early (as if it shrank),
// creating a file, writing beyond a byte count, making a temporary file, renaming. It runs what
// a test gives it at the moment a file is opened or first read (to swap or change the real file
// then), and records the files created and deleted.
//
// Crash points: it counts the operations that change or flush the disk (creating, writing,
// flushing, closing a file; renaming, deleting, flushing a folder; clearing archive marks) and can
// stop dead after the Nth: every later such operation fails and changes nothing, as in a process
// killed there. With durability tracking it also models a power cut: PowerCut takes back what
// had not been flushed, the data written to a file since its last Sync and the entries made,
// renamed or removed in a folder since its last SyncFolder. Files removed or replaced meanwhile
// are kept as ".faulty-grave-N" in their folder until the folder is flushed or the cut restores
// them.
//
// Thread-safety: as FileSystem; rules may be changed while files are in use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace ombrel::platform {

class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& base) : base_(base) {}

  // OpenForRead of `path` fails.
  void FailOpen(const std::string& path);
  // Reads of `path` fail from byte `offset` on.
  void FailReadAt(const std::string& path, std::uint64_t offset);
  // Reads of `path` end at byte `offset`, as if the file had shrunk after it was opened.
  void ShrinkAt(const std::string& path, std::uint64_t offset);
  // The first read of `path` appends `bytes` to the real file before it reads, as if the file
  // grew after it was opened (once).
  void GrowOnFirstRead(const std::string& path, std::string bytes);
  // CreateFile and CreateNewFile of `path` fail; a rule for a folder ending in "/" fails them for
  // every file in that folder.
  void FailCreate(const std::string& path);
  // Writes to `path` fail once `bytes` bytes have been written to it.
  void FailWriteAfter(const std::string& path, std::uint64_t bytes);
  // CreateTempFile fails.
  void FailTempFiles();
  // Renames of `from` fail (as for an immutable file).
  void FailRenameFrom(const std::string& from);

  // Stops dead after `operations` counted operations (0: before the first).
  void StopAfter(std::uint64_t operations);
  std::uint64_t Operations() const;
  bool Stopped() const;
  // Whether archive marks were cleared (before any stop).
  bool MarksCleared() const;
  // Keeps, from now on, what a power cut would take back; call before the run.
  void TrackDurability();
  // Takes back everything not flushed (see above), in the real file system below.
  void PowerCut();
  // Ends the run as a kill does: everything done stays, the files kept for a cut go.
  void Kill();
  // `action` runs once, just before `path` is opened for reading (also through a source opener);
  // a rule for a folder ending in "/" runs before the first file of that folder is opened.
  void BeforeOpen(const std::string& path, std::function<void()> action);
  // `action` runs once, just before the first read of `path`: the file changes while it is read.
  void OnFirstRead(const std::string& path, std::function<void()> action);

  std::vector<std::string> Created() const;
  std::vector<std::string> Deleted() const;
  // Renames done, as "from -> to".
  std::vector<std::string> Renamed() const;

  StatusOr<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override;
  std::unique_ptr<SourceOpener> NewSourceOpener() override;
  StatusOr<std::string> ResolveLinks(const std::string& path) override { return base_.ResolveLinks(path); }
  StatusOr<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) override;
  StatusOr<std::unique_ptr<WritableFile>> CreateNewFile(const std::string& path) override;
  StatusOr<std::unique_ptr<WritableFile>> OpenForAppend(const std::string& path) override;
  using FileSystem::ListFolder;
  using FileSystem::Stat;
  StatusOr<FileInfo> Stat(const std::string& path, ArchiveBit archiveBit) override {
    return base_.Stat(path, archiveBit);
  }
  bool FileExists(const std::string& path) override { return base_.FileExists(path); }
  bool FolderExists(const std::string& path) override { return base_.FolderExists(path); }
  StatusOr<std::uint32_t> GetAttributes(const std::string& path) override {
    return base_.GetAttributes(path);
  }
  Status SetAttributes(const std::string& path, std::uint32_t attributes) override {
    return base_.SetAttributes(path, attributes);
  }
  StatusOr<std::vector<DirEntry>> ListFolder(const std::string& folder, ArchiveBit archiveBit) override {
    return base_.ListFolder(folder, archiveBit);
  }
  StatusOr<std::vector<DirEntry>> ListKinds(const std::string& folder) override { return base_.ListKinds(folder); }
  Status DeleteFile(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RemoveFolder(const std::string& path) override {
    if (!Count()) return Dead();
    return base_.RemoveFolder(path);
  }
  Status SyncFolder(const std::string& folder) override;
  StatusOr<std::size_t> ClearArchiveBits(const std::vector<ArchivedFile>& files) override;
  StatusOr<std::string> CreateTempFolder(std::string_view prefix) override {
    if (!Count()) return Dead();
    return base_.CreateTempFolder(prefix);
  }
  StatusOr<std::string> TempFolder() override { return base_.TempFolder(); }
  StatusOr<std::string> CreateTempFile(std::string_view prefix) override;
  std::string CurrentFolder() override { return base_.CurrentFolder(); }

 private:
  friend class FaultyReadableFile;
  friend class FaultyWritableFile;
  friend class FaultySourceOpener;
  // The action a rule of `rules` holds for `path` (or its folder), and the rule gone.
  std::function<void()> TakeAction(std::map<std::string, std::function<void()>>& rules, const std::string& path);
  // Applies the open rules of `path`: the failure, if one is set, after the action.
  Status BeforeOpening(const std::string& path);
  std::uint64_t Limit(const std::map<std::string, std::uint64_t>& rules, const std::string& path) const;
  // The bytes a GrowOnFirstRead rule holds for `path`, and the rule gone; empty when none.
  std::string TakeGrowth(const std::string& path);
  StatusOr<std::unique_ptr<WritableFile>> Wrap(const std::string& path,
                                               StatusOr<std::unique_ptr<WritableFile>> file);

  // Counts one operation; false once the file system has stopped dead.
  bool Count();
  static Status Dead() { return Status::Error("the process was killed here"); }
  // Durability tracking (callers hold mutex_).
  struct Change {
    enum Kind { kCreate, kRename, kDelete } kind;
    std::string path;   // created, renamed to, or deleted
    std::string from;   // renamed from
    std::string grave;  // where a replaced or deleted file is kept
  };
  std::string FolderOf(const std::string& path) const;
  std::string NewGrave(const std::string& path);
  void SetSynced(const std::string& path, std::uint64_t size);

  FileSystem& base_;
  mutable std::mutex mutex_;
  std::uint64_t operations_ = 0;
  std::uint64_t stopAfter_ = UINT64_MAX;
  bool stopped_ = false;
  bool marksCleared_ = false;
  bool tracking_ = false;
  std::uint64_t graves_ = 0;
  std::vector<Change> pending_;                    // not yet made durable, in order
  std::map<std::string, std::uint64_t> synced_;    // bytes of a file that are on the disk
  std::set<std::string> failRenameFrom_;
  std::set<std::string> failOpen_;
  std::vector<std::string> renamed_;
  std::map<std::string, std::uint64_t> failReadAt_;
  std::map<std::string, std::uint64_t> shrinkAt_;
  std::map<std::string, std::string> growOnFirstRead_;
  std::set<std::string> failCreate_;
  std::map<std::string, std::uint64_t> failWriteAfter_;
  bool failTempFiles_ = false;
  std::map<std::string, std::function<void()>> beforeOpen_;
  std::map<std::string, std::function<void()>> onFirstRead_;
  std::vector<std::string> created_;
  std::vector<std::string> deleted_;
};

}  // namespace ombrel::platform
