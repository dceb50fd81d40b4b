/*
 * Wraps a real file system so that a test can make chosen calls fail, stop the run at a given
 * operation or simulate a power cut. Rules are kept by path, and the file wrappers look up their
 * limits on each read or write, so a limit set later affects files already open. Creating,
 * writing, renaming and deleting pass Count first, which decides whether the run has stopped. With
 * tracking on, pending_ lists name changes in order and synced_ holds flushed lengths; SyncFolder
 * settles the first, Sync updates the second, and PowerCut undoes what is left.
 */
#include "platform/fake/FaultyFileSystem.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

namespace ombrel::platform {

namespace {
// Stands for "no rule", so that comparisons and std::min work without a special case.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
}  // namespace

// Keeps its own count of the bytes read and compares it with the limits. It refers to the file
// system, which must outlive it.
class FaultyReadableFile : public ReadableFile {
 public:
  FaultyReadableFile(FaultyFileSystem& fs, std::string path, std::unique_ptr<ReadableFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}

  StatusOr<std::size_t> Read(void* buffer, std::size_t count) override {
    // Nothing has been read yet. Taking a rule also removes it, so a second read that still starts
    // at 0 does not repeat the action or the growth.
    if (offset_ == 0) {
      if (auto action = fs_.TakeAction(fs_.onFirstRead_, path_)) action();
      const std::string growth = fs_.TakeGrowth(path_);
      if (!growth.empty()) {
        // Written straight to the real file, so it is not a counted operation. The temporary
        // stream closes at the end of this statement, which puts the bytes in the file before the
        // read below.
        std::ofstream(path_, std::ios::binary | std::ios::app).write(growth.data(),
                                                                     static_cast<std::streamsize>(growth.size()));
      }
    }
    const std::uint64_t failAt = fs_.Limit(fs_.failReadAt_, path_);
    const std::uint64_t endAt = fs_.Limit(fs_.shrinkAt_, path_);
    // Tested before the end, so the failure wins when both limits are equal. With the end at 5 and
    // the failure at 10, reading stops at 5 and the failure is not reached.
    if (offset_ >= failAt) return Status::Error("injected read failure: " + path_);
    if (offset_ >= endAt) return std::size_t{0};
    // Shortens the read that would cross a limit. With a failure at 10 and reads of 8 bytes, the
    // first can give 8, the second 2, and the third fails.
    const std::uint64_t allowed = std::min(failAt, endAt) - offset_;
    auto read = base_->Read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, allowed)));
    if (read.ok()) offset_ += *read;
    return read;
  }
  StatusOr<FileInfo> Info() override { return base_->Info(); }

 private:
  FaultyFileSystem& fs_;
  std::string path_;
  std::unique_ptr<ReadableFile> base_;
  std::uint64_t offset_ = 0;
};

class FaultyWritableFile : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileSystem& fs, std::string path, std::unique_ptr<WritableFile> base)
      : fs_(fs), path_(std::move(path)), base_(std::move(base)) {}

  Status Write(const void* data, std::size_t count) override {
    // Counted before the limit is looked at, so a write that fails by a rule still uses up one
    // operation.
    if (!fs_.Count()) return FaultyFileSystem::Dead();
    const std::uint64_t limit = fs_.Limit(fs_.failWriteAfter_, path_);
    // With a limit of 10, 8 bytes written and 5 more to write, 2 go to the file and the call
    // fails. The test below for a limit under written_ keeps the unsigned subtraction from
    // wrapping when a rule is lowered during use.
    if (written_ + count > limit) {
      // A disk that fills up takes what fits, then fails.
      const auto fits = static_cast<std::size_t>(limit > written_ ? limit - written_ : 0);
      if (fits > 0 && base_->Write(data, fits).ok()) written_ += fits;
      return Status::Error("injected write failure: " + path_);
    }
    Status status = base_->Write(data, count);
    if (status.ok()) written_ += count;
    return status;
  }
  std::uint64_t Position() const override { return base_->Position(); }
  Status Sync() override {
    if (!fs_.Count()) return FaultyFileSystem::Dead();
    Status status = base_->Sync();
    if (status.ok()) {
      // Only a flush that succeeded moves the durable length, up to the current position; bytes
      // written later are lost in a power cut until the next Sync.
      std::lock_guard lock(fs_.mutex_);
      if (fs_.tracking_) fs_.SetSynced(path_, base_->Position());
    }
    return status;
  }
  void SyncAsWritten() override { base_->SyncAsWritten(); }
  Status Close() override {
    // The descriptor goes either way; a killed process writes nothing more through it.
    const bool alive = fs_.Count();
    Status status = base_->Close();
    return alive ? status : FaultyFileSystem::Dead();
  }

 private:
  FaultyFileSystem& fs_;
  std::string path_;
  std::unique_ptr<WritableFile> base_;
  std::uint64_t written_ = 0;
};

// Applies the same open rules as OpenForRead, through BeforeOpening, and wraps the file so that
// the read rules hold for it too.
class FaultySourceOpener : public SourceOpener {
 public:
  FaultySourceOpener(FaultyFileSystem& fs, std::unique_ptr<SourceOpener> base)
      : fs_(fs), base_(std::move(base)) {}
  StatusOr<std::unique_ptr<ReadableFile>> Open(const std::string& path, std::size_t rootLength) override {
    Status allowed = fs_.BeforeOpening(path);
    if (!allowed.ok()) return allowed;
    auto file = base_->Open(path, rootLength);
    if (!file.ok()) return file.status();
    return std::unique_ptr<ReadableFile>(std::make_unique<FaultyReadableFile>(fs_, path, std::move(*file)));
  }

 private:
  FaultyFileSystem& fs_;
  std::unique_ptr<SourceOpener> base_;
};

std::unique_ptr<SourceOpener> FaultyFileSystem::NewSourceOpener() {
  return std::make_unique<FaultySourceOpener>(*this, base_.NewSourceOpener());
}

void FaultyFileSystem::BeforeOpen(const std::string& path, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // A second call for the same path replaces the action not yet run.
  beforeOpen_[path] = std::move(action);
}
void FaultyFileSystem::OnFirstRead(const std::string& path, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  onFirstRead_[path] = std::move(action);
}

void FaultyFileSystem::FailOpen(const std::string& path) {
  std::lock_guard lock(mutex_);
  failOpen_.insert(path);
}
void FaultyFileSystem::FailReadAt(const std::string& path, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  failReadAt_[path] = offset;
}
void FaultyFileSystem::ShrinkAt(const std::string& path, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  shrinkAt_[path] = offset;
}
void FaultyFileSystem::GrowOnFirstRead(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  growOnFirstRead_[path] = std::move(bytes);
}
std::string FaultyFileSystem::TakeGrowth(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = growOnFirstRead_.find(path);
  if (it == growOnFirstRead_.end()) return {};
  std::string bytes = std::move(it->second);
  growOnFirstRead_.erase(it);
  return bytes;
}
void FaultyFileSystem::FailCreate(const std::string& path) {
  std::lock_guard lock(mutex_);
  failCreate_.insert(path);
}
void FaultyFileSystem::FailWriteAfter(const std::string& path, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  failWriteAfter_[path] = bytes;
}
void FaultyFileSystem::FailTempFiles() {
  std::lock_guard lock(mutex_);
  failTempFiles_ = true;
}

std::vector<std::string> FaultyFileSystem::Created() const {
  std::lock_guard lock(mutex_);
  return created_;
}
std::vector<std::string> FaultyFileSystem::Deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}
std::vector<std::string> FaultyFileSystem::Renamed() const {
  std::lock_guard lock(mutex_);
  return renamed_;
}

namespace {
// The folder of `path` with its trailing "/", the key of a rule for a whole folder.
std::string FolderRuleOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

// A rule for the exact path wins over one for its folder: "/d/a" is looked up first, then "/d/".
std::uint64_t FaultyFileSystem::Limit(const std::map<std::string, std::uint64_t>& rules,
                                      const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = rules.find(path);
  if (found == rules.end()) found = rules.find(FolderRuleOf(path));
  return found == rules.end() ? kNoLimit : found->second;
}

// Moves the action out and erases its rule under the lock, but leaves running it to the caller,
// after the lock is released. The action may therefore use this file system or set new rules. A
// folder rule is used up by the first file that matches it.
std::function<void()> FaultyFileSystem::TakeAction(std::map<std::string, std::function<void()>>& rules,
                                                   const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = rules.find(path);
  if (it == rules.end()) it = rules.find(FolderRuleOf(path));
  if (it == rules.end()) return nullptr;
  std::function<void()> action = std::move(it->second);
  rules.erase(it);
  return action;
}

Status FaultyFileSystem::BeforeOpening(const std::string& path) {
  // Runs before the failure rule is read, so an action that calls FailOpen for this path makes
  // this very open fail.
  if (auto action = TakeAction(beforeOpen_, path)) action();
  std::lock_guard lock(mutex_);
  if (failOpen_.count(path) != 0) return Status::Error("injected open failure: " + path);
  return Status::Ok();
}

StatusOr<std::unique_ptr<ReadableFile>> FaultyFileSystem::OpenForRead(const std::string& path) {
  {
    Status allowed = BeforeOpening(path);
    if (!allowed.ok()) return allowed;
  }
  auto file = base_.OpenForRead(path);
  if (!file.ok()) return file.status();
  return std::unique_ptr<ReadableFile>(
      std::make_unique<FaultyReadableFile>(*this, path, std::move(*file)));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::Wrap(
    const std::string& path, StatusOr<std::unique_ptr<WritableFile>> file) {
  if (!file.ok()) return file.status();
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, path, std::move(*file)));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateFile(const std::string& path) {
  if (!Count()) return Dead();
  // Asked before the file is created, since afterwards a new file can't be told from an old one.
  const bool existed = base_.FileExists(path);
  {
    std::lock_guard lock(mutex_);
    if (tracking_) {
      // Only a new name is undone by a power cut. A file that was there keeps its name, but its
      // old contents count as gone: 0 bytes are durable until a Sync.
      if (!existed) pending_.push_back({Change::kCreate, path, {}, {}});
      synced_[path] = 0;
    }
    if (failCreate_.count(path) != 0 || failCreate_.count(FolderRuleOf(path)) != 0) {
      return Status::Error("injected create failure: " + path);
    }
    created_.push_back(path);
  }
  return Wrap(path, base_.CreateFile(path));
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::CreateNewFile(const std::string& path) {
  if (!Count()) return Dead();
  // Checked before any bookkeeping: a pending create for an occupied name would make PowerCut
  // delete the file that was already there.
  if (base_.Stat(path, ArchiveBit::kSkip).ok()) return base_.CreateNewFile(path);  // its own error
  {
    std::lock_guard lock(mutex_);
    if (tracking_) {
      pending_.push_back({Change::kCreate, path, {}, {}});
      synced_[path] = 0;
    }
    if (failCreate_.count(path) != 0 || failCreate_.count(FolderRuleOf(path)) != 0) {
      return Status::Error("injected create failure: " + path);
    }
    created_.push_back(path);
  }
  return Wrap(path, base_.CreateNewFile(path));
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (!Count()) return Dead();
  // Held to the end, so that the order of pending_ matches the order of the changes on disk, which
  // PowerCut relies on.
  std::lock_guard lock(mutex_);
  if (failRenameFrom_.count(from) != 0) return Status::Error("injected rename failure: " + from);
  renamed_.push_back(from + " -> " + to);
  if (!tracking_) return base_.Rename(from, to);
  if (!base_.Stat(from, ArchiveBit::kSkip).ok()) return base_.Rename(from, to);  // its own error
  Change change{Change::kRename, to, from, {}};
  if (base_.Stat(to, ArchiveBit::kSkip).ok()) {
    // The file about to be replaced is moved aside, because the base rename would destroy the
    // contents that a power cut has to bring back.
    change.grave = NewGrave(to);
    if (Status kept = base_.Rename(to, change.grave); !kept.ok()) return kept;
    // The durable length follows the file to its new name; left under the old one, it would later
    // be applied to the wrong file.
    if (auto it = synced_.find(to); it != synced_.end()) {
      synced_[change.grave] = it->second;
      synced_.erase(it);
    }
  }
  Status status = base_.Rename(from, to);
  if (!status.ok()) {
    if (!change.grave.empty()) (void)base_.Rename(change.grave, to);
    return status;
  }
  if (auto it = synced_.find(from); it != synced_.end()) {
    synced_[to] = it->second;
    synced_.erase(it);
  }
  pending_.push_back(std::move(change));
  return status;
}

StatusOr<std::unique_ptr<WritableFile>> FaultyFileSystem::OpenForAppend(const std::string& path) {
  if (!Count()) return Dead();
  auto file = base_.OpenForAppend(path);
  if (file.ok()) {
    std::lock_guard lock(mutex_);
    // On first sight of a file, what it already holds counts as durable. An existing entry stays,
    // since bytes past it may not have been flushed.
    if (tracking_ && synced_.count(path) == 0) synced_[path] = (*file)->Position();
  }
  return Wrap(path, std::move(file));
}

Status FaultyFileSystem::DeleteFile(const std::string& path) {
  if (!Count()) return Dead();
  std::lock_guard lock(mutex_);
  deleted_.push_back(path);
  // Without tracking, or with nothing to delete, the base decides the result. Otherwise the file
  // is renamed to a grave instead of deleted, so that PowerCut can restore it.
  if (!tracking_ || !base_.Stat(path, ArchiveBit::kSkip).ok()) return base_.DeleteFile(path);
  Change change{Change::kDelete, path, {}, NewGrave(path)};
  if (Status kept = base_.Rename(path, change.grave); !kept.ok()) return kept;
  if (auto it = synced_.find(path); it != synced_.end()) {
    synced_[change.grave] = it->second;
    synced_.erase(it);
  }
  pending_.push_back(std::move(change));
  return Status::Ok();
}

Status FaultyFileSystem::SyncFolder(const std::string& folder) {
  if (!Count()) return Dead();
  // Flushed first: when this fails, the changes stay pending and a power cut still undoes them.
  Status status = base_.SyncFolder(folder);
  if (!status.ok()) return status;
  std::lock_guard lock(mutex_);
  // Brought to the form FolderOf returns, without a trailing slash: "/d/" becomes "/d", while "/"
  // stays.
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::vector<Change> still;
  for (Change& change : pending_) {
    // A rename is settled by the folder it moved into. Changes of other folders are kept in their
    // order.
    if (FolderOf(change.path) != key) {
      still.push_back(std::move(change));
      continue;
    }
    // The change is now permanent, so the old file is no longer needed. The lengths of files still
    // in use stay in synced_, because flushing a folder does not flush their data.
    if (!change.grave.empty()) {
      (void)base_.DeleteFile(change.grave);
      synced_.erase(change.grave);
    }
  }
  pending_ = std::move(still);
  return status;
}

StatusOr<std::size_t> FaultyFileSystem::ClearArchiveBits(const std::vector<ArchivedFile>& files) {
  if (!Count()) return Dead();
  {
    std::lock_guard lock(mutex_);
    // Reached only when the operation was counted, so a stop before it leaves the flag false.
    marksCleared_ = true;
  }
  return base_.ClearArchiveBits(files);
}

void FaultyFileSystem::FailRenameFrom(const std::string& from) {
  std::lock_guard lock(mutex_);
  failRenameFrom_.insert(from);
}

// Name changes stay as they are on disk; only the graves are removed, as nothing will be restored
// from them.
void FaultyFileSystem::Kill() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const Change& change : pending_) {
    if (!change.grave.empty()) (void)base_.DeleteFile(change.grave);
  }
  pending_.clear();
}

bool FaultyFileSystem::Count() {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // With StopAfter(2), two operations pass and the third sets stopped_ and fails. The failed one
  // is not counted, so Operations stays at 2.
  if (operations_ >= stopAfter_) {
    stopped_ = true;
    return false;
  }
  ++operations_;
  return true;
}

void FaultyFileSystem::StopAfter(std::uint64_t operations) {
  std::lock_guard lock(mutex_);
  // Compared with the total since construction, not since this call: after 5 operations,
  // StopAfter(3) stops at the next one.
  stopAfter_ = operations;
}
std::uint64_t FaultyFileSystem::Operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}
bool FaultyFileSystem::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}
bool FaultyFileSystem::MarksCleared() const {
  std::lock_guard lock(mutex_);
  return marksCleared_;
}
void FaultyFileSystem::TrackDurability() {
  std::lock_guard lock(mutex_);
  tracking_ = true;
}

std::string FaultyFileSystem::FolderOf(const std::string& path) const {
  const std::size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/" and "/d/a" gives "/d".
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FaultyFileSystem::NewGrave(const std::string& path) {
  // Placed in the file's own folder, so that moving it there stays within one file system. The
  // counter is not reset, so names do not repeat within one object.
  return FolderOf(path) + "/.faulty-grave-" + std::to_string(++graves_);
}

void FaultyFileSystem::SetSynced(const std::string& path, std::uint64_t size) { synced_[path] = size; }

void FaultyFileSystem::PowerCut() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Works on base_ directly, since Count would lock mutex_ again and refuse anyway once stopped_
  // is set.
  auto move = [this](const std::string& from, const std::string& to) {
    (void)base_.Rename(from, to);
    if (auto it = synced_.find(from); it != synced_.end()) {
      synced_[to] = it->second;
      synced_.erase(it);
    }
  };
  // Undone from the newest to the oldest. If "t" was created and renamed to "f", "f" first goes
  // back to "t" and "t" is then deleted; the other way round, the file would survive.
  for (auto change = pending_.rbegin(); change != pending_.rend(); ++change) {
    switch (change->kind) {
      case Change::kCreate:
        (void)base_.DeleteFile(change->path);
        synced_.erase(change->path);
        break;
      case Change::kRename:
        // The new file must leave the name before the replaced one returns from its grave, or it
        // would be overwritten.
        move(change->path, change->from);
        if (!change->grave.empty()) move(change->grave, change->path);
        break;
      case Change::kDelete:
        move(change->grave, change->path);
        break;
    }
  }
  pending_.clear();
  // Runs after the names are restored, as synced_ now uses the old names. A file of 100 bytes with
  // 60 flushed is cut to 60; a shorter file is left alone, because resizing would lengthen it.
  for (const auto& [path, size] : synced_) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > size)
      std::filesystem::resize_file(path, size, ec);
  }
}

StatusOr<std::string> FaultyFileSystem::CreateTempFile(std::string_view prefix) {
  if (!Count()) return Dead();
  {
    std::lock_guard lock(mutex_);
    if (failTempFiles_) return Status::Error("injected temporary-file failure");
  }
  return base_.CreateTempFile(prefix);
}

}  // namespace ombrel::platform
