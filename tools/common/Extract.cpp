#include "tools/common/Extract.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "archive/ArchiveFormat.h"
#include "archive/RestorePath.h"
#include "platform/Clock.h"
#include "platform/OpenFolder.h"
#include "platform/PathText.h"

namespace fs = std::filesystem;

namespace ombrel {

bool IsDecodeFault(const ArchiveFault& fault) {
  return fault.code == 3 && (fault.message.find("inflate") != std::string::npos ||
                             fault.message.find("compressed block") != std::string::npos);
}

PasswordCheck CheckPassword(ArchiveVolumeSet& volumes, const ArchiveReader::Options& options,
                            std::uint64_t storedLimit) {
  // One compressed block answers: nothing to read ahead.
  ArchiveReader::Options oneThread = options;
  oneThread.threads = 1;
  ArchiveReader reader(volumes, oneThread);
  if (!reader.Open()) return PasswordCheck::kUnknown;
  ArchiveEntryHead head;
  std::vector<std::uint8_t> data;
  std::uint64_t stored = 0;
  while (reader.NextEntry(head)) {
    if (head.isFileList) continue;
    while (reader.ReadBlock(data)) {
      if (!reader.lastBlockStored()) return PasswordCheck::kFits;
      stored += data.size();
      if (stored > storedLimit) return PasswordCheck::kUnknown;
    }
    if (reader.fault()) break;
  }
  const auto& fault = reader.fault();
  return fault && IsDecodeFault(*fault) ? PasswordCheck::kWrong : PasswordCheck::kUnknown;
}

std::optional<std::time_t> DosToUnix(std::int32_t dosTime) {
  if (dosTime == -1 || !IsValidDosTime(dosTime)) return std::nullopt;
  const auto t = static_cast<std::uint32_t>(dosTime);
  // mktime looks the time zone up again on every call; the files of an archive mostly share
  // their hours, and within an hour local time runs evenly.
  thread_local std::uint32_t cachedHour = 0;
  thread_local std::time_t cachedStart = -1;
  const std::uint32_t hour = t >> 11;
  if (cachedStart == -1 || hour != cachedHour) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(80 + (t >> 25));
    tm.tm_mon = static_cast<int>((t >> 21) & 15) - 1;
    tm.tm_mday = static_cast<int>((t >> 16) & 31);
    tm.tm_hour = static_cast<int>((t >> 11) & 31);
    tm.tm_isdst = -1;
    const std::time_t start = std::mktime(&tm);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    cachedHour = hour;
    cachedStart = start;
  }
  return cachedStart + static_cast<std::time_t>((t >> 5) & 63) * 60 + static_cast<std::time_t>(t & 31) * 2;
}

std::optional<std::uint32_t> FileDosTime(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(written);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  const std::tm local = platform::LocalTm(static_cast<platform::UnixTime>(t));
  if (local.tm_year < 80 || local.tm_year > 207) {
    return std::nullopt;
  }
  const auto date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                               local.tm_mday);
  const auto time = static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 |
                                               local.tm_sec / 2);
  return date << 16 | time;
}

WrittenPaths::WrittenPaths() : key_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 32) {}

std::uint64_t WrittenPaths::Hash(const std::string& path) const {
  // FNV-1a under a random key, finished with a mixer; never 0, which marks an empty slot.
  std::uint64_t h = 0xcbf29ce484222325ull ^ key_;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

bool WrittenPaths::Contains(const std::string& path) const {
  if (slots_.empty()) return false;
  const std::uint64_t h = Hash(path);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = h & mask; slots_[k] != 0; k = (k + 1) & mask) {
    if (slots_[k] == h) return true;
  }
  return false;
}

void WrittenPaths::Add(const std::string& path) {
  if ((count_ + 1) * 2 > slots_.size()) Grow();
  const std::uint64_t h = Hash(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t k = h & mask;
  while (slots_[k] != 0 && slots_[k] != h) k = (k + 1) & mask;
  if (slots_[k] == 0) ++count_;
  slots_[k] = h;
}

void WrittenPaths::Grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t h : old) {
    if (h == 0) continue;
    std::size_t k = h & mask;
    while (slots_[k] != 0) k = (k + 1) & mask;
    slots_[k] = h;
  }
}

namespace {

// Glob match of the whole text: "*" any run, "?" one character.
bool Glob(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t, ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view WithoutLeadingSlashes(std::string_view text) {
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool MatchesEntryPattern(std::string_view name, std::string_view pattern) {
  name = WithoutLeadingSlashes(name);
  pattern = WithoutLeadingSlashes(pattern);
  while (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '\\'))
    pattern.remove_suffix(1);
  if (pattern.empty()) return true;
  for (std::size_t k = 0; k <= name.size(); ++k) {
    if (k == name.size() || name[k] == '/' || name[k] == '\\') {
      if (Glob(name.substr(0, k), pattern)) return true;
    }
  }
  return false;
}

namespace {

// Fresh names tried for a file before giving up.
constexpr int kNameAttempts = 16;

// A fresh name for a file written beside its target: the prefix and 16 random hex digits.
std::string TempName(const std::string& prefix) {
  thread_local std::mt19937_64 random(std::random_device{}());
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return prefix + suffix;
}

// A file written beside its target under a fresh name, created exclusively (never through an
// existing name), and put in place when whole.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // An abandoned file leaves nothing behind.
  ~TempFile() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    std::error_code ec;
    fs::remove(path_, ec);
  }

  // False when no fresh name could be made in `folder`.
  bool Open(const fs::path& folder, const std::string& prefix, bool ownerOnly, std::vector<char>& buffer) {
    for (int attempt = 0; attempt < kNameAttempts && file_ == nullptr; ++attempt) {
      path_ = folder / platform::PathFromUtf8(TempName(prefix));
      file_ = platform::CreateCFile(path_, ownerOnly);
    }
    if (file_ == nullptr) return false;
    std::setvbuf(file_, buffer.data(), _IOFBF, buffer.size());
    return true;
  }

  void Write(const std::uint8_t* data, std::size_t size) {
    if (ok_ && size > 0 && std::fwrite(data, 1, size, file_) != size) ok_ = false;
  }

  // Closes the file and renames it to `target` with the last-write time `when`: empty, or why
  // that failed (and nothing is left).
  std::string Finish(const fs::path& target, std::optional<std::time_t> when) {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    std::error_code ec;
    if (!ok_ || !closed) {
      fs::remove(path_, ec);
      return "cannot write " + platform::Utf8FromPath(target);
    }
    if (when) {
      const auto sys = std::chrono::system_clock::from_time_t(*when);
      fs::last_write_time(path_, std::chrono::file_clock::from_sys(sys), ec);
    }
    fs::rename(path_, target, ec);
    if (ec) {
      fs::remove(path_, ec);
      return "cannot put " + platform::Utf8FromPath(target) + " in place";
    }
    return {};
  }

 private:
  std::FILE* file_ = nullptr;
  fs::path path_;
  bool ok_ = true;
};

// The largest file read whole and handed to the writer thread; larger ones are written as they
// are read.
constexpr std::size_t kMaxHandedFile = 1 << 20;
// The most bytes and files waiting for the writer thread: memory stays bounded whatever the
// number of files, and a slow disk holds the reading back rather than filling memory.
constexpr std::size_t kMaxPendingBytes = 16 << 20;
constexpr std::size_t kMaxPendingFiles = 4096;
// Files travel to the writer thread in batches of this many (or of kBatchBytes), and come back
// as the thread finishes a batch: handing over and taking back under one lock per batch instead
// of one per file spares the lock traffic and wake-ups, which cost about as much as writing a
// small file.
constexpr std::size_t kBatchFiles = 16;
constexpr std::size_t kBatchBytes = 1 << 20;

// What a file handed over holds in memory: its buffer as allocated (not only the bytes in
// use), and its head and paths.
template <typename File>
std::size_t CostOf(const File& file) {
  return sizeof(File) + file.data.capacity() + file.head.name.capacity() +
         file.folder.native().capacity() + file.target.native().capacity() + file.name.capacity();
}

// The buffers of written files are used again for the next ones, sparing an allocation (and
// fresh pages) per file: up to this many, of up to this size.
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kSpareCapacity = 4 * kBlockSize;

}  // namespace

struct EntryExtractor::PendingFile {
  ArchiveEntryHead head;
  fs::path folder, target;
  std::string name;  // the target's, within the folder
  std::vector<std::uint8_t> data;
  std::optional<std::time_t> when;
  std::string refusal;  // set by the writer thread when the file could not be written
};

// Writes whole files (read and checked to their end) into their folders, holding the folder of
// the file written last open (the files of a folder mostly follow each other).
class EntryExtractor::FolderWriter {
 public:
  FolderWriter(std::string prefix, bool ownerOnly) : prefix_(std::move(prefix)), ownerOnly_(ownerOnly) {}

  // Puts `file` in place: empty, or why it could not be written (and nothing of it is left). The
  // entry is whole and checked already, so a file that is not there yet is created under its own
  // name (exclusively: never through an existing name or link) and removed again if writing
  // fails; one that replaces a file is written beside it under a fresh name and renamed over it.
  // Either way the target holds the old file or the whole new one, never half of one.
  std::string Put(const PendingFile& file) {
    if (!folder_ || folderPath_.native() != file.folder.native()) {
      folder_.reset();
      auto opened = platform::OpenFolder::Open(file.folder, ownerOnly_);
      if (!opened.ok()) return "cannot create a file in " + platform::Utf8FromPath(file.folder);
      folder_ = std::move(*opened);
      folderPath_ = file.folder;
    }
    std::optional<std::int64_t> modified;
    if (file.when) modified = static_cast<std::int64_t>(*file.when);
    auto direct = folder_->WriteNewFile(file.name, file.data.data(), file.data.size(), modified);
    if (!direct.ok()) return "cannot write " + platform::Utf8FromPath(file.target);
    if (*direct) return {};
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::string temp = TempName(prefix_);
      auto written = folder_->WriteNewFile(temp, file.data.data(), file.data.size(), modified);
      if (!written.ok()) return "cannot write " + platform::Utf8FromPath(file.target);
      if (!*written) continue;  // the name is taken: another one
      if (!folder_->Rename(temp, file.name).ok()) {
        (void)folder_->Remove(temp);
        return "cannot put " + platform::Utf8FromPath(file.target) + " in place";
      }
      return {};
    }
    return "cannot create a file in " + platform::Utf8FromPath(file.folder);
  }

 private:
  const std::string prefix_;
  const bool ownerOnly_;
  std::unique_ptr<platform::OpenFolder> folder_;
  fs::path folderPath_;
};

// The thread that writes handed-over files in the order they came.
class EntryExtractor::Writer {
 public:
  Writer(std::string prefix, bool ownerOnly)
      : files_(std::move(prefix), ownerOnly), thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workCv_.notify_all();
    thread_.join();
  }

  // Takes `file` into the batch being gathered, handing the batch over once it is full.
  void Add(std::unique_ptr<PendingFile> file) {
    batchBytes_ += CostOf(*file);
    batch_.push_back(std::move(file));
    if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) Hand();
  }

  // The files written since the last call, in order; with `all`, once every file is written.
  std::vector<std::unique_ptr<PendingFile>> TakeDone(bool all) {
    std::vector<std::unique_ptr<PendingFile>> done;
    if (all) {
      Hand();
    } else if (written_.load(std::memory_order_acquire) == taken_) {
      return done;  // nothing new: no lock taken
    }
    std::unique_lock lock(mutex_);
    if (all) Wait(lock, [&] { return next_ == queue_.size(); });
    done.reserve(next_);
    for (std::size_t k = 0; k < next_; ++k) done.push_back(std::move(queue_[k]));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(next_));
    taken_ += next_;
    next_ = 0;
    return done;
  }

 private:
  // Hands the gathered batch over, waiting first while too much waits to be written.
  void Hand() {
    if (batch_.empty()) return;
    std::unique_lock lock(mutex_);
    auto full = [&] {
      const std::size_t files = queue_.size() - next_;
      return files != 0 && (bytes_ + batchBytes_ > kMaxPendingBytes ||
                            files + batch_.size() > kMaxPendingFiles);
    };
    if (full()) Wait(lock, [&] { return !full(); });
    bytes_ += batchBytes_;
    for (auto& file : batch_) queue_.push_back(std::move(file));
    batch_.clear();
    batchBytes_ = 0;
    if (idle_) workCv_.notify_one();
  }

  template <typename Predicate>
  void Wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    waiting_ = true;
    doneCv_.wait(lock, ready);
    waiting_ = false;
  }

  void Run() {
    std::vector<PendingFile*> work;
    std::unique_lock lock(mutex_);
    while (true) {
      idle_ = true;
      workCv_.wait(lock, [&] { return stop_ || next_ < queue_.size(); });
      idle_ = false;
      // What was handed over is written outside the lock, up to two batches at a time.
      const std::size_t end = std::min(queue_.size(), next_ + 2 * kBatchFiles);
      for (std::size_t k = next_; k < end; ++k) work.push_back(queue_[k].get());
      if (work.empty()) return;  // stopped with nothing left
      lock.unlock();
      std::size_t cost = 0;
      for (PendingFile* file : work) {
        cost += CostOf(*file);
        file->refusal = files_.Put(*file);
        file->data.clear();  // its buffer goes back to the caller for the next files
      }
      lock.lock();
      next_ += work.size();
      bytes_ -= cost;
      written_.store(taken_ + next_, std::memory_order_release);
      work.clear();
      if (waiting_) doneCv_.notify_all();
    }
  }

  // The writer thread's own.
  FolderWriter files_;
  // The caller's own: the batch being gathered.
  std::vector<std::unique_ptr<PendingFile>> batch_;
  std::size_t batchBytes_ = 0;

  std::mutex mutex_;
  std::condition_variable workCv_;  // files to write, or stop
  std::condition_variable doneCv_;  // files written
  std::deque<std::unique_ptr<PendingFile>> queue_;  // handed over and not yet taken back
  std::size_t next_ = 0;     // queue_[0..next_) are written
  std::size_t taken_ = 0;    // files taken back before queue_[0]
  std::atomic<std::size_t> written_{0};  // taken_ + next_, read without the lock
  std::size_t bytes_ = 0;    // handed over and not yet written
  bool idle_ = false;
  bool waiting_ = false;     // the caller waits for files to be written
  bool stop_ = false;
  std::thread thread_;
};

EntryExtractor::EntryExtractor(ArchiveReader& reader, ExtractSettings settings)
    : reader_(reader), settings_(std::move(settings)) {}

EntryExtractor::~EntryExtractor() { Collect(true); }

const ExtractCounts& EntryExtractor::Finish() {
  Collect(true);
  return counts_;
}

void EntryExtractor::Collect(bool all) {
  if (!writer_) return;
  for (const auto& file : writer_->TakeDone(all)) {
    if (file->data.capacity() <= kSpareCapacity && spareData_.size() < kSpareBuffers) {
      spareData_.push_back(std::move(file->data));
    }
    pendingTargets_.erase(platform::Utf8FromPath(file->target));
    if (!file->refusal.empty()) {
      Refuse(file->head, file->refusal);
    } else {
      written_.Add(platform::Utf8FromPath(file->target));
      ++counts_.restored;
    }
  }
}

bool EntryExtractor::Entry(const ArchiveEntryHead& head) {
  Collect(false);
  std::vector<std::string> components;
  std::string error;
  if (!RestoreComponents(head.name, components, error)) return Refuse(head, error);
  if (!settings_.fullPath) components.erase(components.begin(), components.end() - 1);
  const fs::path root = settings_.originalPlaces ? platform::PathFromUtf8(OriginalRestoreRoot(head.name, components)) : settings_.root;
  if (settings_.fullPath && settings_.stripComponents > 0) {
    const auto strip = static_cast<std::size_t>(settings_.stripComponents);
    if (components.size() <= strip) return true;
    components.erase(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(strip));
  }
  // Paths are joined as texts and converted whole: a long one, or one with a name Windows takes
  // only in the "\\?\" form (a trailing dot, "CON"), gets that form as a whole.
  std::string folderText = platform::Utf8FromPath(root);
  for (std::size_t k = 0; k + 1 < components.size(); ++k) folderText = RestoreInFolder(folderText, components[k]);
  const fs::path folder = platform::PathFromUtf8(folderText);
  if (folder != checkedFolder_ && !MakeFolder(head, root, components)) return true;
  const fs::path target = platform::PathFromUtf8(RestoreInFolder(folderText, components.back()));
  // A target still being written is settled first: the checks below see it as the run left it.
  if (pendingTargets_.count(platform::Utf8FromPath(target)) != 0) Collect(true);
  // In a folder this run made, only what the run put there can be at the target: it is looked
  // up only when it may be one of those (a file written, or a folder made).
  const std::string targetText = platform::Utf8FromPath(target);
  const bool mayExist = !checkedFolderMade_ || written_.Contains(targetText) || madeFolders_.count(targetText) != 0;
  bool exists = false;
  if (mayExist) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status)) return Refuse(head, targetText + " is a symbolic link");
    exists = fs::exists(status);
    if (exists && !fs::is_regular_file(status)) return Refuse(head, targetText + " is not a regular file");
  }
  if (exists && written_.Contains(targetText)) {
    return Refuse(head, targetText + " was written by an earlier entry of this run");
  }
  if (!Wanted(head, target, exists)) {
    ++counts_.skipped;
    return true;
  }
  return Write(head, folder, target);
}

bool EntryExtractor::MakeFolder(const ArchiveEntryHead& head, const fs::path& root,
                                const std::vector<std::string>& components) {
  checkedFolder_.clear();
  checkedFolderMade_ = false;
  // A refused entry leaves no folder behind: the ones made for it go again (a name too long for
  // the system fails only after many of its folders were made).
  std::vector<fs::path> made;
  auto refuse = [&](const std::string& reason) {
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
      std::error_code ec;
      if (fs::remove(*folder, ec)) madeFolders_.erase(platform::Utf8FromPath(*folder));
    }
    Refuse(head, reason);
    return false;
  };
  std::string folderText = platform::Utf8FromPath(root);
  fs::path folder = root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    folderText = RestoreInFolder(folderText, components[k]);
    folder = platform::PathFromUtf8(folderText);
    if (pendingTargets_.count(platform::Utf8FromPath(folder)) != 0) Collect(true);
    if (madeFolders_.count(platform::Utf8FromPath(folder)) != 0) continue;  // this run made it
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) return refuse(platform::Utf8FromPath(folder) + " is a symbolic link");
    if (!fs::exists(status)) {
      if (!platform::CreateFolder(folder, settings_.ownerOnly, ec) && ec) {
        return refuse("cannot create " + platform::Utf8FromPath(folder) + ": " + ec.message());
      }
      madeFolders_.insert(platform::Utf8FromPath(folder));
      made.push_back(folder);
    } else if (!fs::is_directory(status)) {
      return refuse(platform::Utf8FromPath(folder) + " is not a folder");
    }
  }
  checkedFolder_ = folder;
  checkedFolderMade_ = madeFolders_.count(platform::Utf8FromPath(folder)) != 0;
  return true;
}

bool EntryExtractor::Refuse(const ArchiveEntryHead& head, const std::string& reason) {
  if (settings_.refused) settings_.refused(head, reason);
  ++counts_.refused;
  return true;
}

bool EntryExtractor::Wanted(const ArchiveEntryHead& head, const fs::path& target, bool exists) const {
  auto newer = [&] {
    if (!exists) return true;
    const auto current = FileDosTime(target);
    if (head.timeStamp == -1 || !current) return false;
    return static_cast<std::uint32_t>(head.timeStamp) > *current;
  };
  switch (settings_.mode) {
    case rmAll: return true;
    case rmNoOverwrite: return !exists;
    case rmNewer: return newer();
    case rmExisting: return exists;
    case rmExistingNewer: return exists && newer();
  }
  return false;
}

bool EntryExtractor::Write(const ArchiveEntryHead& head, const fs::path& folder, const fs::path& target) {
  // A small file is read whole, checked, and then written at once (by the writer thread, when
  // there is one); a larger one is written as it is read, under a fresh name.
  std::unique_ptr<PendingFile> pending;
  if (settings_.writeInThread) {
    pending = std::make_unique<PendingFile>();
  } else {
    if (!syncFile_) syncFile_ = std::make_unique<PendingFile>();
    pending = std::move(syncFile_);
    pending->data.clear();
  }
  TempFile temp;
  auto open = [&] { return temp.Open(folder, settings_.tempPrefix, settings_.ownerOnly, buffer_); };
  std::vector<std::uint8_t>& data = block_;
  while (reader_.ReadBlock(data)) {
    ++counts_.blocks;
    counts_.bytes += data.size();
    if (settings_.progress) settings_.progress(head, counts_.bytes);
    if (pending && pending->data.size() + data.size() > kMaxHandedFile) {
      if (!open()) return Refuse(head, "cannot create a file in " + platform::Utf8FromPath(folder));
      temp.Write(pending->data.data(), pending->data.size());
      if (!settings_.writeInThread) {
        pending->data.clear();
        syncFile_ = std::move(pending);
      }
      pending.reset();
    }
    if (pending && settings_.writeInThread && pending->data.empty() && data.size() > kBlockSize / 2) {
      pending->data.swap(data);  // a full block travels without a copy
      if (!spareData_.empty()) {
        data.swap(spareData_.back());  // and the next block is read into a buffer used before
        spareData_.pop_back();
      }
    } else if (pending) {
      // A tiny file is copied into a buffer of its size: the block's buffer has room for 16 KiB,
      // and thousands of files waiting in such buffers would hold a thousand times their bytes.
      pending->data.insert(pending->data.end(), data.begin(), data.end());
    } else {
      temp.Write(data.data(), data.size());
    }
  }
  // A fault leaves nothing of the entry: the temporary file goes with `temp`.
  if (reader_.fault()) {
    if (pending && !settings_.writeInThread) syncFile_ = std::move(pending);
    return false;
  }
  if (pending) {
    pending->head = head;
    pending->folder = folder;
    pending->target = target;
    pending->name = platform::Utf8FromPath(target.filename());
    pending->when = DosToUnix(head.timeStamp);
    if (!settings_.writeInThread) {
      if (!syncWriter_) syncWriter_ = std::make_unique<FolderWriter>(settings_.tempPrefix, settings_.ownerOnly);
      std::string refusal = syncWriter_->Put(*pending);
      syncFile_ = std::move(pending);
      if (!refusal.empty()) return Refuse(head, refusal);
      written_.Add(platform::Utf8FromPath(target));
      ++counts_.restored;
      return true;
    }
    if (!writer_) writer_ = std::make_unique<Writer>(settings_.tempPrefix, settings_.ownerOnly);
    pendingTargets_.insert(platform::Utf8FromPath(target));
    writer_->Add(std::move(pending));
    return true;
  }
  if (std::string refusal = temp.Finish(target, DosToUnix(head.timeStamp)); !refusal.empty())
    return Refuse(head, refusal);
  written_.Add(platform::Utf8FromPath(target));
  ++counts_.restored;
  return true;
}

}  // namespace ombrel
