// The build of a sealed archive: TBackupFile's sources collected with folders and links as they
// are, each entry carrying its file's own metadata, the archive stream cut into chunks that are
// each sealed (AES-256-GCM under the password's key, or a SHA-256 without one) and split over
// volumes at chunk boundaries. Blocks are read and compressed by the same pipeline as the first
// format's; sealing runs in the build's thread.
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "archive/ArchiveFormat.h"
#include "archive/Backup.h"
#include "archive/BlockCoder.h"
#include "archive/BlockPipeline.h"
#include "archive/FolderListing.h"
#include "archive/PathList.h"
#include "archive/SealedFormat.h"
#include "platform/FileMetadata.h"
#include "platform/SecureRandom.h"

namespace ombrel {

namespace {

constexpr std::size_t kBlocksAheadPerWorker = 32;
// What one worker is charged against kCodingMemoryBudget: its blocks ahead at twice the block
// size, plus 672 KiB.
constexpr std::size_t kWorkerMemory = kBlocksAheadPerWorker * 2 * kBlockSize + (672u << 10);
constexpr std::size_t kCodingMemoryBudget = std::size_t{16} << 20;
// The smallest volume a sealed archive is split into.
constexpr std::int64_t kMinSealedVolume = 4096;

void PutU64(std::string& out, std::uint64_t v) { PutI64(out, static_cast<std::int64_t>(v)); }

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string::npos; }

SealedEntryKind KindOf(platform::FileMetadata::Kind kind) {
  switch (kind) {
    case platform::FileMetadata::Kind::kFolder:
      return kSealedFolder;
    case platform::FileMetadata::Kind::kSymlink:
      return kSealedLink;
    default:
      return kSealedFile;
  }
}

}  // namespace

// One build, from collection to the closed archive. Collect fills items_ and files_ in the same
// order; EntryPass turns them into a byte stream; Put gathers that stream in chunk_; SealChunk
// seals and writes each chunk and changes volume when the current one is full. Errors go through
// Fail, which clears continue_, and the loops that produce data stop on that flag. Most state is
// meant for a single run.
class SealedBuild {
 public:
  // A maxSize_ of 0 means no splitting; other values below the minimum are raised to it, so 1000
  // becomes 4096.
  SealedBuild(TBackupFile& owner, bool streamMode, std::string archiveName)
      : owner_(owner), fs_(owner.fileSystem_), streamMode_(streamMode),
        archiveName_(std::move(archiveName)) {
    if (owner.maxSize_ != 0) maxSize_ = std::max<std::int64_t>(owner.maxSize_, kMinSealedVolume);
  }

  bool Run(const std::vector<std::string>& list) {
    owner_.archived_.clear();
    owner_.skippedCount_ = 0;
    owner_.lastFileCount_ = 0;
    owner_.lastTotalSize_ = 0;
    owner_.lastErrorDetail_.clear();
    // The key is derived (deliberately slow, on one core) while the sources are collected
    // (mostly system calls), so that its time is not added to the build's.
    const bool headerReady = PrepareHeader();
    std::string keyError;
    std::thread keyThread;
    if (headerReady) {
      const std::string password = header_.protection == kProtectAesGcm ? owner_.password_ : std::string();
      // The thread works on its own copy of the password and reads header_, which nothing changes
      // until the join below. protector_ and keyError are its results and may be read only after
      // that join.
      keyThread = std::thread([this, password, &keyError] {
        protector_ = ChunkProtector::Create(header_, password, keyError);
      });
    }
    for (const std::string& spec : list) Collect(spec);
    if (keyThread.joinable()) keyThread.join();
    // If PrepareHeader failed, it cleared this flag; headerReady and lastError_ still carry the
    // failure, so no volume is opened.
    continue_ = true;
    RaiseProgress("", 0);

    for (const Item& item : items_)
      if (item.head.kind == kSealedFile) totalSize_ += item.head.size;
    owner_.lastTotalSize_ = totalSize_;
    // Counts collected items of every kind, as does the count in the stream's head. Files skipped
    // later stay in both, while written_ in the end record counts only the entries put.
    owner_.lastFileCount_ = static_cast<std::int32_t>(items_.size());

    bool result = false;
    if (headerReady && SetUpProtection(keyError) && OpenFirstVolume()) {
      std::string head(kStreamMagic, sizeof kStreamMagic);
      PutU32(head, static_cast<std::uint32_t>(owner_.backupTitle_.size()));
      head += owner_.backupTitle_;
      PutU64(head, totalSize_);
      PutU32(head, static_cast<std::uint32_t>(items_.size()));
      Put(head);
      EntryPass();
      if (continue_) {
        std::string end;
        end.push_back(static_cast<char>(kSealedEnd));
        PutU32(end, written_);
        Put(end);
        result = continue_ && FinishArchive();
      }
    }
    // When the build failed before OpenFirstVolume took the supplied stream, it is fetched here so
    // that the owner gets it back through outputStream_ all the same.
    if (streamMode_ && !output_ && owner_.suppliedStream_) output_ = std::move(owner_.suppliedStream_);
    if (output_) {
      if (streamMode_) {
        owner_.outputStream_ = std::move(output_);
      } else {
        // A failed close turns a good result into an error, but does not add one to a build that
        // has already failed or been stopped.
        if (!output_->Close().ok() && result) Fail(kErrCannotWriteArchive, "cannot close " + volumeName_);
        output_.reset();
      }
    }
    if (lastError_ != 0) result = false;
    // Without a complete archive no file counts as backed up, so the list that archive bits are
    // cleared from must be empty.
    if (!result) owner_.archived_.clear();
    if (result && owner_.setArchiveFlag_ && !owner_.deferArchiveFlag_ && !owner_.archived_.empty())
      (void)fs_.ClearArchiveBits(owner_.archived_);
    RaiseProgress("", 100);
    if (lastError_ != 0) {
      owner_.lastErrorDetail_ = errorDetail_;
      owner_.ReportError(lastError_);
    }
    return result;
  }

 private:
  // One entry to write: path is where the file is read, head.name what the archive calls it. They
  // differ when names are stored relative to a folder.
  struct Item {
    SealedEntryHead head;
    std::string path;
  };

  // Keeps the first code and the first detail, since later failures are often consequences of the
  // first one.
  void Fail(int code, const std::string& detail) {
    if (errorDetail_.empty()) errorDetail_ = detail;
    if (lastError_ == 0) lastError_ = code;
    continue_ = false;
  }

  // The handler may ask for a stop but cannot undo one: cont starts as continue_, and only a false
  // value is taken over. An exception from it becomes a build failure.
  void RaiseProgress(const std::string& name, int percent) {
    if (!owner_.OnProgress) return;
    bool cont = continue_;
    try {
      owner_.OnProgress(owner_, name, percent, cont);
    } catch (...) {
      Fail(kErrCannotWriteArchive, "the progress handler failed");
      return;
    }
    if (!cont) continue_ = false;
  }

  // Counts and reports a path once, however often it is met. An exception from the handler is
  // dropped, so leaving a file out does not end the build.
  void Skip(const std::string& path, const std::string& reason) {
    if (!skipped_.insert(path).second) return;
    ++owner_.skippedCount_;
    if (!owner_.OnSkipFile) return;
    try {
      owner_.OnSkipFile(owner_, path, reason);
    } catch (...) {
    }
  }

  // --- Collection ----------------------------------------------------------------------------

  const std::string& currentFolder() {
    if (currentFolder_.empty()) currentFolder_ = fs_.CurrentFolder();
    return currentFolder_;
  }

  // A specification is a path (a file, a link, or a folder with everything below it, links kept
  // as links), or a mask "folder/*.txt", with " /s" for the folders below as well.
  void Collect(const std::string& spec) {
    if (spec.empty()) return;
    // The text is first tried exactly as given, so an existing file whose name holds "*" or ends
    // in " /s" is taken as that file and not read as a mask.
    const std::string exact = platform::MakeAbsolutePath(spec, currentFolder());
    if (auto meta = platform::ReadMetadata(exact); meta.ok()) {
      AddTree(exact, *meta);
      return;
    }
    std::string text = spec;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    bool recursive = false;
    if (text.size() >= 3 && text[text.size() - 3] == ' ' && text[text.size() - 2] == '/' &&
        (text.back() == 's' || text.back() == 'S')) {
      recursive = true;
      text.resize(text.size() - 3);
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    if (text.empty()) return;
    const std::string mask = platform::MakeAbsolutePath(text, currentFolder());
    // Looked up again because blanks and the option are gone now: "docs /s" finds the folder docs
    // here and takes its whole tree.
    if (auto meta = platform::ReadMetadata(mask); meta.ok() && !HasWildcard(mask)) {
      AddTree(mask, *meta);
      return;
    }
    const std::size_t slash = mask.find_last_of('/');
    const std::string folder = slash == 0 ? "/" : mask.substr(0, slash);
    const std::string pattern = mask.substr(slash + 1);
    if (!pattern.empty()) CollectMask(folder, pattern, recursive);
  }

  // Takes the matching names of one folder first and enters the folders below only afterwards,
  // which keeps a folder's own entries together. A folder that cannot be listed is reported and
  // the rest of the collection goes on.
  void CollectMask(const std::string& folder, const std::string& pattern, bool recursive) {
    auto names = platform::ListFolderNames(folder);
    if (!names.ok()) {
      Skip(folder, names.status().message());
      return;
    }
    std::vector<std::string> subfolders;
    for (const std::string& name : *names) {
      const std::string path = JoinPath(folder, name);
      auto meta = platform::ReadMetadata(path);
      if (!meta.ok()) {
        // Listed but not readable (gone meanwhile, or a name the system will not open): named.
        if (platform::MatchesMask(name, pattern) || recursive) Skip(path, meta.status().message());
        continue;
      }
      if (meta->kind == platform::FileMetadata::Kind::kFolder) {
        // Hidden folders and folders behind links are not walked, as the first format's writer.
        // A mask that takes every name takes the folders too, so that empty ones are kept.
        if (recursive && !name.starts_with(".")) {
          if (pattern == "*" || pattern == "*.*") AddOne(path, *meta);
          // Entered whatever AddOne answered: an earlier specification may have stored the folder
          // without having taken everything this mask matches.
          subfolders.push_back(path);
        }
      } else if (platform::MatchesMask(name, pattern)) {
        AddOne(path, *meta);
      }
    }
    for (const std::string& sub : subfolders) CollectMask(sub, pattern, true);
  }

  // Stores a folder ahead of its contents. When AddOne leaves the folder out, nothing below it is
  // visited, so an excluded or already collected folder ends the descent here.
  void AddTree(const std::string& path, const platform::FileMetadata& meta) {
    if (!AddOne(path, meta) || meta.kind != platform::FileMetadata::Kind::kFolder) return;
    auto names = platform::ListFolderNames(path);
    if (!names.ok()) {
      Skip(path, names.status().message());
      return;
    }
    for (const std::string& name : *names) {
      const std::string child = JoinPath(path, name);
      auto childMeta = platform::ReadMetadata(child);
      if (childMeta.ok()) {
        AddTree(child, *childMeta);
      } else {
        Skip(child, childMeta.status().message());
      }
    }
  }

  // False when the path is left out.
  bool AddOne(const std::string& path, const platform::FileMetadata& meta) {
    // The archive being written must not be read into itself. Such paths are left out without a
    // skip report.
    if (IsOwnOutput(path)) return false;
    if (meta.kind == platform::FileMetadata::Kind::kOther) {
      Skip(path, "only files, folders and links are archived");
      return false;
    }
    // Overlapping specifications meet the same path more than once; only the first meeting can
    // store it.
    if (!seen_.insert(path).second) return false;
    std::string name = path;
    if (const std::string& base = owner_.namesRelativeTo_; !base.empty()) {
      // The folder itself is walked but not stored; nothing outside it is taken.
      const std::size_t cut = base.back() == '/' ? base.size() : base.size() + 1;
      // With base "/srv/data" the cut is 10: "/srv/data/docs/a.txt" is stored as "docs/a.txt".
      // "/srv/database/x" shares the prefix but has "b" where the separator must be, and is
      // refused below.
      if (path.compare(0, base.size(), base) != 0) return false;
      // True for the base folder itself, although nothing is stored, because AddTree descends only
      // on true.
      if (path.size() <= cut) return path.size() == base.size() || path.size() + 1 == cut;
      if (path[cut - 1] != '/') return false;
      name = path.substr(cut);
    }
    // Only regular files are filtered by the archive bit; folders and links are stored in every
    // incremental run. A file whose attributes cannot be looked up is left out.
    if (meta.kind == platform::FileMetadata::Kind::kRegular && owner_.backupMode_ == bmIncremental) {
      auto info = fs_.Stat(path, platform::ArchiveBit::kLookUp);
      if (!info.ok() || (info->attributes & platform::kAttrArchive) == 0) return false;
    }
    Item item;
    item.path = path;
    item.head.kind = KindOf(meta.kind);
    item.head.name = name;
    item.head.mode = meta.mode;
    item.head.uid = meta.uid;
    item.head.gid = meta.gid;
    item.head.user = meta.user;
    item.head.group = meta.group;
    item.head.modifiedNs = meta.modifiedNs;
    item.head.accessedNs = meta.accessedNs;
    item.head.attributes = meta.attributes;
    item.head.size = meta.kind == platform::FileMetadata::Kind::kRegular ? meta.size : 0;
    item.head.linkTarget = meta.linkTarget;
    // EntryPass pairs the two lists by position alone, drawing one source entry for each file
    // item, so files must enter both in the same order.
    if (item.head.kind == kSealedFile) files_.Add(path);
    items_.push_back(std::move(item));
    return true;
  }

  bool IsOwnOutput(const std::string& path) {
    if (owner_.excludeFile_ && owner_.excludeFile_(path)) return true;
    if (streamMode_) return false;
    if (archiveAbsolute_.empty())
      archiveAbsolute_ = platform::MakeAbsolutePath(archiveName_, currentFolder());
    if (platform::SameFileName(path, archiveAbsolute_)) return true;
    // Later volumes are recognised by shape: the last three characters of a volume's path are
    // taken as its number. A path of the same length with the same text before them and three
    // digits at the end counts as a volume of this archive, whichever number it has.
    const std::string stem = VolumePath(archiveAbsolute_, 2);
    const std::size_t prefix = stem.size() - 3;
    return path.size() == stem.size() &&
           platform::SameFileName(std::string_view(path).substr(0, prefix),
                                  std::string_view(stem).substr(0, prefix)) &&
           std::all_of(path.begin() + static_cast<std::ptrdiff_t>(prefix), path.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  }

  // --- Chunks and volumes --------------------------------------------------------------------

  // The header's protection, salt and set identity.
  bool PrepareHeader() {
    const bool encrypt = owner_.encrypt_ && !owner_.password_.empty();
    header_.protection = encrypt ? kProtectAesGcm : kProtectChecksum;
    header_.chunkSize = kSealedChunkSize;
    // An iteration setting of 0 is raised to 1 when encrypting; without encryption the header
    // holds 0.
    header_.iterations = encrypt ? std::max<std::uint32_t>(owner_.keyIterations_, 1) : 0;
    if (encrypt && !platform::SecureRandomBytes(header_.salt.data(), header_.salt.size()).ok()) {
      Fail(kErrCannotWriteArchive, "no random salt from the system");
      return false;
    }
    if (!platform::SecureRandomBytes(header_.setId.data(), header_.setId.size()).ok()) {
      Fail(kErrCannotWriteArchive, "no random set identity from the system");
      return false;
    }
    return true;
  }

  // After the key was derived into protector_ (or failed with `error`).
  bool SetUpProtection(const std::string& error) {
    if (!protector_) {
      Fail(kErrCannotWriteArchive, error);
      return false;
    }
    tagSize_ = header_.TagSize();
    // Room for the tag behind a full chunk, since SealChunk has it placed directly after the data
    // and writes both in one call.
    chunk_.resize(header_.chunkSize + tagSize_);
    return true;
  }

  bool OpenFirstVolume() {
    header_.volume = 1;
    if (streamMode_) {
      // A missing supplied stream shows up as the empty output_ tested below.
      output_ = std::move(owner_.suppliedStream_);
      volumeName_ = owner_.volumeBaseName_;
      startOffset_ = owner_.startOffset_;
    } else {
      auto created = fs_.CreateFile(archiveName_);
      if (!created.ok()) {
        Fail(kErrCannotWriteArchive, created.status().message());
        return false;
      }
      output_ = std::move(*created);
      volumeName_ = archiveName_;
      startOffset_ = 0;
    }
    if (!output_) {
      Fail(kErrCannotWriteArchive, "no volume is open");
      return false;
    }
    output_->SyncAsWritten();
    return StartVolume();
  }

  // Writes the current volume's header and finds the room of its first chunk.
  bool StartVolume() {
    // The encoded bytes are kept because each chunk of this volume is sealed with them. Chunk
    // numbering restarts with the volume.
    encodedHeader_ = header_.Encode();
    index_ = 0;
    if (!WriteOut(encodedHeader_.data(), encodedHeader_.size())) return false;
    return ComputeCapacity();
  }

  bool ComputeCapacity() {
    capacity_ = header_.chunkSize;
    if (maxSize_ != 0) {
      // Tag and trailer are set aside first, so whichever chunk turns out to be the volume's last
      // still leaves room for them. If the limit were 4096, with 100 bytes written and 28 for tag
      // and trailer, the chunk could hold 3968.
      const std::int64_t room = maxSize_ - static_cast<std::int64_t>(output_->Position()) -
                                static_cast<std::int64_t>(tagSize_ + kSealedTrailerSize);
      if (room < 1) {
        Fail(kErrCannotWriteArchive, "the volume size leaves no room for the archive in " + volumeName_);
        return false;
      }
      capacity_ = static_cast<std::size_t>(std::min<std::int64_t>(room, header_.chunkSize));
    }
    return true;
  }

  bool WriteOut(const void* data, std::size_t size) {
    if (!output_) return false;
    auto written = output_->Write(data, size);
    if (!written.ok()) {
      Fail(kErrCannotWriteArchive, written.message());
      return false;
    }
    return true;
  }

  void Put(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0 && continue_) {
      // A full chunk is sealed only when another byte is waiting. The last one therefore stays in
      // memory, never empty, until FinishArchive can seal it with the archive-end flag. Sealing
      // may change volume and with it capacity_, so the room is worked out afterwards.
      if (used_ == capacity_ && !SealChunk(false)) return;
      const std::size_t take = std::min(size, capacity_ - used_);
      std::memcpy(chunk_.data() + used_, bytes, take);
      used_ += take;
      bytes += take;
      size -= take;
    }
  }
  void Put(const std::string& bytes) { Put(bytes.data(), bytes.size()); }

  // Seals the chunk held; more data follow unless `last`.
  bool SealChunk(bool last) {
    bool volumeEnd = false;
    if (!last && maxSize_ != 0) {
      // Looks ahead to the position after this chunk: the volume ends when not even one more byte
      // with its tag and the trailer would fit. If the limit were 4096 and tag and trailer took
      // 28, a position of 4067 would leave 1 byte and go on, while 4068 would end the volume.
      const std::int64_t after = static_cast<std::int64_t>(output_->Position() + used_ + tagSize_);
      volumeEnd = maxSize_ - after - static_cast<std::int64_t>(kSealedTrailerSize + tagSize_) < 1;
    }
    // Decided before sealing because the flag goes into Seal; it cannot be altered once the chunk
    // is written.
    const std::uint8_t flag = last ? kChunkArchiveEnd : volumeEnd ? kChunkVolumeEnd : kChunkMore;
    if (!protector_->Seal(encodedHeader_, header_.volume, index_, flag, chunk_.data(), used_,
                          chunk_.data() + used_)) {
      Fail(kErrCannotWriteArchive, "the chunk could not be sealed");
      return false;
    }
    if (!WriteOut(chunk_.data(), used_ + tagSize_)) return false;
    ++index_;
    used_ = 0;
    if (volumeEnd) return SwitchVolume();
    if (!last) return ComputeCapacity();
    return true;
  }

  std::string Trailer() const {
    std::string trailer;
    // Only the first volume can begin after other data in a supplied stream, so the others record
    // 0.
    PutI64(trailer, header_.volume == 1 ? startOffset_ : 0);
    PutU32(trailer, kSealedTrailerTag);
    return trailer;
  }

  bool SwitchVolume() {
    const std::uint32_t number = header_.volume + 1;
    if (number > static_cast<std::uint32_t>(kMaxVolumes)) {
      Fail(kErrCannotWriteArchive, "an archive has at most " + std::to_string(kMaxVolumes) + " volumes");
      return false;
    }
    const std::string trailer = Trailer();
    if (!WriteOut(trailer.data(), trailer.size())) return false;
    bool ok = output_->Sync().ok();
    // Close is called even when Sync failed; either failure fails the volume.
    ok = output_->Close().ok() && ok;
    output_.reset();
    if (!ok) {
      Fail(kErrCannotWriteArchive, "cannot close " + volumeName_);
      return false;
    }
    bool cont = continue_;
    if (owner_.OnNeedDisk) {
      try {
        owner_.OnNeedDisk(owner_, static_cast<std::uint16_t>(number), cont);
      } catch (...) {
        Fail(kErrCannotWriteArchive, "the volume handler failed");
        return false;
      }
    } else {
      cont = owner_.messageBox().Show("Please insert disk " + std::to_string(number) +
                                          " and click OK to continue.",
                                      "Information", platform::MessageBoxIcon::kInformation,
                                      platform::MessageBoxButtons::kOkCancel) ==
             platform::MessageBoxResult::kOk;
    }
    // A refusal stops the build without an error code: Run returns false and reports nothing.
    // output_ is already empty, so there is nothing left to close.
    if (!cont) {
      continue_ = false;
      return false;
    }
    // Derived from the previous volume's name, which is why volumeName_ is updated at each change.
    volumeName_ = VolumePath(volumeName_, static_cast<int>(number));
    auto created = owner_.volumeCreator_ ? owner_.volumeCreator_(static_cast<int>(number), volumeName_)
                                         : fs_.CreateFile(volumeName_);
    if (!created.ok()) {
      Fail(kErrCannotWriteArchive, created.status().message());
      return false;
    }
    output_ = std::move(*created);
    output_->SyncAsWritten();
    // Set before StartVolume, which encodes it into the new header. Salt and set identity stay
    // those of the first volume.
    header_.volume = number;
    return StartVolume();
  }

  bool FinishArchive() {
    if (!SealChunk(true)) return false;
    const std::string trailer = Trailer();
    if (!WriteOut(trailer.data(), trailer.size())) return false;
    if (!output_->Sync().ok()) {
      Fail(kErrCannotWriteArchive, "cannot write " + volumeName_ + " to the disk");
      return false;
    }
    return true;
  }

  // --- Entries -------------------------------------------------------------------------------

  int ThreadCount() const {
    int threads = owner_.threadCount_;
    // The system may report 0 cores when it does not know; that counts as 1.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // The memory budget caps even a requested thread count. With a block size of 32 KiB, for
    // example, a worker would be charged 2720 KiB and at most 6 would run.
    return std::min(threads, static_cast<int>(kCodingMemoryBudget / kWorkerMemory));
  }

  void EntryPass() {
    const int level = DeflateLevel(owner_.compressionLevel_);
    const int threads = ThreadCount();
    SourceRoots roots;
    for (const std::string& root : owner_.sourceRoots_) roots.Add(root);
    std::unique_ptr<BlockSource> source =
        threads == 1 ? NewSequentialSource(fs_, roots, files_, level)
                     : NewPipelinedSource(fs_, roots, files_, level, threads,
                                          kBlocksAheadPerWorker * static_cast<std::size_t>(threads));
    for (Item& item : items_) {
      if (!continue_) break;
      if (item.head.kind != kSealedFile) {
        Put(EncodeEntryHead(item.head));
        ++written_;
        continue;
      }
      // Drawn for each file item, including those then skipped; leaving one out would give the
      // following items the wrong file's data.
      const SourceEntry entry = source->NextEntry();
      if (entry.kind != SourceEntry::kOpened) {
        // Gone, a link put in its place, unreadable: left out, and said so.
        std::string reason = entry.error.empty() ? std::string("it was gone when it was to be read") : entry.error;
        // The path is handed to Skip separately, so it is cut from the message: "cannot open /a/b:
        // denied" becomes "cannot open: denied".
        const std::size_t at = reason.find(" " + item.path);
        if (at != std::string::npos) reason.erase(at, item.path.size() + 1);
        Skip(item.path, reason);
        continue;
      }
      bool changed = false;
      // The size found at opening replaces the collected one, as the file may have changed in
      // between. totalSize_ is not adjusted and serves progress as an estimate.
      item.head.size = entry.size;
      Put(EncodeEntryHead(item.head));
      ++written_;
      std::uint64_t remaining = entry.size, data = 0;
      while (remaining > 0 && continue_) {
        std::unique_ptr<SourceBlock> block = source->NextBlock();
        if (block->changed) changed = true;
        // The file ended early. The entry is kept and closed normally, its tail giving the bytes
        // really stored, which are then fewer than the head's size.
        if (block->kind == SourceBlock::kShrunk) {
          source->Recycle(std::move(block));
          break;
        }
        if (block->kind == SourceBlock::kReadFailed) {
          // The entry's head is already in the stream, so the file can no longer be skipped and
          // the whole build fails.
          Fail(kErrCannotReadFile, "cannot read " + item.path + " to its end");
          source->Recycle(std::move(block));
          break;
        }
        remaining -= block->count;
        processed_ += block->count;
        if (block->kind == SourceBlock::kCodingFailed) {
          Fail(kErrCompression, "cannot compress a block of " + item.path);
        } else {
          std::string word;
          PutI32(word, block->lengthWord);
          Put(word);
          Put(block->Payload(), block->PayloadSize());
          data += block->count;
        }
        source->Recycle(std::move(block));
        RaiseProgress(item.path, ProgressPercent(processed_, totalSize_));
      }
      if (!continue_) break;
      std::string tail;
      // A zero where the next block's length word would stand closes the entry; the count of
      // source bytes follows.
      PutI32(tail, 0);
      PutU64(tail, data);
      Put(tail);
      if (continue_ && changed) {
        // Its entry holds what was read; the file keeps its mark for the next run.
        Skip(item.path, "changed while it was read");
      } else if (continue_ && owner_.setArchiveFlag_) {
        // Size, time and file identity are those reported at opening, so the later clearing of
        // archive bits is given the file that was actually read.
        owner_.archived_.push_back({item.path, entry.size, entry.modifiedNanoseconds, entry.device,
                                    entry.inode, entry.changedNanoseconds});
      }
    }
  }

  TBackupFile& owner_;
  platform::FileSystem& fs_;
  const bool streamMode_;
  const std::string archiveName_;
  std::string archiveAbsolute_;
  std::string currentFolder_;
  std::int64_t maxSize_ = 0;

  bool continue_ = true;
  // Stays 0 when a handler or the user stops the build; Run reports an error only for other
  // values.
  int lastError_ = 0;
  std::string errorDetail_;
  std::vector<Item> items_;
  std::set<std::string> seen_, skipped_;
  PathList files_;
  std::uint64_t totalSize_ = 0, processed_ = 0;
  std::uint32_t written_ = 0;

  SealedHeader header_;
  std::string encodedHeader_;
  std::unique_ptr<ChunkProtector> protector_;
  std::size_t tagSize_ = 0;
  std::vector<std::uint8_t> chunk_;
  // used_ bytes of chunk_ are filled and at most capacity_ may be; near the end of a volume
  // capacity_ is smaller than the header's chunk size.
  std::size_t used_ = 0, capacity_ = 0;
  std::uint64_t index_ = 0;
  std::unique_ptr<platform::WritableFile> output_;
  std::string volumeName_;
  std::int64_t startOffset_ = 0;
};

bool TBackupFile::RunSealedBuild(bool streamMode, const std::string& archiveName,
                                 const std::vector<std::string>& list) {
  // A fresh object for each run, so no chunk state, collected path or error carries over from an
  // earlier build.
  SealedBuild build(*this, streamMode, archiveName);
  return build.Run(list);
}

}  // namespace ombrel
