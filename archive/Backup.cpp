#include "archive/Backup.h"

#include <algorithm>
#include <set>
#include <thread>

#include "archive/ArchiveFormat.h"
#include "archive/BlockCoder.h"
#include "archive/BlockPipeline.h"
#include "archive/FolderListing.h"
#include "archive/PathList.h"
#include "archive/Rc4.h"

namespace ombrel {

namespace {

constexpr const char* kStreamArchiveName = ":STREAM";
// Output is gathered and written in pieces of about this size.
constexpr std::size_t kOutputBufferSize = 256 * 1024;
// Blocks the pipeline may hold ahead of the writer, per coding thread.
constexpr std::size_t kBlocksAheadPerWorker = 32;
// What a coding thread holds: its blocks ahead (each with a 16 KiB input and output buffer) and
// one compressor (libdeflate's takes about 656 KiB at levels 6 and 9).
constexpr std::size_t kWorkerMemory = kBlocksAheadPerWorker * 2 * kBlockSize + (672u << 10);
// The coding threads share this much at most, whatever thread count is asked for.
constexpr std::size_t kCodingMemoryBudget = std::size_t{16} << 20;
// Paths the size pass measures at a time (on every core).
constexpr std::size_t kMeasureWindow = 4096;
// The file-list text goes to its temporary file in pieces of about this size.
constexpr std::size_t kListBufferSize = 64 * 1024;

bool IsBlank(char c) { return c == ' '; }

// Why something selected was left out, or not taken as it was.
constexpr const char* kLinkReason = "a symbolic link, which a backup never follows";
constexpr const char* kGoneReason = "it was gone when it was to be read";
constexpr const char* kReplacedReason = "it was replaced by another file after it was listed";
constexpr const char* kChangedReason = "changed while it was read";
// The identity of the file-list entry, which is never measured.
constexpr std::uint64_t kListKey = 1;

template <typename Pred>
std::string Trim(std::string_view text, Pred drop) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string BackupErrorText(int code) {
  switch (code) {
    case kErrCannotReadFile:
      return "Cannot read file!";
    case kErrOverwriteFailed:
      return "Overwriting file failed!";
    case kErrCannotReadArchive:
      return "Cannot read archive!";
    case kErrCannotWriteArchive:
      return "Cannot write to archive!";
    case kErrInvalidArchiveType:
      return "Invalid archive type!";
    case kErrCompression:
      return "Compression error!";
    case kErrCannotCreateListFile:
      return "Cannot create temporary file to save the file IDs!";
    default:
      return "";
  }
}

// One run of BackupFiles: the working state of the build and its steps.
class TBackupFile::Build {
 public:
  Build(TBackupFile& owner, bool streamMode, std::string archiveName)
      : owner_(owner), fs_(owner.fileSystem_), streamMode_(streamMode),
        archiveName_(std::move(archiveName)) {
    if (owner.maxSize_ != 0) {
      effectiveMaxSize_ = std::max<std::int64_t>(owner.maxSize_, kMinWorkableMaxSize);
    }
    for (const std::string& root : owner.sourceRoots_) roots_.Add(root);
  }

  bool Run(const std::vector<std::string>& list) {
    owner_.archived_.clear();
    owner_.lastFileCount_ = 0;
    owner_.lastTotalSize_ = 0;
    owner_.lastErrorDetail_.clear();
    owner_.skippedCount_ = 0;
    for (const std::string& spec : list) Collect(spec);

    continue_ = true;
    RaiseProgress("", 0);

    // The file-list text goes to its file as the size pass makes it, never held whole.
    if (owner_.saveFileID_) OpenListFile();
    SizePass();
    if (owner_.saveFileID_) CloseListFile();
    owner_.lastTotalSize_ = totalSize_;

    OpenFirstVolume();
    const auto fileCount = static_cast<std::int32_t>(collected_.size() - (listInFront_ ? 1 : 0));
    owner_.lastFileCount_ = fileCount;
    std::string header;
    PutI32(header, static_cast<std::int32_t>(owner_.backupTitle_.size()));
    header += owner_.backupTitle_;
    PutU32(header, static_cast<std::uint32_t>(totalSize_));
    PutI32(header, fileCount);
    if (!Put(header)) Fail(kErrCannotWriteArchive);
    processedSize_ = 0;

    EntryPass();

    bool result = false;
    if (continue_) {
      std::string trailer;
      PutI32(trailer, 0);
      PutI64(trailer, volumeNumber_ == 1 ? owner_.startOffset_ : 0);
      PutU32(trailer, owner_.endFlag_);
      result = Put(trailer) && Flush();
      if (!result) Fail(kErrCannotWriteArchive);
    }
    // Whatever was written goes out, also after a stop. An earlier failed write has set its
    // error already.
    if (outputFailed_) {
      result = false;
    } else if (!Flush()) {
      Fail(kErrCannotWriteArchive);
      result = false;
    }
    collected_.Clear();
    // A complete archive is on the disk before anyone is told so (or the previous one is
    // replaced by it).
    if (result && output_ && !output_->Sync().ok()) {
      Fail(kErrCannotWriteArchive);
      result = false;
    }
    if (streamMode_) {
      owner_.outputStream_ = std::move(output_);
    } else if (output_) {
      if (!output_->Close().ok()) {
        Fail(kErrCannotWriteArchive);
        result = false;
      }
      output_.reset();
    }
    if (!listFilePath_.empty() && fs_.FileExists(listFilePath_)) {
      (void)fs_.DeleteFile(listFilePath_);
    }
    if (lastError_ != 0) result = false;
    if (!result) owner_.archived_.clear();
    // Only a complete archive takes the marks away, all in one update.
    if (result && owner_.setArchiveFlag_ && !owner_.deferArchiveFlag_ && !owner_.archived_.empty()) {
      (void)fs_.ClearArchiveBits(owner_.archived_);
    }
    RaiseProgress("", 100);
    if (lastError_ != 0) {
      owner_.lastErrorDetail_ = errorDetail_;
      owner_.ReportError(lastError_);
    }
    return result;
  }

 private:
  void Fail(int code) {
    lastError_ = code;
    continue_ = false;
  }
  // A failure with what it was about; the first detail stays.
  void Fail(int code, const std::string& detail) {
    if (errorDetail_.empty()) errorDetail_ = detail;
    Fail(code);
  }

  // Raises OnProgress; a handler that throws counts as a failed write.
  void RaiseProgress(const std::string& name, int percent) {
    if (!owner_.OnProgress) return;
    bool cont = continue_;
    try {
      owner_.OnProgress(owner_, name, percent, cont);
    } catch (...) {
      Fail(kErrCannotWriteArchive);
      return;
    }
    if (!cont) continue_ = false;
  }

  // --- Collection --------------------------------------------------------------------------

  platform::ArchiveBit archiveBit() const {
    // Only incremental mode needs the archive bit, a look-up in the archive-state store per file.
    return owner_.backupMode_ == bmIncremental ? platform::ArchiveBit::kLookUp
                                               : platform::ArchiveBit::kSkip;
  }

  void Collect(const std::string& spec) {
    // A specification that names an existing file exactly is that file, with any blanks and
    // wildcard characters of its name: names on this platform may hold them.
    if (!spec.empty()) {
      const std::string exact = platform::MakeAbsolutePath(spec, currentFolder());
      auto info = fs_.Stat(exact, archiveBit());
      if (info.ok() && info->isSymlink) {
        // Named exactly, but a link: never followed (whoever named it resolves it first).
        if (skipped_.insert(exact).second) Skip(exact, kLinkReason);
        return;
      }
      if (info.ok() && info->isRegular) {
        Add(exact, info->attributes);
        return;
      }
    }
    std::string text = Trim(spec, IsBlank);
    bool recursive = false;
    if (text.size() >= 3 && text[text.size() - 3] == ' ' && text[text.size() - 2] == '/' &&
        (text.back() == 's' || text.back() == 'S')) {
      recursive = true;
      text = Trim(std::string_view(text).substr(0, text.size() - 3), IsBlank);
    }
    if (text.empty()) return;
    const std::string mask = platform::MakeAbsolutePath(text, currentFolder());
    const std::size_t slash = mask.find_last_of('/');
    const std::string folder = slash == 0 ? "/" : mask.substr(0, slash);
    const std::string pattern = mask.substr(slash + 1);
    if (pattern.empty()) return;
    CollectMask(folder, pattern, recursive);
  }

  // Takes one file into the archive unless it is there already, is the archive's own, or is
  // left out by the mode.
  void Add(const std::string& path, std::uint32_t attributes) {
    if (IsOwnOutput(path)) return;
    if (owner_.backupMode_ == bmIncremental && (attributes & platform::kAttrArchive) == 0) return;
    if (std::any_of(path.begin(), path.end(), [](char c) { return c == '\r' || c == '\n'; })) {
      // The file list is line by line: such a name would make the whole archive unreadable.
      if (!skipped_.insert(path).second) return;
      Skip(path, "its name holds a line break, which an archive cannot hold");
      return;
    }
    collected_.Add(path);
  }

  // Reports something left out (or not taken as it was) through OnSkipFile.
  void Skip(const std::string& path, const std::string& reason) {
    ++owner_.skippedCount_;
    if (!owner_.OnSkipFile) return;
    try {
      owner_.OnSkipFile(owner_, path, reason);
    } catch (...) {
    }
  }

  // A platform message about `path` ("cannot open /a/b: Permission denied") as a reason beside
  // the path ("cannot open: Permission denied").
  static std::string ReasonOf(std::string message, const std::string& path) {
    const std::size_t at = message.find(" " + path);
    if (at != std::string::npos) message.erase(at, path.size() + 1);
    return message;
  }

  // The archive being written, its further volumes, and whatever the owner names.
  bool IsOwnOutput(const std::string& path) {
    if (owner_.excludeFile_ && owner_.excludeFile_(path)) return true;
    if (streamMode_) return false;
    // Names compare as the file system compares them (on Windows, without regard to case).
    const std::string& archive = archivePathAbsolute();
    if (platform::SameFileName(path, archive)) return true;
    if (secondVolume_.empty()) secondVolume_ = VolumePath(archive, 2);
    const std::string& stem = secondVolume_;  // "<stem>.002"
    const std::size_t prefix = stem.size() - 3;
    return path.size() == stem.size() &&
           platform::SameFileName(std::string_view(path).substr(0, prefix), std::string_view(stem).substr(0, prefix)) &&
           std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix), path.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }

  void CollectMask(const std::string& folder, const std::string& pattern, bool recursive) {
    const platform::ArchiveBit archiveBit = this->archiveBit();
    // The archive-state store is asked one file at a time, so incremental mode lists on one thread.
    const int threads = archiveBit == platform::ArchiveBit::kLookUp ? 1 : ThreadCount();
    const std::deque<FolderListing> tree =
        ListFolderTree(fs_, folder, pattern, recursive, archiveBit, threads);
    AddListed(tree, 0);
  }

  // Depth first: a folder's subfolders before its own files.
  void AddListed(const std::deque<FolderListing>& tree, std::size_t k) {
    const FolderListing& node = tree[k];
    if (!node.error.empty() && !IsOwnOutput(node.path)) Skip(node.path, ReasonOf(node.error, node.path));
    for (const std::string& link : node.links) {
      const std::string path = JoinPath(node.path, link);
      if (!IsOwnOutput(path) && skipped_.insert(path).second) Skip(path, kLinkReason);
    }
    for (std::size_t subfolder : node.subfolders) AddListed(tree, subfolder);
    std::size_t begin = 0;
    for (std::uint32_t attributes : node.attributes) {
      const std::size_t end = node.names.find('\0', begin);
      Add(JoinPath(node.path, std::string_view(node.names).substr(begin, end - begin)), attributes);
      begin = end + 1;
    }
  }

  const std::string& currentFolder() {
    if (currentFolder_.empty()) currentFolder_ = fs_.CurrentFolder();
    return currentFolder_;
  }

  const std::string& archivePathAbsolute() {
    if (archiveAbsolute_.empty()) archiveAbsolute_ = platform::MakeAbsolutePath(archiveName_, currentFolder());
    return archiveAbsolute_;
  }

  // --- Size pass and file list ---------------------------------------------------------------

  void SizePass() {
    totalSize_ = 0;
    measured_.assign(collected_.size(), 0);
    // Files are measured a window at a time, so memory does not grow with the number of paths.
    std::vector<SourceEntry> entries;
    for (std::size_t k = 0; k < collected_.size(); ++k) {
      if (k % kMeasureWindow == 0) {
        const std::size_t end = std::min(collected_.size(), k + kMeasureWindow);
        entries = MeasureSources(fs_, roots_, collected_, k, end, ThreadCount());
      }
      const SourceEntry& entry = entries[k % kMeasureWindow];
      if (entry.kind != SourceEntry::kOpened) {
        // Gone, a link put in its place, unreadable: left out, and said so.
        const std::string path(collected_[k]);
        Skip(path, entry.kind == SourceEntry::kMissing && entry.error.empty()
                       ? std::string(kGoneReason)
                       : ReasonOf(entry.error, path));
        continue;
      }
      measured_[k] = IdentityKey(entry);
      totalSize_ += entry.size;
      if (owner_.saveFileID_) {
        AddListLine(FileListLine(std::string(collected_[k]), entry.dosTime, entry.size));
      }
    }
  }

  void OpenListFile() {
    auto path = fs_.CreateTempFile("FID");
    if (!path.ok()) {
      listFailed_ = true;
      listError_ = path.status().message();
      return;
    }
    listFilePath_ = *path;
    auto file = fs_.CreateFile(listFilePath_);
    if (file.ok()) {
      listFile_ = std::move(*file);
    } else {
      listFailed_ = true;
      listError_ = file.status().message();
    }
  }

  void AddListLine(const std::string& line) {
    listBytes_ += line.size();
    if (listFailed_) return;
    listBuffer_ += line;
    if (listBuffer_.size() >= kListBufferSize) FlushList();
  }

  void FlushList() {
    if (!listFailed_ && !listBuffer_.empty() &&
        !listFile_->Write(listBuffer_.data(), listBuffer_.size()).ok())
      listFailed_ = true;
    listBuffer_.clear();
  }

  // After the size pass: the list file is complete and goes in front of the collected paths.
  void CloseListFile() {
    if (!listFilePath_.empty()) {
      collected_.SetFront(listFilePath_);
      listInFront_ = true;
      measured_.insert(measured_.begin(), kListKey);
    }
    if (!listFailed_) {
      FlushList();
      if (!listFile_->Close().ok()) listFailed_ = true;
    }
    listFile_.reset();
    std::string().swap(listBuffer_);
    if (listFailed_) {
      Fail(kErrCannotCreateListFile,
           listError_.empty() ? "cannot write the file list " + listFilePath_ : listError_);
      return;
    }
    totalSize_ += listBytes_;
  }

  // --- Output --------------------------------------------------------------------------------

  void OpenFirstVolume() {
    volumeNumber_ = 1;
    if (streamMode_) {
      output_ = std::move(owner_.suppliedStream_);
      volumeName_ = owner_.volumeBaseName_;
    } else {
      auto created = fs_.CreateFile(archiveName_);
      if (created.ok()) {
        output_ = std::move(*created);
      } else {
        errorDetail_ = created.status().message();
      }
      volumeName_ = archiveName_;
    }
    // Every volume is synced once it is complete.
    if (output_) output_->SyncAsWritten();
    if (!output_) outputFailed_ = true;
  }

  // Appends to the output; false once a write to the volume has failed.
  bool Put(const void* data, std::size_t count) {
    if (outputFailed_) return false;
    const auto* bytes = static_cast<const char*>(data);
    buffer_.append(bytes, count);
    if (buffer_.size() >= kOutputBufferSize) return Flush();
    return true;
  }
  bool Put(const std::string& bytes) { return Put(bytes.data(), bytes.size()); }

  bool Flush() {
    if (outputFailed_) return false;
    if (buffer_.empty()) return true;
    platform::Status written = output_ ? output_->Write(buffer_.data(), buffer_.size())
                                       : platform::Status::Error("no volume is open");
    if (!written.ok()) {
      if (errorDetail_.empty()) errorDetail_ = written.message();
      outputFailed_ = true;
      buffer_.clear();
      return false;
    }
    buffer_.clear();
    return true;
  }

  // Position in the current volume file, buffered bytes included.
  std::int64_t Position() const {
    return static_cast<std::int64_t>((output_ ? output_->Position() : 0) + buffer_.size());
  }

  // --- Entries -------------------------------------------------------------------------------

  void EntryPass() {
    std::unique_ptr<BlockSource> source = NewSource();
    for (std::size_t k = 0; k < collected_.size(); ++k) {
      const std::string path(collected_[k]);
      const SourceEntry entry = source->NextEntry();
      if (!continue_) break;
      const bool isList = listInFront_ && k == 0;
      const std::uint64_t measured = k < measured_.size() ? measured_[k] : kListKey;
      if (!isList && measured == 0) {
        // Left out (and reported) by the size pass.
        if (entry.kind == SourceEntry::kOpened) SkipBlocks(*source, entry.size);
        continue;
      }
      if (entry.kind != SourceEntry::kOpened && !isList) {
        Skip(path, entry.kind == SourceEntry::kMissing && entry.error.empty() ? std::string(kGoneReason)
                                                                              : ReasonOf(entry.error, path));
        continue;
      }
      if (!isList && measured != IdentityKey(entry)) {
        // Another file than the one measured and listed: it was replaced meanwhile.
        Skip(path, kReplacedReason);
        SkipBlocks(*source, entry.size);
        continue;
      }

      // Names are kept as they are: on this platform "a" and "a " are two files.
      const std::string& name = isList ? std::string(kFileListName) : path;
      std::string head;
      PutI32(head, static_cast<std::int32_t>(name.size()));
      head += name;
      if (!Put(head)) Fail(kErrCannotWriteArchive);
      currentName_ = path;

      if (entry.kind == SourceEntry::kOpened) {
        std::string stamp;
        PutI32(stamp, entry.dosTime);
        if (!Put(stamp)) Fail(kErrCannotReadFile);
        remaining_ = static_cast<std::int64_t>(entry.size);
        entryChanged_ = false;
        SetUpCipher(isList);
        while (continue_) {
          WriteSegment(*source);
          if (remaining_ <= 0) break;
        }
        if (continue_ && !isList && entryChanged_) {
          // Its entry holds what was read; the file keeps its mark for the next run.
          Skip(path, kChangedReason);
        } else if (continue_ && !isList && owner_.setArchiveFlag_) {
          owner_.archived_.push_back({path, entry.size, entry.modifiedNanoseconds, entry.device,
                                      entry.inode, entry.changedNanoseconds});
        }
      } else {
        Fail(kErrCannotReadFile, entry.error.empty() ? "cannot open " + path : entry.error);
      }
      if (!continue_) break;
    }
  }

  // Takes the blocks of an opened entry that is not written.
  static void SkipBlocks(BlockSource& source, std::uint64_t size) {
    auto remaining = static_cast<std::int64_t>(size);
    while (remaining > 0) {
      std::unique_ptr<SourceBlock> block = source.NextBlock();
      const bool more = block->kind == SourceBlock::kCoded || block->kind == SourceBlock::kCodingFailed;
      remaining -= static_cast<std::int64_t>(block->count);
      source.Recycle(std::move(block));
      if (!more) break;
    }
  }

  // What tells one file from another: its device and inode (never 0 for a measured file).
  static std::uint64_t IdentityKey(const SourceEntry& entry) {
    return ((entry.device * 0x9E3779B97F4A7C15ull) ^ entry.inode) | 1u;
  }

  std::unique_ptr<BlockSource> NewSource() {
    const int level = DeflateLevel(owner_.compressionLevel_);
    const int threads = ThreadCount();
    if (threads == 1) return NewSequentialSource(fs_, roots_, collected_, level);
    return NewPipelinedSource(fs_, roots_, collected_, level, threads,
                              kBlocksAheadPerWorker * static_cast<std::size_t>(threads));
  }

  // Coding threads: as asked, or one per processor, within the memory budget.
  int ThreadCount() const {
    int threads = owner_.threadCount_;
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(threads, static_cast<int>(kCodingMemoryBudget / kWorkerMemory));
  }

  void SetUpCipher(bool isList) {
    const std::string& key = isList ? owner_.listPassword_ : owner_.password_;
    const bool wanted = isList ? owner_.listEncrypt_ : owner_.encrypt_;
    cipher_ = nullptr;
    if (!wanted || key.empty()) return;
    // Every entry starts the keystream afresh, so each cipher makes it only once per build.
    cipher_ = isList ? &listCipher_ : &fileCipher_;
    if (cipher_->keyed()) {
      cipher_->StartEntry();
    } else {
      cipher_->SetKey(key);
    }
  }

  void WriteSegment(BlockSource& source) {
    if (!Put(kSegmentMagic, sizeof kSegmentMagic)) Fail(kErrCannotWriteArchive);
    while (remaining_ > 0 && continue_) {
      if (effectiveMaxSize_ != 0 && Position() >= effectiveMaxSize_ - kVolumeReserve) break;
      std::unique_ptr<SourceBlock> block = source.NextBlock();
      if (block->changed) entryChanged_ = true;
      if (block->kind == SourceBlock::kShrunk) {
        // The file ended early: its entry ends with the data it had.
        remaining_ = 0;
        source.Recycle(std::move(block));
        break;
      }
      if (block->kind == SourceBlock::kReadFailed) {
        Fail(kErrCannotReadFile, "cannot read " + currentName_ + " to its end");
        source.Recycle(std::move(block));
        break;
      }
      remaining_ -= static_cast<std::int64_t>(block->count);
      processedSize_ += block->count;
      if (block->kind == SourceBlock::kCodingFailed) {
        Fail(kErrCompression, "cannot compress a block of " + currentName_);
      } else {
        std::string word;
        PutI32(word, block->lengthWord);
        if (cipher_) cipher_->Crypt(block->Payload(), block->PayloadSize());
        if (!Put(word) || !Put(block->Payload(), block->PayloadSize())) Fail(kErrCannotWriteArchive);
      }
      source.Recycle(std::move(block));
      RaiseProgress(currentName_, ProgressPercent(processedSize_, totalSize_));
    }
    std::string terminator;
    PutI32(terminator, 0);
    if (!Put(terminator)) Fail(kErrCannotWriteArchive);
    if (remaining_ > 0 && continue_) SwitchVolume();
  }

  void SwitchVolume() {
    const int number = volumeNumber_ + 1;
    if (number > kMaxVolumes) {
      // Names and markers have three digits: volume 1000 would repeat volume 0's.
      Fail(kErrCannotWriteArchive, "an archive has at most " + std::to_string(kMaxVolumes) +
                                       " volumes");
      return;
    }
    volumeNumber_ = number;
    const std::string digits = VolumeNumberText(number);
    std::string marker;
    PutI32(marker, kNextDiskMarkerLength);
    marker += kNextDiskPrefix;
    marker += digits;
    PutI64(marker, number == 2 ? owner_.startOffset_ : 0);
    PutU32(marker, owner_.endFlag_);
    bool ok = Put(marker) && Flush();
    if (output_) ok = ok && output_->Sync().ok();
    if (output_) ok = output_->Close().ok() && ok;
    output_.reset();
    if (!ok) {
      Fail(kErrCannotWriteArchive);
      return;
    }

    bool cont = continue_;
    if (owner_.OnNeedDisk) {
      try {
        owner_.OnNeedDisk(owner_, static_cast<std::uint16_t>(number), cont);
      } catch (...) {
        Fail(kErrCannotWriteArchive);
        return;
      }
    } else {
      const platform::MessageBoxResult answer = owner_.messageBox().Show(
          "Please insert disk " + std::to_string(number) + " and click OK to continue.",
          "Information", platform::MessageBoxIcon::kInformation,
          platform::MessageBoxButtons::kOkCancel);
      cont = answer == platform::MessageBoxResult::kOk;
    }
    if (!cont) {
      continue_ = false;
      return;
    }
    volumeName_ = VolumePath(volumeName_, number);
    auto created = owner_.volumeCreator_ ? owner_.volumeCreator_(number, volumeName_)
                                         : fs_.CreateFile(volumeName_);
    if (!created.ok()) {
      outputFailed_ = true;
      Fail(kErrCannotWriteArchive, created.status().message());
      return;
    }
    output_ = std::move(*created);
    output_->SyncAsWritten();
  }

  TBackupFile& owner_;
  platform::FileSystem& fs_;
  const bool streamMode_;
  const std::string archiveName_;
  std::string archiveAbsolute_;
  std::string secondVolume_;  // the name of the archive's second volume
  std::string currentFolder_;
  std::int64_t effectiveMaxSize_ = 0;

  bool continue_ = true;
  int lastError_ = 0;
  std::string errorDetail_;
  PathList collected_;
  SourceRoots roots_;
  // Per collected path, the identity the size pass measured (IdentityKey); 0 when it left the
  // path out.
  std::vector<std::uint64_t> measured_;
  bool entryChanged_ = false;  // the current entry's file changed while it was read
  std::set<std::string> skipped_;  // names left out, each reported once
  std::string listFilePath_;
  std::unique_ptr<platform::WritableFile> listFile_;
  std::string listBuffer_;
  std::uint64_t listBytes_ = 0;
  bool listFailed_ = false;
  std::string listError_;
  bool listInFront_ = false;
  std::uint64_t totalSize_ = 0;
  std::uint64_t processedSize_ = 0;
  std::string currentName_;
  std::int64_t remaining_ = 0;

  std::unique_ptr<platform::WritableFile> output_;
  std::string volumeName_;
  int volumeNumber_ = 1;
  std::string buffer_;
  bool outputFailed_ = false;

  Rc4EntryCipher fileCipher_;
  Rc4EntryCipher listCipher_;
  Rc4EntryCipher* cipher_ = nullptr;  // the current entry's, none when it is not encrypted
};

TBackupFile::TBackupFile(platform::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

TBackupFile::~TBackupFile() = default;

platform::MessageBoxHost& TBackupFile::messageBox() {
  if (messageBoxHost_ != nullptr) return *messageBoxHost_;
  if (!defaultMessageBox_) defaultMessageBox_ = std::make_unique<platform::UnattendedMessageBox>();
  return *defaultMessageBox_;
}

void TBackupFile::SetBackupMode(TBackupMode value) {
  if (value != backupMode_ && value == bmIncremental) setArchiveFlag_ = true;
  backupMode_ = value;
}

void TBackupFile::SetPassword(const std::string& value) {
  if (value != password_ && value.empty()) encrypt_ = false;
  password_ = value;
}

void TBackupFile::SetListPassword(const std::string& value) {
  if (value != listPassword_ && value.empty()) listEncrypt_ = false;
  listPassword_ = value;
}

bool TBackupFile::BackupToStream(const std::vector<std::string>& List,
                                 std::unique_ptr<platform::WritableFile>& Stream,
                                 const std::string& VolumeName, std::int64_t StartOffset) {
  if (!Stream) return false;
  try {
    volumeBaseName_ = VolumeName;
    startOffset_ = StartOffset;
    if (VolumeName.empty()) maxSize_ = 0;
    if (maxSize_ == 0) volumeBaseName_.clear();
    suppliedStream_ = std::move(Stream);
    const bool result = BackupFiles(List, kStreamArchiveName);
    Stream = std::move(outputStream_);
    suppliedStream_.reset();
    volumeBaseName_.clear();
    startOffset_ = 0;
    return result;
  } catch (...) {
    if (!Stream) Stream = suppliedStream_ ? std::move(suppliedStream_) : std::move(outputStream_);
    volumeBaseName_.clear();
    startOffset_ = 0;
    return false;
  }
}

bool TBackupFile::BackupFiles(const std::vector<std::string>& List, const std::string& ArchiveName) {
  try {
    const bool streamMode = ArchiveName == kStreamArchiveName;
    outputStream_.reset();
    if (format_ == ArchiveFormat::kSealed)
      return RunSealedBuild(streamMode, streamMode ? std::string() : ArchiveName, List);
    Build build(*this, streamMode, streamMode ? std::string() : ArchiveName);
    return build.Run(List);
  } catch (...) {
    return false;
  }
}

void TBackupFile::ReportError(int Code) {
  const std::string text = BackupErrorText(Code);
  if (OnError) {
    try {
      OnError(*this, Code, text);
    } catch (...) {
    }
    return;
  }
  try {
    (void)messageBox().Show(text, "Error", platform::MessageBoxIcon::kError,
                            platform::MessageBoxButtons::kOk);
  } catch (...) {
  }
}

}  // namespace ombrel
