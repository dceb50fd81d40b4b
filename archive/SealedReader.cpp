/*
 * Reads a sealed archive from its volumes as a run of entries and data blocks. OpenVolume checks a
 * volume's trailer and header, NextChunk authenticates one chunk, Read joins the chunks into one
 * continuous stream, and ParseEntry and ParseBlock take records from it. Open must succeed before
 * NextEntry, and ReadBlock serves the file entry returned last. With read-ahead on, the first
 * NextEntry starts a thread that takes over the parsing and its state, and the caller then works
 * from batches passed under mutex_. The first fault is kept and stops further reading.
 */
#include "archive/SealedReader.h"

#include <algorithm>
#include <cstring>

#include "archive/ArchiveFormat.h"
#include "archive/BlockInflater.h"

namespace ombrel {

namespace {

std::uint32_t U32(const unsigned char* p) { return static_cast<std::uint32_t>(GetI32(p)); }

}  // namespace

// Looks for the magic at offset 0, then at the offset the trailer names, which finds an archive
// that follows a program. Only volume 1 is looked at and nothing is authenticated: true means the
// magic is there, not that the archive will open.
bool IsSealedArchive(ArchiveVolumeSet& volumes) {
  std::string error;
  std::unique_ptr<ArchiveVolume> volume = volumes.OpenVolume(1, error);
  if (!volume) return false;
  char magic[sizeof kSealedMagic];
  if (volume->Size() >= sizeof magic && volume->ReadAt(0, magic, sizeof magic) &&
      HasSealedMagic(std::string_view(magic, sizeof magic)))
    return true;
  unsigned char trailer[kSealedTrailerSize];
  if (volume->Size() < kSealedTrailerSize + kSealedHeaderSize ||
      !volume->ReadAt(volume->Size() - kSealedTrailerSize, trailer, sizeof trailer) ||
      U32(trailer + 8) != kSealedTrailerTag)
    return false;
  const std::int64_t start = GetI64(trailer);
  // The sign is tested before the cast; a nonnegative int64 plus 8 cannot overflow a uint64.
  if (start < 0 || static_cast<std::uint64_t>(start) + sizeof magic > volume->Size()) return false;
  return volume->ReadAt(static_cast<std::uint64_t>(start), magic, sizeof magic) &&
         HasSealedMagic(std::string_view(magic, sizeof magic));
}

// The parsing state: the volume at hand, the chunk held and how much of it is consumed. Once
// read-ahead runs, only its thread may touch it.
struct SealedArchiveReader::Stream {
  std::unique_ptr<ChunkProtector> protector;
  std::unique_ptr<ArchiveVolume> volume;
  // 0 until a volume is tried; Fail then gives no volume name.
  std::uint32_t number = 0;
  std::string name;
  std::string encodedHeader;
  // The chunks with their tags, without the header before and the trailer after them.
  std::uint64_t regionBegin = 0, regionLength = 0;
  std::uint64_t chunkCount = 0, nextChunk = 0;
  std::size_t tagSize = 0, chunkSize = 0;
  std::uint64_t chunkOffset = 0;  // of the chunk held
  std::uint8_t flag = kChunkMore;  // of the chunk held
  bool any = false;                // a chunk is held
  std::vector<std::uint8_t> chunk;
  // chunk[position..length) is plain data not yet read; when both are equal, Read needs another
  // chunk.
  std::size_t position = 0, length = 0;
  BlockInflater inflater;
};

SealedArchiveReader::SealedArchiveReader(ArchiveVolumeSet& volumes, std::string password)
    : volumes_(volumes), password_(std::move(password)), stream_(std::make_unique<Stream>()) {}

// The thread works on this object's members, and destroying a std::thread that is still joinable
// terminates the program, so it is joined first.
SealedArchiveReader::~SealedArchiveReader() { StopReadAhead(); }

namespace {

// A batch is handed over when it holds this many items or bytes: waking a thread costs about as
// much as inflating a block, so items do not travel one by one.
constexpr std::size_t kBatchItems = 64;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Batches made and not yet taken: what the read-ahead holds is bounded by about 4 MiB.
constexpr std::size_t kBatchesAhead = 3;

}  // namespace

// stop_ changes under the mutex so that the thread cannot test it, miss the notification and then
// sleep forever. The thread looks at it only with a batch in hand, so the join may wait until the
// current batch is parsed.
void SealedArchiveReader::StopReadAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  thread_.join();
}

// Turns the stream into items, with inFile_ telling whether a block or an entry head comes next.
// The end or a fault is the last item it makes, after which the thread finishes.
void SealedArchiveReader::ReadAheadLoop() {
  bool done = false;
  while (!done) {
    Batch batch;
    batch.reserve(kBatchItems);
    std::size_t bytes = 0;
    // The byte count is tested before an item is parsed, so a batch can pass kBatchBytes by one
    // item. The end or a fault closes a batch early; otherwise the last items would never reach
    // the caller.
    while (!done && batch.size() < kBatchItems && bytes < kBatchBytes) {
      Item item;
      if (inFile_) {
        if (ParseBlock(item.data)) {
          item.type = Item::kBlock;
          bytes += item.data.size();
        } else {
          // ParseBlock returns false both at the end of a file and on a fault; fault_ tells them
          // apart.
          item.type = fault_ ? Item::kFault : Item::kFileEnd;
        }
      } else if (ParseEntry(item.head)) {
        item.type = Item::kHead;
        bytes += item.head.name.size() + item.head.linkTarget.size();
      } else {
        item.type = fault_ ? Item::kFault : Item::kEnd;
      }
      if (item.type == Item::kFault || item.type == Item::kEnd) done = true;
      batch.push_back(std::move(item));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return stop_ || batches_.size() < kBatchesAhead; });
    if (stop_) return;
    batches_.push_back(std::move(batch));
    lock.unlock();
    ready_.notify_one();
  }
}

// Blocks only when the current batch is used up. A batch holds at least one item, so index 0 is
// valid after a new one is taken. The reference is good until a later call replaces current_.
// Callers must not advance past kEnd or kFault: no batch follows them, and the wait would never
// return.
SealedArchiveReader::Item& SealedArchiveReader::Current() {
  if (cursor_ == current_.size()) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !batches_.empty(); });
    current_ = std::move(batches_.front());
    batches_.pop_front();
    lock.unlock();
    room_.notify_one();
    cursor_ = 0;
  }
  return current_[cursor_];
}

// Returns false in each case, so a caller can fail and return in one statement. A later call
// leaves the stored fault alone, so the report keeps the volume and offset where reading first
// broke.
bool SealedArchiveReader::Fail(int code, const std::string& message) {
  if (fault_) return false;
  ArchiveFault fault;
  fault.code = code;
  fault.volume = static_cast<int>(stream_->number);
  fault.volumeName = stream_->number ? volumes_.VolumeName(static_cast<int>(stream_->number)) : "";
  fault.offset = stream_->chunkOffset;
  fault.message = message;
  // currentName_ outlives the file's blocks, so inFile_ decides whether the name still belongs to
  // the fault.
  if (!currentName_.empty() && inFile_) fault.message += " (in " + currentName_ + ")";
  fault_ = std::move(fault);
  return false;
}

// Makes volume `number` the current one. Volume 1 supplies the reference header and the protector;
// later volumes must repeat its set identity, protection, chunk size, iterations and salt, because
// the key is derived only once. No chunk is loaded here, so NextChunk has to read one before there
// is data.
bool SealedArchiveReader::OpenVolume(std::uint32_t number) {
  Stream& s = *stream_;
  s.number = number;
  s.chunkOffset = 0;
  if (number > static_cast<std::uint32_t>(ArchiveReader::kMaxVolumes))
    return Fail(5, "more than " + std::to_string(ArchiveReader::kMaxVolumes) + " volumes");
  std::string error;
  s.volume = volumes_.OpenVolume(static_cast<int>(number), error);
  if (!s.volume) return Fail(3, "volume " + std::to_string(number) + " is missing: " + error);
  const std::uint64_t size = s.volume->Size();
  unsigned char trailer[kSealedTrailerSize];
  if (size < kSealedHeaderSize + kSealedTrailerSize ||
      !s.volume->ReadAt(size - kSealedTrailerSize, trailer, sizeof trailer) ||
      U32(trailer + 8) != kSealedTrailerTag)
    return Fail(5, "no sealed trailer at the end: the volume is cut short or damaged");
  const std::int64_t start = GetI64(trailer);
  std::uint64_t base = 0;
  if (number == 1) {
    // size is at least 56 + 12 = 68 here, so the subtraction cannot wrap.
    if (start < 0 || static_cast<std::uint64_t>(start) > size - kSealedHeaderSize - kSealedTrailerSize)
      return Fail(5, "the trailer's start offset " + std::to_string(start) + " lies outside the volume");
    base = static_cast<std::uint64_t>(start);
    info_.startOffset = start;
  } else if (start != 0) {
    return Fail(5, "a later volume's trailer holds start offset " + std::to_string(start));
  }
  std::string bytes(kSealedHeaderSize, '\0');
  if (!s.volume->ReadAt(base, bytes.data(), bytes.size())) return Fail(3, "cannot read the header");
  // From here faults point at the header instead of byte 0.
  s.chunkOffset = base;
  std::optional<SealedHeader> header = SealedHeader::Decode(bytes, error);
  if (!header) return Fail(5, error);
  if (number == 1) {
    info_.header = *header;
    s.protector = ChunkProtector::Create(*header, password_, error);
    if (!s.protector) {
      // Separates a missing password from other failures to set up the protection.
      passwordRefused_ = header->protection == kProtectAesGcm && password_.empty();
      return Fail(3, error);
    }
  } else {
    const SealedHeader& first = info_.header;
    if (header->setId != first.setId)
      return Fail(5, "this volume belongs to another archive (set " + SetIdText(header->setId) +
                         ", not " + SetIdText(first.setId) + ")");
    if (header->volume != number)
      return Fail(5, "this is volume " + std::to_string(header->volume) + " of the set, not volume " +
                         std::to_string(number));
    if (header->protection != first.protection || header->chunkSize != first.chunkSize ||
        header->iterations != first.iterations || header->salt != first.salt)
      return Fail(5, "the header differs from volume 1's");
  }
  // Volume 1 has had no check of its number before this one, so a set whose second volume is given
  // as the first fails here.
  if (header->volume != number)
    return Fail(5, "this is volume " + std::to_string(header->volume) + " of the set, not volume " +
                       std::to_string(number));
  s.encodedHeader = bytes;
  s.tagSize = header->TagSize();
  s.chunkSize = header->chunkSize;
  s.regionBegin = base + kSealedHeaderSize;
  s.regionLength = size - kSealedTrailerSize - s.regionBegin;
  const std::uint64_t record = s.chunkSize + s.tagSize;
  // Rounds up, since the last record may be short. With 65536-byte chunks and 16-byte tags a
  // record is 65552 bytes; a region of 65600 gives 2 chunks, the last with 48 bytes, 32 of them
  // data. A last record too short for its tag is refused, which also keeps the size computed in
  // NextChunk from wrapping.
  s.chunkCount = (s.regionLength + record - 1) / record;
  if (s.chunkCount == 0 || s.regionLength - (s.chunkCount - 1) * record < s.tagSize)
    return Fail(5, "the volume ends inside a chunk");
  s.nextChunk = 0;
  s.name = volumes_.VolumeName(static_cast<int>(number));
  if (s.chunk.size() < record) s.chunk.resize(record);
  return true;
}

// Loads the chunk after the one held, going on to the next volume when this one is used up.
// position and length change only after the chunk has authenticated, so Read never hands out bytes
// that failed the check.
bool SealedArchiveReader::NextChunk() {
  Stream& s = *stream_;
  if (s.any && s.nextChunk == s.chunkCount) {
    if (s.flag == kChunkArchiveEnd) return Fail(5, "the archive stream ends inside a record");
    if (!OpenVolume(s.number + 1)) return false;
  }
  const std::uint64_t record = s.chunkSize + s.tagSize;
  const std::uint64_t k = s.nextChunk;
  const bool last = k + 1 == s.chunkCount;
  const std::size_t plain =
      last ? static_cast<std::size_t>(s.regionLength - k * record - s.tagSize) : s.chunkSize;
  s.chunkOffset = s.regionBegin + k * record;
  if (!s.volume->ReadAt(s.chunkOffset, s.chunk.data(), plain + s.tagSize))
    return Fail(3, "cannot read chunk " + std::to_string(k));
  // The tag covers the plain data and the tag is kept apart, so a failed try leaves the
  // ciphertext to try again with the other flag.
  std::uint8_t tag[platform::kSha256Size];
  std::memcpy(tag, s.chunk.data() + plain, s.tagSize);
  std::vector<std::uint8_t> saved;
  bool opened = false;
  std::uint8_t flag = kChunkMore;
  // Only a volume's last chunk may carry an end flag. A volume cut at a chunk border therefore
  // fails even if its trailer is put back: its new last chunk was sealed with kChunkMore and opens
  // under neither end flag.
  if (!last) {
    opened = s.protector->Open(s.encodedHeader, s.number, k, kChunkMore, s.chunk.data(), plain, tag);
  } else {
    // Nothing outside the tag says whether another volume follows, so both end flags are tried and
    // the one that authenticates is the answer. The copy is needed because Open may overwrite the
    // data.
    saved.assign(s.chunk.begin(), s.chunk.begin() + static_cast<std::ptrdiff_t>(plain));
    flag = kChunkArchiveEnd;
    opened = s.protector->Open(s.encodedHeader, s.number, k, flag, s.chunk.data(), plain, tag);
    if (!opened) {
      std::copy(saved.begin(), saved.end(), s.chunk.begin());
      flag = kChunkVolumeEnd;
      opened = s.protector->Open(s.encodedHeader, s.number, k, flag, s.chunk.data(), plain, tag);
    }
  }
  if (!opened) {
    // The key is not tested before this point, so a wrong password shows up here and cannot be
    // told from damage to this chunk. Once chunk 0 has opened, the key is right and later failures
    // are blamed on the data.
    if (s.number == 1 && k == 0 && info_.header.protection == kProtectAesGcm) {
      passwordRefused_ = true;
      return Fail(3, "the password does not open the archive (or its first chunk is damaged)");
    }
    return Fail(5, "chunk " + std::to_string(k) +
                       " does not authenticate: it was damaged, altered, moved or cut short");
  }
  ++chunksRead_;
  s.flag = flag;
  s.any = true;
  s.nextChunk = k + 1;
  s.position = 0;
  s.length = plain;
  return true;
}

// Fills `out` across chunk and volume borders: for a 4-byte field with 1 byte left in the chunk it
// copies 1, loads the next chunk and copies 3. On failure `out` may be partly written.
bool SealedArchiveReader::Read(void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  Stream& s = *stream_;
  while (size > 0) {
    if (fault_) return false;
    if (s.position == s.length && !NextChunk()) return false;
    const std::size_t take = std::min(size, s.length - s.position);
    std::memcpy(bytes, s.chunk.data() + s.position, take);
    s.position += take;
    bytes += take;
    size -= take;
  }
  return true;
}

bool SealedArchiveReader::ReadU8(std::uint8_t& v) { return Read(&v, 1); }
bool SealedArchiveReader::ReadU32(std::uint32_t& v) {
  unsigned char p[4];
  if (!Read(p, 4)) return false;
  v = U32(p);
  return true;
}
bool SealedArchiveReader::ReadU64(std::uint64_t& v) {
  unsigned char p[8];
  if (!Read(p, 8)) return false;
  v = static_cast<std::uint64_t>(GetI64(p));
  return true;
}
// Allocates `size` bytes before reading, so a length taken from the stream must be checked against
// its limit first.
bool SealedArchiveReader::ReadText(std::string& out, std::size_t size) {
  out.assign(size, '\0');
  return size == 0 || Read(out.data(), size);
}

// Reads the stream's head and leaves the position at the first entry's kind byte, where ParseEntry
// expects it.
bool SealedArchiveReader::Open() {
  if (!OpenVolume(1) || !NextChunk()) return false;
  char magic[sizeof kStreamMagic];
  if (!Read(magic, sizeof magic)) return false;
  if (std::memcmp(magic, kStreamMagic, sizeof magic) != 0)
    return Fail(5, "the archive stream does not start with its magic");
  std::uint32_t titleLength = 0;
  if (!ReadU32(titleLength)) return false;
  if (titleLength > kMaxSealedTitle) return Fail(5, "title length " + std::to_string(titleLength) + " out of range");
  return ReadText(info_.title, titleLength) && ReadU64(info_.totalSize) && ReadU32(info_.entryCount);
}

// False means the end of the archive or a fault, and fault_ tells which. Blocks left over from the
// previous file are parsed rather than jumped over, because the next record can be found only by
// walking through them; their byte count is checked on the way.
bool SealedArchiveReader::ParseEntry(SealedEntryHead& head) {
  if (fault_ || ended_) return false;
  std::vector<std::uint8_t> skip;
  while (inFile_) {
    // False without a fault is the end of the file: ParseBlock has cleared inFile_ and the loop
    // stops.
    if (!ParseBlock(skip) && fault_) return false;
  }
  currentName_.clear();
  std::uint8_t kind = 0;
  if (!ReadU8(kind)) return false;
  if (kind == kSealedEnd) {
    std::uint32_t count = 0;
    if (!ReadU32(count)) return false;
    if (count != entriesSeen_)
      return Fail(5, "the end record counts " + std::to_string(count) + " entries, the archive holds " +
                         std::to_string(entriesSeen_));
    const Stream& s = *stream_;
    // The end record must finish exactly at the last plain byte of the chunk sealed as the
    // archive's end.
    if (s.flag != kChunkArchiveEnd || s.position != s.length)
      return Fail(5, "bytes follow the end of the archive stream");
    ended_ = true;
    return false;
  }
  if (kind != kSealedFile && kind != kSealedFolder && kind != kSealedLink)
    return Fail(5, "unknown entry kind " + std::to_string(kind));
  if (++entriesSeen_ > info_.entryCount)
    return Fail(5, "more entries than the archive's head counts");
  head = SealedEntryHead();
  head.kind = static_cast<SealedEntryKind>(kind);
  std::uint32_t nameLength = 0;
  if (!ReadU32(nameLength)) return false;
  if (nameLength == 0 || nameLength > kMaxSealedName)
    return Fail(5, "entry name length " + std::to_string(nameLength) + " out of range");
  if (!ReadText(head.name, nameLength)) return false;
  std::uint8_t userLength = 0, groupLength = 0;
  std::uint64_t modified = 0, accessed = 0;
  if (!ReadU32(head.mode) || !ReadU32(head.uid) || !ReadU32(head.gid) || !ReadU8(userLength) ||
      !ReadText(head.user, userLength) || !ReadU8(groupLength) || !ReadText(head.group, groupLength) ||
      !ReadU64(modified) || !ReadU64(accessed) || !ReadU32(head.attributes) || !ReadU64(head.size))
    return false;
  head.modifiedNs = static_cast<std::int64_t>(modified);
  head.accessedNs = static_cast<std::int64_t>(accessed);
  currentName_ = head.name;
  if (head.kind == kSealedLink) {
    if (head.size == 0 || head.size > kMaxSealedLink)
      return Fail(5, "link target length " + std::to_string(head.size) + " out of range in " + head.name);
    if (!ReadText(head.linkTarget, static_cast<std::size_t>(head.size))) return false;
  } else if (head.kind == kSealedFile) {
    // The stream now stands at the file's first block, and ParseBlock must consume them all before
    // another kind byte can be read. Folders and links have no blocks.
    inFile_ = true;
    fileBytes_ = 0;
  }
  return true;
}

// The sign of the length word selects the form: 300 means 300 compressed bytes to inflate, -300
// means 300 bytes stored as they are, and 0 ends the file and is followed by its byte count. False
// means that end, a fault, or that no file is open.
bool SealedArchiveReader::ParseBlock(std::vector<std::uint8_t>& data) {
  data.clear();
  if (!inFile_ || fault_) return false;
  unsigned char word[4];
  if (!Read(word, 4)) return false;
  const std::int32_t length = GetI32(word);
  if (length == 0) {
    std::uint64_t count = 0;
    if (!ReadU64(count)) return false;
    if (count != fileBytes_)
      return Fail(5, "the entry counts " + std::to_string(count) + " bytes, its blocks hold " +
                         std::to_string(fileBytes_));
    inFile_ = false;
    return false;
  }
  // Checked before the negation below, which would overflow for the smallest int32.
  if (length > ArchiveReader::kMaxBlockData || length < -ArchiveReader::kMaxBlockData)
    return Fail(5, "block length " + std::to_string(length) + " out of range");
  if (length < 0) {
    data.resize(static_cast<std::size_t>(-length));
    if (!Read(data.data(), data.size())) return false;
  } else {
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(length));
    if (!Read(payload.data(), payload.size())) return false;
    const std::string error = stream_->inflater.Inflate(payload.data(), payload.size(), data);
    if (!error.empty()) return Fail(5, "a block does not inflate: " + error);
  }
  // Counts the bytes after inflating, which is what the file's closing count is compared with.
  fileBytes_ += data.size();
  return true;
}

// Without read-ahead this parses in the caller's thread. With it, items are taken from the
// batches, and blocks the caller did not read are dropped until a head, the end or a fault
// appears.
bool SealedArchiveReader::NextEntry(SealedEntryHead& head) {
  if (!ahead_) {
    if (!readAhead_ || fault_ || ended_ || !stream_->protector) return ParseEntry(head);
    // Started here, after Open: everything before was read in the caller's thread.
    ahead_ = true;
    // From here the parsing state belongs to the thread, so the caller may look at fault_ only
    // after it has received a kFault item.
    thread_ = std::thread([this] { ReadAheadLoop(); });
  }
  for (;;) {
    Item& item = Current();
    switch (item.type) {
      case Item::kBlock:
      case Item::kFileEnd:
        Advance();  // what is left of the file at hand
        break;
      case Item::kHead:
        head = std::move(item.head);
        Advance();
        return true;
      case Item::kEnd:
        // The item is not advanced past, so further calls return false again instead of waiting.
        shownEnded_ = true;
        return false;
      case Item::kFault:
        if (!shownFault_) shownFault_ = fault_;  // the thread wrote it before the batch was handed over
        return false;
    }
  }
}

// Gives the next block of the current file. False means the file's end, a fault or no file at
// hand. The swap passes the block's buffer to the caller without copying its bytes.
bool SealedArchiveReader::ReadBlock(std::vector<std::uint8_t>& data) {
  if (!ahead_) return ParseBlock(data);
  data.clear();
  Item& item = Current();
  switch (item.type) {
    case Item::kBlock:
      data.swap(item.data);
      Advance();
      return true;
    case Item::kFileEnd:
      Advance();
      return false;
    case Item::kFault:
      if (!shownFault_) shownFault_ = fault_;
      return false;
    default:
      // The item stays where it is, so a head met here is still there for the next NextEntry.
      return false;  // not in a file
  }
}

}  // namespace ombrel
