#include "tools/common/Extract.h"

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

#include "archive/RestorePath.h"
#include "platform/Clock.h"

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
  bool Open(const fs::path& folder, const std::string& prefix, std::vector<char>& buffer) {
    thread_local std::mt19937_64 random(std::random_device{}());
    for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
      path_ = folder / (prefix + suffix);
      file_ = std::fopen(path_.string().c_str(), "wbx");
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
      return "cannot write " + target.string();
    }
    if (when) {
      const auto sys = std::chrono::system_clock::from_time_t(*when);
      fs::last_write_time(path_, std::chrono::file_clock::from_sys(sys), ec);
    }
    fs::rename(path_, target, ec);
    if (ec) {
      fs::remove(path_, ec);
      return "cannot put " + target.string() + " in place";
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
// The most bytes waiting for the writer thread.
constexpr std::size_t kMaxPendingBytes = 16 << 20;
// Files waiting before the writer thread is woken: a wake-up costs about as much as writing a
// small file.
constexpr std::size_t kWakeFiles = 16;

}  // namespace

struct EntryExtractor::PendingFile {
  ArchiveEntryHead head;
  fs::path folder, target;
  std::vector<std::uint8_t> data;
  std::optional<std::time_t> when;
  std::string refusal;  // set by the writer thread when the file could not be written
  bool done = false;
};

// The thread that writes handed-over files in the order they came.
class EntryExtractor::Writer {
 public:
  explicit Writer(std::string prefix) : prefix_(std::move(prefix)), thread_([this] { Run(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workCv_.notify_all();
    thread_.join();
  }

  // Hands `file` over, waiting first while too much waits to be written.
  void Add(std::unique_ptr<PendingFile> file) {
    const std::size_t cost = file->data.size() + 256;
    std::unique_lock lock(mutex_);
    if (bytes_ + cost > kMaxPendingBytes) WaitLocked(lock, [&] { return bytes_ + cost <= kMaxPendingBytes; });
    bytes_ += cost;
    files_.push_back(std::move(file));
    if (idle_ && files_.size() - next_ >= kWakeFiles) workCv_.notify_one();
  }

  // The files written since the last call, in order; with `all`, once every file is written.
  std::vector<std::unique_ptr<PendingFile>> TakeDone(bool all) {
    std::unique_lock lock(mutex_);
    if (all) WaitLocked(lock, [&] { return next_ == files_.size(); });
    std::vector<std::unique_ptr<PendingFile>> done;
    while (!files_.empty() && files_.front()->done) {
      done.push_back(std::move(files_.front()));
      files_.pop_front();
      --next_;
    }
    return done;
  }

 private:
  template <typename Predicate>
  void WaitLocked(std::unique_lock<std::mutex>& lock, Predicate ready) {
    hurry_ = true;
    workCv_.notify_one();
    doneCv_.wait(lock, ready);
    hurry_ = false;
  }

  void Run() {
    std::vector<char> buffer(1 << 16);
    std::unique_lock lock(mutex_);
    bool writing = false;  // a file was just written: go on without waiting for a batch
    while (true) {
      if (!(writing && next_ < files_.size())) {
        idle_ = true;
        workCv_.wait(lock, [&] {
          return stop_ || (next_ < files_.size() && (hurry_ || files_.size() - next_ >= kWakeFiles));
        });
        idle_ = false;
        if (next_ == files_.size()) return;  // stopped with nothing left
      }
      PendingFile& file = *files_[next_];
      const std::size_t cost = file.data.size() + 256;
      lock.unlock();
      TempFile temp;
      if (!temp.Open(file.folder, prefix_, buffer)) {
        file.refusal = "cannot create a file in " + file.folder.string();
      } else {
        temp.Write(file.data.data(), file.data.size());
        file.refusal = temp.Finish(file.target, file.when);
      }
      std::vector<std::uint8_t>().swap(file.data);
      lock.lock();
      file.done = true;
      ++next_;
      bytes_ -= cost;
      writing = true;
      doneCv_.notify_all();
    }
  }

  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable workCv_;  // files to write, or stop
  std::condition_variable doneCv_;  // a file written
  std::deque<std::unique_ptr<PendingFile>> files_;  // handed over and not yet taken back
  std::size_t next_ = 0;     // files_[next_] is the next to write
  std::size_t bytes_ = 0;    // waiting to be written
  bool idle_ = false;
  bool hurry_ = false;       // the caller waits: write whatever there is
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
    pendingTargets_.erase(file->target.string());
    if (!file->refusal.empty()) {
      Refuse(file->head, file->refusal);
    } else {
      written_.Add(file->target.string());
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
  fs::path folder = settings_.root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) folder /= components[k];
  if (folder != checkedFolder_ && !MakeFolder(head, components)) return true;
  const fs::path target = folder / components.back();
  // A target still being written is settled first: the checks below see it as the run left it.
  if (pendingTargets_.count(target.string()) != 0) Collect(true);
  std::error_code ec;
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_symlink(status)) return Refuse(head, target.string() + " is a symbolic link");
  const bool exists = fs::exists(status);
  if (exists && !fs::is_regular_file(status)) {
    return Refuse(head, target.string() + " is not a regular file");
  }
  if (exists && written_.Contains(target.string())) {
    return Refuse(head, target.string() + " was written by an earlier entry of this run");
  }
  if (!Wanted(head, target, exists)) {
    ++counts_.skipped;
    return true;
  }
  return Write(head, folder, target);
}

bool EntryExtractor::MakeFolder(const ArchiveEntryHead& head,
                                const std::vector<std::string>& components) {
  checkedFolder_.clear();
  auto refuse = [&](const std::string& reason) {
    Refuse(head, reason);
    return false;
  };
  fs::path folder = settings_.root;
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    folder /= components[k];
    if (pendingTargets_.count(folder.string()) != 0) Collect(true);
    std::error_code ec;
    const auto status = fs::symlink_status(folder, ec);
    if (fs::is_symlink(status)) return refuse(folder.string() + " is a symbolic link");
    if (!fs::exists(status)) {
      if (!fs::create_directory(folder, ec) && ec) {
        return refuse("cannot create " + folder.string() + ": " + ec.message());
      }
    } else if (!fs::is_directory(status)) {
      return refuse(folder.string() + " is not a folder");
    }
  }
  checkedFolder_ = folder;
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
  // A small file is read whole and handed to the writer thread; a larger one (or every file,
  // without the thread) is written as it is read.
  auto pending = settings_.writeInThread ? std::make_unique<PendingFile>() : nullptr;
  TempFile temp;
  auto open = [&] { return temp.Open(folder, settings_.tempPrefix, buffer_); };
  if (!pending && !open()) return Refuse(head, "cannot create a file in " + folder.string());
  std::vector<std::uint8_t>& data = block_;
  while (reader_.ReadBlock(data)) {
    ++counts_.blocks;
    counts_.bytes += data.size();
    if (settings_.progress) settings_.progress(head, counts_.bytes);
    if (pending && pending->data.size() + data.size() > kMaxHandedFile) {
      if (!open()) return Refuse(head, "cannot create a file in " + folder.string());
      temp.Write(pending->data.data(), pending->data.size());
      pending.reset();
    }
    if (pending && pending->data.empty()) {
      pending->data.swap(data);  // a one-block file travels without a copy
    } else if (pending) {
      pending->data.insert(pending->data.end(), data.begin(), data.end());
    } else {
      temp.Write(data.data(), data.size());
    }
  }
  // A fault leaves nothing of the entry: the temporary file goes with `temp`.
  if (reader_.fault()) return false;
  if (pending) {
    pending->head = head;
    pending->folder = folder;
    pending->target = target;
    pending->when = DosToUnix(head.timeStamp);
    if (!writer_) writer_ = std::make_unique<Writer>(settings_.tempPrefix);
    pendingTargets_.insert(target.string());
    writer_->Add(std::move(pending));
    return true;
  }
  if (std::string refusal = temp.Finish(target, DosToUnix(head.timeStamp)); !refusal.empty())
    return Refuse(head, refusal);
  written_.Add(target.string());
  ++counts_.restored;
  return true;
}

}  // namespace ombrel
