// The Linux file system, with the archive attribute kept in an SQLite archive-state store.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/FileSystem.h"

namespace ombrel::platform {

namespace {

// What identifies one state of a file's content for the archive attribute. The change time
// moves with every write and every change of the inode (a rename over it, a restore of the
// modification time by a program), which size and modification time alone can hide.
struct FileIdentity {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t inode = 0;
  std::int64_t device = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_dev),
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

FileIdentity IdentityOf(const ArchivedFile& file) {
  return FileIdentity{static_cast<std::int64_t>(file.size), file.modifiedNanoseconds,
                      static_cast<std::int64_t>(file.inode), static_cast<std::int64_t>(file.device),
                      file.changedNanoseconds};
}

// Looks up the current identity of every regular file of `files` (none for one that is gone or
// is no longer a regular file). On a tree of small files these look-ups are most of the cost of
// clearing the marks, so they run in chunks on every processor while the caller stores the
// results of the chunks already done; each chunk looks names up in a folder it opened once
// rather than walking every full path.
class IdentityLookup {
 public:
  explicit IdentityLookup(const std::vector<ArchivedFile>& files)
      : files_(files), identities_(files.size()), chunks_((files.size() + kChunk - 1) / kChunk),
        done_(std::make_unique<std::atomic<bool>[]>(chunks_)) {
    // The caller works too; a short list is not worth a thread.
    const std::size_t helpers =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()) - 1, 7, chunks_ / 2});
    for (std::size_t t = 0; t < helpers; ++t) {
      threads_.emplace_back([this] {
        while (LookUpNextChunk()) {
        }
      });
    }
  }
  ~IdentityLookup() {
    next_.store(chunks_);  // an early end leaves the rest undone
    for (std::thread& thread : threads_) thread.join();
  }
  IdentityLookup(const IdentityLookup&) = delete;
  IdentityLookup& operator=(const IdentityLookup&) = delete;

  const std::optional<FileIdentity>& At(std::size_t i) {
    const std::size_t chunk = i / kChunk;
    while (!done_[chunk].load(std::memory_order_acquire)) {
      if (LookUpNextChunk()) continue;
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return done_[chunk].load(std::memory_order_acquire); });
    }
    return identities_[i];
  }

 private:
  static constexpr std::size_t kChunk = 128;

  bool LookUpNextChunk() {
    const std::size_t chunk = next_.fetch_add(1);
    if (chunk >= chunks_) return false;
    std::string openFolder;
    int folderFd = -1;
    const std::size_t end = std::min(files_.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      const std::string& path = files_[i].path;
      const std::size_t slash = path.find_last_of('/');
      struct stat st {};
      int found = -1;
      if (slash != std::string::npos && slash > 0) {
        if (i == chunk * kChunk || std::string_view(path).substr(0, slash) != openFolder) {
          if (folderFd >= 0) ::close(folderFd);
          openFolder.assign(path, 0, slash);
          folderFd = ::open(openFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (folderFd >= 0) found = ::fstatat(folderFd, path.c_str() + slash + 1, &st, 0);
      } else {
        found = ::stat(path.c_str(), &st);
      }
      if (found == 0 && S_ISREG(st.st_mode)) identities_[i] = IdentityOf(st);
    }
    if (folderFd >= 0) ::close(folderFd);
    {
      std::lock_guard lock(mutex_);
      done_[chunk].store(true, std::memory_order_release);
    }
    ready_.notify_all();
    return true;
  }

  const std::vector<ArchivedFile>& files_;
  std::vector<std::optional<FileIdentity>> identities_;
  const std::size_t chunks_;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::thread> threads_;
};

// A file carries the archive attribute unless the store holds its path with its current identity.
class ArchiveStateStore {
 public:
  ~ArchiveStateStore() {
    for (sqlite3_stmt* stmt : {select_, upsert_, remove_}) sqlite3_finalize(stmt);
    if (db_ != nullptr) sqlite3_close(db_);
  }

  Status Open(const std::string& path) {
    const std::string target = path.empty() ? ":memory:" : path;
    if (sqlite3_open_v2(target.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      return Error("cannot open the archive-state store " + target);
    }
    if (!path.empty()) ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db_, 5000);
    Status created = Exec(
        "CREATE TABLE IF NOT EXISTS archive_state (path TEXT PRIMARY KEY, size INTEGER, "
        "mtime_ns INTEGER, inode INTEGER, device INTEGER, ctime_ns INTEGER)");
    if (!created.ok()) return created;
    // A store made before the change time was kept gets the column; its rows hold no change time
    // and are compared by what they hold (see IsMarked) until their files are archived again.
    if (!HasColumn("ctime_ns")) {
      Status added = Exec("ALTER TABLE archive_state ADD COLUMN ctime_ns INTEGER");
      if (!added.ok()) return added;
    }
    if (sqlite3_prepare_v2(db_,
                           "SELECT size, mtime_ns, inode, device, ctime_ns FROM archive_state WHERE path = ?",
                           -1, &select_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO archive_state (path, size, mtime_ns, inode, device, ctime_ns) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (path) DO UPDATE SET "
                           "size = ?2, mtime_ns = ?3, inode = ?4, device = ?5, ctime_ns = ?6 WHERE size IS NOT ?2 "
                           "OR mtime_ns IS NOT ?3 OR inode IS NOT ?4 OR device IS NOT ?5 OR ctime_ns IS NOT ?6",
                           -1, &upsert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "DELETE FROM archive_state WHERE path = ?", -1, &remove_,
                           nullptr) != SQLITE_OK) {
      return Error("cannot prepare the archive-state store");
    }
    return Status::Ok();
  }

  bool IsMarked(const std::string& path, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = select_;
    sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    bool marked = true;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // A row of a store made before the change time was kept holds none: it is compared by size,
      // modification time, inode and device, as it was when it was written, so that an upgrade
      // neither clears a mark nor makes every file count as changed (a full backup's worth of
      // files in the next incremental run). Archiving the file again stores its change time.
      const bool hasChangeTime = sqlite3_column_type(stmt, 4) != SQLITE_NULL;
      FileIdentity stored{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                          sqlite3_column_int64(stmt, 2), sqlite3_column_int64(stmt, 3),
                          hasChangeTime ? sqlite3_column_int64(stmt, 4) : identity.ctimeNs};
      marked = !(stored == identity);
    }
    sqlite3_reset(stmt);
    return marked;
  }

  Status Clear(const std::string& path, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    return StoreLocked(path, identity) ? Status::Ok()
                                       : Error("cannot update the archive-state store");
  }

  // Clears every file of `files` whose identity is still the one recorded, in one transaction.
  StatusOr<std::size_t> ClearAll(const std::vector<ArchivedFile>& files) {
    std::lock_guard lock(mutex_);
    Status begun = Exec("BEGIN IMMEDIATE");
    if (!begun.ok()) return begun;
    IdentityLookup identities(files);
    std::size_t cleared = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const ArchivedFile& file = files[i];
      const std::optional<FileIdentity>& current = identities.At(i);
      if (!current) continue;
      const FileIdentity& identity = *current;
      if (!(identity == IdentityOf(file))) {
        continue;  // changed or replaced after it was read: it keeps its mark
      }
      if (!StoreLocked(file.path, identity)) {
        (void)Exec("ROLLBACK");
        return Error("cannot update the archive-state store");
      }
      ++cleared;
    }
    Status committed = Exec("COMMIT");
    if (!committed.ok()) {
      (void)Exec("ROLLBACK");
      return committed;
    }
    return cleared;
  }

  Status Mark(const std::string& path) {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* stmt = remove_;
    sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? Status::Ok() : Error("cannot update the archive-state store");
  }

 private:
  bool HasColumn(const char* name) {
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA table_info(archive_state)", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        if (column != nullptr && std::string_view(column) == name) found = true;
      }
    }
    sqlite3_finalize(stmt);
    return found;
  }

  Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : "unknown error";
      sqlite3_free(message);
      return Error("archive-state store: " + text);
    }
    return Status::Ok();
  }
  Status Error(const std::string& context) {
    return Status::Error(context + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  }

  // REQUIRES: mutex_ held.
  bool StoreLocked(const std::string& path, const FileIdentity& identity) {
    sqlite3_stmt* stmt = upsert_;
    sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, identity.size);
    sqlite3_bind_int64(stmt, 3, identity.mtimeNs);
    sqlite3_bind_int64(stmt, 4, identity.inode);
    sqlite3_bind_int64(stmt, 5, identity.device);
    sqlite3_bind_int64(stmt, 6, identity.ctimeNs);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  std::mutex mutex_;
};

std::int32_t DosTimeOf(std::time_t seconds) {
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return kNoDosTime;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return kNoDosTime;
  const std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) |
                                                        ((local.tm_mon + 1) << 5) | local.tm_mday);
  const std::uint32_t time =
      static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class PosixFileSystem;

FileInfo InfoFrom(const struct stat& st, bool isSymlink) {
  FileInfo info;
  info.isFolder = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.isSymlink = isSymlink;
  info.size = info.isRegular ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.modifiedUnixSeconds = st.st_mtim.tv_sec;
  info.modifiedNanoseconds =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.dosTime = DosTimeOf(st.st_mtim.tv_sec);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return info;
}

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(PosixFileSystem& fs, std::string path, int fd)
      : fs_(fs), path_(std::move(path)), fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  StatusOr<std::size_t> Read(void* buffer, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("cannot read " + path_, errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  StatusOr<FileInfo> Info() override;

 private:
  PosixFileSystem& fs_;
  std::string path_;
  int fd_;
};

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd, std::uint64_t position)
      : path_(std::move(path)), fd_(fd), position_(position), writtenBack_(position) {}
  ~PosixWritableFile() override { (void)Close(); }

  void SyncAsWritten() override { syncAsWritten_ = true; }

  Status Write(const void* data, std::size_t count) override {
    if (fd_ < 0) return Status::Error("cannot write " + path_ + ": the file is closed");
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd_, static_cast<const char*>(data) + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("cannot write " + path_, errno);
      }
      if (n == 0) return Status::Error("cannot write " + path_ + ": nothing was written");
      done += static_cast<std::size_t>(n);
      position_ += static_cast<std::uint64_t>(n);
    }
    // Large files go to the disk as they are written, so that a later Sync waits only for the
    // last stretch rather than for the whole file.
    if (position_ - writtenBack_ >= kWriteBackStretch) {
      (void)::sync_file_range(fd_, static_cast<off_t>(writtenBack_),
                              static_cast<off_t>(position_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
      writtenBack_ = position_;
      if (syncAsWritten_ && position_ - syncStarted_ >= kSyncStretch) StartBackgroundSync();
    }
    return Status::Ok();
  }

  std::uint64_t Position() const override { return position_; }

  Status Sync() override {
    JoinBackgroundSync();
    if (fd_ < 0) return Status::Error("cannot flush " + path_ + ": the file is closed");
    // The system reports a failed write-back once: a background flush that saw it passes it on.
    if (backgroundError_ != 0) return ErrnoStatus("cannot flush " + path_ + " to the disk", backgroundError_);
    if (::fdatasync(fd_) != 0) return ErrnoStatus("cannot flush " + path_ + " to the disk", errno);
    return Status::Ok();
  }

  Status Close() override {
    JoinBackgroundSync();
    if (fd_ >= 0) {
      if (::close(fd_) != 0) closeStatus_ = ErrnoStatus("cannot close " + path_, errno);
      fd_ = -1;
    }
    return closeStatus_;
  }

 private:
  // Flushing the disk's cache at the end of a large file takes a time that grows with what was
  // written since the last flush (80 ms after 150 MB on a virtual disk). With SyncAsWritten a
  // thread flushes in the background every so often, while the writer goes on.
  void StartBackgroundSync() {
    if (syncing_.load(std::memory_order_acquire)) return;  // one at a time: the next stretch waits
    JoinBackgroundSync();
    if (backgroundError_ != 0) return;
    syncStarted_ = position_;
    syncing_.store(true, std::memory_order_relaxed);
    try {
      syncer_ = std::thread([this] {
        if (::fdatasync(fd_) != 0) backgroundError_ = errno;  // read after the join
        syncing_.store(false, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      syncing_.store(false, std::memory_order_relaxed);  // no thread to spare: Sync does it all
    }
  }

  void JoinBackgroundSync() {
    if (syncer_.joinable()) syncer_.join();
  }

  static constexpr std::uint64_t kWriteBackStretch = 8u << 20;
  static constexpr std::uint64_t kSyncStretch = 16u << 20;

  std::string path_;
  int fd_;
  std::uint64_t position_;
  std::uint64_t writtenBack_;  // where the write-back started last ends
  Status closeStatus_;
  bool syncAsWritten_ = false;
  std::uint64_t syncStarted_ = 0;  // where the file ended when the last background flush began
  std::thread syncer_;
  std::atomic<bool> syncing_ = false;
  int backgroundError_ = 0;
};

// Walks from a source folder to each file without following links, keeping the folders of the
// last file open: files come folder by folder, so most opens reuse the folder of the one before.
class PosixSourceOpener final : public SourceOpener {
 public:
  explicit PosixSourceOpener(PosixFileSystem& fs) : fs_(fs) {}
  ~PosixSourceOpener() override { CloseFrom(0); }

  StatusOr<std::unique_ptr<ReadableFile>> Open(const std::string& path, std::size_t rootLength) override;

 private:
  void CloseFrom(std::size_t depth) {
    while (chain_.size() > depth) {
      ::close(chain_.back().fd);
      chain_.pop_back();
    }
  }

  struct Level {
    std::string path;  // the folder's path, without a trailing "/"
    int fd;
  };
  PosixFileSystem& fs_;
  std::vector<Level> chain_;  // the source folder, then each folder below it on the last path
};

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(std::string tempFolder)
      : tempFolder_(std::move(tempFolder)), ownsTempFolder_(tempFolder_.empty()) {}
  ~PosixFileSystem() override {
    if (ownsTempFolder_ && !tempFolder_.empty()) ::rmdir(tempFolder_.c_str());
  }

  Status OpenStore(const std::string& path) { return store_.Open(path); }

  StatusOr<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    // Never waits for a writer: a FIFO put where a file was opens at once (and reads as empty).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ErrnoStatus("cannot open " + path, errno);
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadableFile>(*this, path, fd));
  }

  std::unique_ptr<SourceOpener> NewSourceOpener() override {
    return std::make_unique<PosixSourceOpener>(*this);
  }

  StatusOr<std::string> ResolveLinks(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return ErrnoStatus("cannot find " + path, errno);
    std::string text = resolved;
    std::free(resolved);
    return text;
  }

  StatusOr<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return Status::Error("cannot create " + path + ": it is a symbolic link");
      return ErrnoStatus("cannot create " + path, err);
    }
    struct stat st {};
    // A replaced regular file holds users' data from now on: owner only.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
      ::fchmod(fd, 0600);
    }
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd, 0));
  }

  StatusOr<std::unique_ptr<WritableFile>> CreateNewFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoStatus("cannot create " + path, errno);
    // The umask may have taken bits away; never more than the owner's.
    ::fchmod(fd, 0600);
    return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(path, fd, 0));
  }

  StatusOr<std::unique_ptr<WritableFile>> OpenForAppend(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("cannot open " + path, errno);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      const int err = errno;
      ::close(fd);
      return ErrnoStatus("cannot seek in " + path, err);
    }
    return std::unique_ptr<WritableFile>(
        std::make_unique<PosixWritableFile>(path, fd, static_cast<std::uint64_t>(end)));
  }

  using FileSystem::ListFolder;
  using FileSystem::Stat;

  StatusOr<FileInfo> Stat(const std::string& path, ArchiveBit archiveBit) override {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return ErrnoStatus("cannot find " + path, errno);
    const bool isSymlink = S_ISLNK(link.st_mode);
    struct stat st = link;
    if (isSymlink && ::stat(path.c_str(), &st) != 0) {
      FileInfo dangling;
      dangling.isSymlink = true;
      return dangling;
    }
    return InfoWithAttributes(path, st, isSymlink, archiveBit);
  }

  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool FolderExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  FileInfo InfoWithAttributes(const std::string& path, const struct stat& st, bool isSymlink,
                              ArchiveBit archiveBit) {
    FileInfo info = InfoFrom(st, isSymlink);
    std::uint32_t attributes = 0;
    if (info.isFolder) attributes |= kAttrDirectory;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
    const std::string name = BaseName(path);
    if (!name.empty() && name.front() == '.') attributes |= kAttrHidden;
    if (archiveBit == ArchiveBit::kLookUp && info.isRegular && store_.IsMarked(path, IdentityOf(st))) {
      attributes |= kAttrArchive;
    }
    info.attributes = attributes;
    return info;
  }

  StatusOr<std::uint32_t> GetAttributes(const std::string& path) override {
    auto info = Stat(path);
    if (!info.ok()) return info.status();
    return info->attributes;
  }

  Status SetAttributes(const std::string& path, std::uint32_t attributes) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("cannot find " + path, errno);
    const bool readOnly = (attributes & kAttrReadOnly) != 0;
    if (readOnly != ((st.st_mode & S_IWUSR) == 0)) {
      const mode_t mode = readOnly ? (st.st_mode & ~static_cast<mode_t>(0222))
                                   : (st.st_mode | S_IWUSR);
      if (::chmod(path.c_str(), mode & 07777) != 0) {
        return ErrnoStatus("cannot change the attributes of " + path, errno);
      }
      if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("cannot find " + path, errno);
    }
    if (!S_ISREG(st.st_mode)) return Status::Ok();
    if ((attributes & kAttrArchive) != 0) return store_.Mark(path);
    return store_.Clear(path, IdentityOf(st));
  }

  StatusOr<std::vector<DirEntry>> ListFolder(const std::string& folder, ArchiveBit archiveBit) override {
    return List(folder, archiveBit, false);
  }

  StatusOr<std::vector<DirEntry>> ListKinds(const std::string& folder) override {
    return List(folder, ArchiveBit::kSkip, true);
  }

  // With `kindsOnly`, a folder or regular file is taken as the listing names it, without a look-up
  // of its own; links, and entries of a file system that lists no kinds, are looked up.
  StatusOr<std::vector<DirEntry>> List(const std::string& folder, ArchiveBit archiveBit, bool kindsOnly) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return ErrnoStatus("cannot search " + folder, errno);
    const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    std::vector<DirEntry> entries;
    while (true) {
      errno = 0;
      const dirent* item = ::readdir(dir);
      if (item == nullptr) break;
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = name;
      if (kindsOnly && item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) {
        entry.isFolder = item->d_type == DT_DIR;
        entry.isRegular = item->d_type == DT_REG;
        if (entry.isFolder) entry.attributes |= kAttrDirectory;
        if (name.front() == '.') entry.attributes |= kAttrHidden;
        entries.push_back(std::move(entry));
        continue;
      }
      // Looked up relative to the open folder: one name to resolve, not the whole path. A link
      // the listing names as one needs only its target looked up.
      struct stat st {};
      bool isSymlink = true;
      if (!kindsOnly || item->d_type != DT_LNK) {
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
        isSymlink = S_ISLNK(st.st_mode);
      }
      if (isSymlink && ::fstatat(::dirfd(dir), item->d_name, &st, 0) != 0) {
        entry.isSymlink = true;
      } else {
        static_cast<FileInfo&>(entry) = InfoWithAttributes(prefix + entry.name, st, isSymlink, archiveBit);
      }
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Status DeleteFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("cannot delete " + path, errno);
    return Status::Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoStatus("cannot rename " + from + " to " + to, errno);
    }
    return Status::Ok();
  }

  Status RemoveFolder(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return ErrnoStatus("cannot remove " + path, errno);
    return Status::Ok();
  }

  Status SyncFolder(const std::string& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("cannot open " + folder, errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // EINVAL: a file system that cannot flush a folder (some network ones); nothing to wait for.
    if (synced != 0 && error != EINVAL) return ErrnoStatus("cannot flush " + folder + " to the disk", error);
    return Status::Ok();
  }

  StatusOr<std::size_t> ClearArchiveBits(const std::vector<ArchivedFile>& files) override {
    return store_.ClearAll(files);
  }

  StatusOr<std::string> TempFolder() override {
    std::lock_guard lock(tempMutex_);
    if (tempFolder_.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
      pattern += "/ombrel-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        return ErrnoStatus("cannot create a temporary folder", errno);
      }
      tempFolder_ = pattern;
    }
    return tempFolder_;
  }

  StatusOr<std::string> CreateTempFile(std::string_view prefix) override {
    auto folder = TempFolder();
    if (!folder.ok()) return folder.status();
    std::string pattern = *folder + "/" + std::string(prefix) + "XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return ErrnoStatus("cannot create a temporary file in " + *folder, errno);
    ::close(fd);
    return pattern;
  }

  StatusOr<std::string> CreateTempFolder(std::string_view prefix) override {
    auto folder = TempFolder();
    if (!folder.ok()) return folder.status();
    std::string pattern = *folder + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return ErrnoStatus("cannot create a folder in " + *folder, errno);
    }
    return pattern;
  }

  std::string CurrentFolder() override {
    std::string buffer(4096, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
  }

 private:
  ArchiveStateStore store_;
  std::mutex tempMutex_;
  std::string tempFolder_;
  bool ownsTempFolder_;
};

StatusOr<std::unique_ptr<ReadableFile>> PosixSourceOpener::Open(const std::string& path,
                                                                std::size_t rootLength) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    return Status::Error("cannot open " + path + ": not a file's path");
  }
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // The source folder: what the user named, followed as it stands (it may be a link).
  std::size_t root = std::min(rootLength, folder.size());
  while (root > 1 && root < folder.size() && folder[root] != '/') --root;
  if (root == 0) root = folder.size();
  const std::string rootPath = folder.substr(0, root);
  // Keep the open folders that lie on this path.
  std::size_t keep = 0;
  if (!chain_.empty() && chain_.front().path == rootPath) {
    keep = 1;
    while (keep < chain_.size()) {
      const std::string& open = chain_[keep].path;
      if (folder.size() < open.size() || folder.compare(0, open.size(), open) != 0 ||
          (folder.size() > open.size() && folder[open.size()] != '/')) {
        break;
      }
      ++keep;
    }
  }
  CloseFrom(keep);
  if (chain_.empty()) {
    const int fd = ::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ErrnoStatus("cannot open the folder " + rootPath, errno);
    chain_.push_back({rootPath, fd});
  }
  // Each folder below, one name at a time, never through a link.
  while (chain_.back().path.size() < folder.size()) {
    const std::string& above = chain_.back().path;
    const std::size_t begin = above.size() == 1 ? 1 : above.size() + 1;
    const std::size_t end = std::min(folder.find('/', begin), folder.size());
    const std::string name = folder.substr(begin, end - begin);
    const std::string next = folder.substr(0, end);
    const int fd = ::openat(chain_.back().fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(chain_.back().fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Status::Error("cannot open " + path + ": the folder " + next + " is a symbolic link");
      }
      return ErrnoStatus("cannot open the folder " + next, err);
    }
    chain_.push_back({next, fd});
  }
  const std::string name = path.substr(slash + 1);
  // Never waits for a writer: a FIFO put where a file was opens at once (and is no regular file).
  const int fd = ::openat(chain_.back().fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Status::Error("cannot open " + path + ": it is a symbolic link");
    return ErrnoStatus("cannot open " + path, err);
  }
  return std::unique_ptr<ReadableFile>(std::make_unique<PosixReadableFile>(fs_, path, fd));
}

StatusOr<FileInfo> PosixReadableFile::Info() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoStatus("cannot read the state of " + path_, errno);
  return fs_.InfoWithAttributes(path_, st, false, ArchiveBit::kSkip);
}

}  // namespace

const PathStyle kNativePathStyle = PathStyle::kPosix;

std::string UpperCaseFileName(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return upper;
}

StatusOr<std::unique_ptr<FileSystem>> NewFileSystem(const FileSystemOptions& options) {
  auto fs = std::make_unique<PosixFileSystem>(options.tempFolder);
  std::string storePath;
  if (!options.programFolder.empty()) {
    storePath = options.programFolder;
    if (storePath.back() != '/') storePath += '/';
    storePath += "ArchiveState.db";
  }
  Status opened = fs->OpenStore(storePath);
  if (!opened.ok()) return opened;
  return std::unique_ptr<FileSystem>(std::move(fs));
}

}  // namespace ombrel::platform
