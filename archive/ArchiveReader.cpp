#include "archive/ArchiveReader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "archive/BlockInflater.h"
#include "archive/Rc4.h"
#include "platform/PathText.h"

namespace ombrel {

namespace {

// Trailer is start offset (i64) and end tag (u32).
constexpr uint64_t kTrailerSize = 12;
// Data segment magic: "KW3" and a zero byte.
constexpr uint8_t kMagic[4] = {0x4B, 0x57, 0x33, 0x00};
// Volume switch marker text before the three digits; its length word is 12.
constexpr std::string_view kNextDisk = "NEXT:DISK";
constexpr int32_t kMarkerLength = 12;
constexpr std::string_view kFileListName = "FILE:LIST";
constexpr std::size_t kBufferSize = 64 * 1024;

int32_t GetI32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetI32(p)); }

int64_t GetI64(const uint8_t* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
  return static_cast<int64_t>(v);
}

class FileVolume : public ArchiveVolume {
 public:
  FileVolume(std::ifstream in, uint64_t size) : in_(std::move(in)), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* out, std::size_t count) override {
    if (offset > size_ || count > size_ - offset) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
    return in_.good() && static_cast<std::size_t>(in_.gcount()) == count;
  }

 private:
  std::ifstream in_;
  uint64_t size_;
};

class MemoryVolume : public ArchiveVolume {
 public:
  explicit MemoryVolume(const std::string& bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* out, std::size_t count) override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::memcpy(out, bytes_.data() + offset, count);
    return true;
  }

 private:
  const std::string& bytes_;
};

// FNV-1a: the file list's paths are kept as hashes, to hold entry names against them.
uint64_t NameHash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

bool DecodeNumber(std::string_view text, auto& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ArchiveVolumeDigits(int number) {
  std::string text = "00" + std::to_string(number);
  return text.substr(text.size() - 3);
}

std::string ArchiveVolumePath(const std::string& firstVolume, int number) {
  std::size_t slash = firstVolume.find_last_of('/');
  std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = firstVolume.find_last_of('.');
  std::string base =
      dot != std::string::npos && dot >= nameStart ? firstVolume.substr(0, dot) : firstVolume;
  return base + "." + ArchiveVolumeDigits(number);
}

std::string FileVolumeSet::VolumeName(int number) const {
  return number == 1 ? first_ : ArchiveVolumePath(first_, number);
}

std::unique_ptr<ArchiveVolume> FileVolumeSet::OpenVolume(int number, std::string& error) {
  std::string path = VolumeName(number);
  std::error_code ec;
  auto status = std::filesystem::status(platform::PathFromUtf8(path), ec);
  if (ec || !std::filesystem::exists(status)) {
    error = "volume " + std::to_string(number) + " is missing: " + path;
    return nullptr;
  }
  if (!std::filesystem::is_regular_file(status)) {
    error = "volume " + std::to_string(number) + " is not a regular file: " + path;
    return nullptr;
  }
  uint64_t size = std::filesystem::file_size(platform::PathFromUtf8(path), ec);
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (ec || !in) {
    error = "volume " + std::to_string(number) + " cannot be opened: " + path;
    return nullptr;
  }
  return std::make_unique<FileVolume>(std::move(in), size);
}

std::string MemoryVolumeSet::VolumeName(int number) const {
  return "volume " + std::to_string(number);
}

std::unique_ptr<ArchiveVolume> MemoryVolumeSet::OpenVolume(int number, std::string& error) {
  if (number < 1 || static_cast<std::size_t>(number) > volumes_.size()) {
    error = "volume " + std::to_string(number) + " is missing";
    return nullptr;
  }
  return std::make_unique<MemoryVolume>(volumes_[number - 1]);
}

bool IsValidDosTime(int32_t dosTime) {
  if (dosTime == -1) return true;
  uint32_t t = static_cast<uint32_t>(dosTime);
  unsigned date = t >> 16, time = t & 0xFFFF;
  unsigned month = (date >> 5) & 15, day = date & 31;
  unsigned hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
  return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && second < 60;
}

std::string DosTimeText(int32_t dosTime) {
  if (dosTime == -1 || !IsValidDosTime(dosTime)) return "";
  uint32_t t = static_cast<uint32_t>(dosTime);
  unsigned date = t >> 16, time = t & 0xFFFF;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

std::string ArchiveFault::Describe() const {
  std::string text = "volume " + std::to_string(volume);
  if (!volumeName.empty() && volumeName != text) text += " (" + volumeName + ")";
  return text + ", offset " + std::to_string(offset) + ": " + message;
}

namespace {

// One line of the file-list text without its CR LF: path, TAB, signed decimal time, "=", size.
bool ParseFileListLine(std::string_view line, FileListItem& entry) {
  std::size_t tab = line.rfind('\t');
  std::size_t equals = tab == std::string_view::npos ? tab : line.find('=', tab);
  if (tab == 0 || tab == std::string_view::npos || equals == std::string_view::npos ||
      !DecodeNumber(line.substr(tab + 1, equals - tab - 1), entry.timeStamp) ||
      !DecodeNumber(line.substr(equals + 1), entry.size))
    return false;
  entry.path.assign(line.substr(0, tab));
  return true;
}

std::string BadLine(uint64_t number) {
  return "file-list line " + std::to_string(number) + " is not path TAB time=size";
}

std::string UnendedLine(uint64_t number) {
  return "file-list line " + std::to_string(number) + " does not end with CR LF";
}

}  // namespace

bool ParseFileList(std::string_view text, std::vector<FileListItem>& lines, std::string& error) {
  lines.clear();
  std::size_t pos = 0;
  uint64_t number = 0;
  while (pos < text.size()) {
    ++number;
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) {
      error = UnendedLine(number);
      return false;
    }
    FileListItem entry;
    if (!ParseFileListLine(text.substr(pos, end - pos), entry)) {
      error = BadLine(number);
      return false;
    }
    pos = end + 2;
    lines.push_back(std::move(entry));
  }
  return true;
}

std::vector<std::string> SplitTitleFields(std::string_view title) {
  std::vector<std::string> fields;
  if (title.empty() || title.front() != '|') return fields;
  std::size_t pos = 1;
  while (pos < title.size()) {
    std::size_t bar = title.find('|', pos);
    if (bar == std::string_view::npos) {
      fields.emplace_back(title.substr(pos));
      break;
    }
    fields.emplace_back(title.substr(pos, bar - pos));
    pos = bar + 1;
  }
  return fields;
}

// The walk's position and the decoding state of the current entry.
struct ArchiveReader::Impl {
  enum class State { kBeforeEntry, kInSegment, kEntryDone, kEnded, kFailed };

  std::unique_ptr<ArchiveVolume> volume;
  uint64_t dataStart = 0;  // where this volume's records begin
  uint64_t dataEnd = 0;    // where its trailer begins
  uint64_t cursor = 0;
  uint64_t recordOffset = 0;  // start of the record being read, for fault messages

  std::vector<uint8_t> buffer;
  uint64_t bufferStart = 0;

  State state = State::kBeforeEntry;
  int32_t pendingValue = 0;  // the i32 read after a segment terminator
  bool entryIsList = false;
  int fileEntries = 0;
  int entries = 0;
  bool encrypted = false;
  // The file list's cipher (the list has a key of its own) and the file entries': every file
  // entry starts the password's keystream afresh, so it is made once (Rc4EntryCipher).
  Rc4 listCipher;
  Rc4EntryCipher fileCipher;

  void Decrypt(uint8_t* data, std::size_t count) {
    if (!encrypted) return;
    if (entryIsList) {
      listCipher.Crypt(data, count);
    } else {
      fileCipher.Crypt(data, count);
    }
  }
  bool lastBlockShort = false;
  bool lastBlockStored = false;  // the last block ReadBlock gave was stored, not compressed

  // The file list, held to check the entries of later volumes against it: a volume left from
  // another archive of the same name (a set that a crash mixed while it was being replaced)
  // shows there, since the list lies in volume 1.
  struct ListedFile {
    uint64_t nameHash = 0;
    int32_t timeStamp = -1;
    uint64_t size = 0;
  };
  std::vector<ListedFile> listed;                     // in the list's order
  std::vector<std::pair<uint64_t, uint64_t>> byHash;  // name hash, line; sorted
  bool listComplete = false;   // every line of the list was read
  // ReadFileList stopped on the list's own text (it did not decode, or broke its bounds); the
  // walk stands at a record, so the rest of the entry can still be skipped.
  bool listUnreadable = false;
  bool entryTouched = false;   // blocks of the current entry were read
  uint64_t nextLine = 0;       // entries come in the list's order
  // The file entry being read: what the list gives for it, and what was read of it.
  std::optional<ListedFile> expected;
  std::string entryName;
  int32_t entryTime = -1;
  int entryVolume = 0;
  uint64_t entryOffset = 0;
  uint64_t entryBytes = 0;
  bool entryCounted = false;  // every block so far passed ReadBlock or MeasureData

  BlockInflater inflater;

  std::vector<uint8_t> payload;

  std::string Inflate(const uint8_t* in, std::size_t size, std::vector<uint8_t>& out) {
    return inflater.Inflate(in, size, out);
  }

  // Read-ahead (Options::threads other than 1): the blocks of the current entry read and
  // decrypted in order, inflated by the pool. The raw walk then skips the short-block rule;
  // delivery applies it, with the record's own volume and offset.
  struct Ahead {
    int32_t length = 0;
    std::vector<uint8_t> payload;  // decrypted
    std::vector<uint8_t> data;     // inflated, or the stored bytes
    std::string error;             // of inflating
    int volume = 0;
    uint64_t offset = 0;
    std::optional<ArchiveFault> fault;  // the walk met this fault here
    bool end = false;                   // the entry has no more blocks
    bool submitted = false;             // handed to the pool (the consumer's own thread only)
    bool taken = false;                 // guarded by the pool's mutex
    bool done = false;                  // guarded by the pool's mutex
  };
  class Pool;
  std::unique_ptr<Pool> pool;
  std::deque<std::unique_ptr<Ahead>> ahead;
  std::size_t aheadDepth = 0;
  // Delivered blocks, kept with their buffers for the next ones: no allocation per block.
  std::vector<std::unique_ptr<Ahead>> spareAhead;
  std::unique_ptr<Ahead> NewAhead() {
    if (spareAhead.empty()) return std::make_unique<Ahead>();
    std::unique_ptr<Ahead> item = std::move(spareAhead.back());
    spareAhead.pop_back();
    std::vector<uint8_t> payloadBuffer = std::move(item->payload), dataBuffer = std::move(item->data);
    *item = Ahead();
    item->payload = std::move(payloadBuffer);
    item->data = std::move(dataBuffer);
    return item;
  }
  bool deliveredShort = false;  // the last block delivered of the entry was short

  ~Impl();
  // Waits for every pending block (the pool must not keep a pointer to one) and drops them all.
  void DropAhead();
};

// Threads that inflate read-ahead blocks; the consumer inflates a block itself when no thread
// has taken it yet, so it never waits for a block nobody works on.
class ArchiveReader::Impl::Pool {
 public:
  explicit Pool(int workers) {
    for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workCv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Hands `items` over in one go: a thread woken for a run of blocks earns its wake-up.
  void Submit(const std::vector<Ahead*>& items) {
    for (Ahead* item : items) item->submitted = true;
    {
      std::lock_guard lock(mutex_);
      queue_.insert(queue_.end(), items.begin(), items.end());
    }
    workCv_.notify_one();
  }

  // Returns once `item` is inflated, inflating it with `own` when no thread took it.
  void Finish(Ahead* item, BlockInflater& own) {
    if (!item->submitted) {
      Inflate(*item, own);
      return;
    }
    std::unique_lock lock(mutex_);
    if (!item->taken) {
      item->taken = true;
      queue_.erase(std::find(queue_.begin(), queue_.end(), item));
      lock.unlock();
      Inflate(*item, own);
      lock.lock();
      item->done = true;
      return;
    }
    doneCv_.wait(lock, [item] { return item->done; });
  }

  // Returns once no thread works on `item`, taking it out of the queue when none had begun.
  void Cancel(Ahead* item) {
    if (!item->submitted) return;
    std::unique_lock lock(mutex_);
    if (!item->taken) {
      item->taken = true;
      queue_.erase(std::find(queue_.begin(), queue_.end(), item));
      return;
    }
    doneCv_.wait(lock, [item] { return item->done; });
  }

 private:
  static void Inflate(Ahead& item, BlockInflater& inflater) {
    item.error = inflater.Inflate(item.payload.data(), item.payload.size(), item.data);
  }

  void Work() {
    BlockInflater inflater;
    std::unique_lock lock(mutex_);
    while (true) {
      workCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      // The newest block first: the consumer works from the oldest, so the two rarely meet on
      // the same block, and the consumer seldom waits for one.
      Ahead* item = queue_.back();
      queue_.pop_back();
      item->taken = true;
      lock.unlock();
      Inflate(*item, inflater);
      lock.lock();
      item->done = true;
      doneCv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<Ahead*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

ArchiveReader::Impl::~Impl() { DropAhead(); }

void ArchiveReader::Impl::DropAhead() {
  for (auto& item : ahead) {
    if (item->length > 0 && pool) pool->Cancel(item.get());
  }
  ahead.clear();
}

namespace {

// Blocks read ahead per inflating thread: enough to keep every thread busy between the
// consumer's turns.
constexpr std::size_t kAheadPerThread = 8;
// The fewest blocks handed to the pool at a time.
constexpr std::size_t kRunBlocks = 4;

}  // namespace

ArchiveReader::ArchiveReader(ArchiveVolumeSet& volumes, Options options)
    : impl_(std::make_unique<Impl>()), volumes_(volumes), options_(std::move(options)) {
  int threads = options_.threads;
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (threads > 1) {
    impl_->pool = std::make_unique<Impl::Pool>(threads - 1);
    impl_->aheadDepth = kAheadPerThread * static_cast<std::size_t>(threads);
  }
}

ArchiveReader::~ArchiveReader() = default;

namespace {

// Whether a volume 1 begins as a plain archive does: a header, then an entry head whose data
// segment starts with its magic. Tells a truncated archive from a file that is no archive.
bool StartsLikeAnArchive(ArchiveVolume& volume) {
  uint8_t word[4];
  if (!volume.ReadAt(0, word, 4)) return false;
  const int32_t titleLength = GetI32(word);
  if (titleLength < 0 || titleLength > ArchiveReader::kMaxTitleLength) return false;
  const uint64_t nameAt = 4 + static_cast<uint64_t>(titleLength) + 8;
  if (!volume.ReadAt(nameAt, word, 4)) return false;
  const int32_t nameLength = GetI32(word);
  if (nameLength < 1 || nameLength > ArchiveReader::kMaxNameLength) return false;
  uint8_t magic[4];
  return volume.ReadAt(nameAt + 4 + static_cast<uint64_t>(nameLength) + 4, magic, 4) &&
         std::memcmp(magic, kMagic, 4) == 0;
}

// Helpers that run on the reader's state; each records a fault and returns false on failure.
class Walker {
 public:
  Walker(ArchiveReader::Impl& impl, std::optional<ArchiveFault>& fault, ArchiveVolumeSet& volumes,
         int& volumeNumber, const ArchiveHeaderInfo& header)
      : s_(impl), fault_(fault), volumes_(volumes), volumeNumber_(volumeNumber), header_(header) {}

  bool Fail(int code, std::string message, std::optional<uint64_t> offset = std::nullopt) {
    ArchiveFault f;
    f.code = code;
    f.volume = volumeNumber_;
    f.volumeName = volumes_.VolumeName(volumeNumber_);
    f.offset = offset ? *offset : s_.recordOffset;
    f.message = std::move(message);
    fault_ = std::move(f);
    s_.state = ArchiveReader::Impl::State::kFailed;
    return false;
  }

  bool Need(uint64_t count, const std::string& what) {
    if (s_.dataEnd - s_.cursor < count)
      return Fail(5, what + " runs into the volume's trailer (the archive is cut short or damaged)");
    return true;
  }

  // Reads `count` bytes at the cursor; the caller has made sure they lie before the trailer.
  bool Read(void* out, std::size_t count) {
    uint8_t* dst = static_cast<uint8_t*>(out);
    while (count > 0) {
      uint64_t bufferEnd = s_.bufferStart + s_.buffer.size();
      if (s_.cursor >= s_.bufferStart && s_.cursor < bufferEnd) {
        std::size_t n = std::min<uint64_t>(count, bufferEnd - s_.cursor);
        std::memcpy(dst, s_.buffer.data() + (s_.cursor - s_.bufferStart), n);
        dst += n;
        count -= n;
        s_.cursor += n;
        continue;
      }
      if (count >= kBufferSize) {
        if (!s_.volume->ReadAt(s_.cursor, dst, count)) return Fail(3, "read failed", s_.cursor);
        s_.cursor += count;
        return true;
      }
      std::size_t fill = std::min<uint64_t>(kBufferSize, s_.volume->Size() - s_.cursor);
      s_.buffer.resize(fill);
      s_.bufferStart = s_.cursor;
      if (fill == 0 || !s_.volume->ReadAt(s_.cursor, s_.buffer.data(), fill)) {
        s_.buffer.clear();
        return Fail(3, "read failed", s_.cursor);
      }
    }
    return true;
  }

  bool ReadI32(int32_t& value, const std::string& what) {
    uint8_t raw[4];
    if (!Need(4, what) || !Read(raw, 4)) return false;
    value = GetI32(raw);
    return true;
  }

  void Skip(uint64_t count) { s_.cursor += count; }

  // Opens volume `number` and checks its trailer. Volume 1 gives the start offset and tag.
  bool OpenVolume(int number, int64_t* startOffset, uint32_t* endTag) {
    std::string error;
    auto volume = volumes_.OpenVolume(number, error);
    int previous = volumeNumber_;
    volumeNumber_ = number;
    if (!volume) {
      if (number > 1) volumeNumber_ = previous;
      return Fail(3, error);
    }
    s_.volume = std::move(volume);
    s_.buffer.clear();
    s_.bufferStart = 0;
    uint64_t size = s_.volume->Size();
    // A later volume holds at least a segment's magic and terminator before its trailer.
    if (size < kTrailerSize + 8)
      return Fail(5, number == 1 && !StartsLikeAnArchive(*s_.volume)
                         ? "not an archive of this product (too short)"
                         : "volume is too short for an archive (the archive is truncated)",
                  0);
    uint8_t trailer[kTrailerSize];
    if (!s_.volume->ReadAt(size - kTrailerSize, trailer, kTrailerSize))
      return Fail(3, "read failed", size - kTrailerSize);
    int64_t start = GetI64(trailer);
    uint32_t tag = GetU32(trailer + 8);
    s_.dataEnd = size - kTrailerSize;
    if (number == 1) {
      *startOffset = start;
      *endTag = tag;
      // The header (12 bytes at least) and the end marker must fit before the trailer.
      if (start < 0 || s_.dataEnd < 16 || static_cast<uint64_t>(start) > s_.dataEnd - 16)
        return Fail(5,
                    StartsLikeAnArchive(*s_.volume)
                        ? "the archive is truncated: its end is missing (the build did not finish, or "
                          "the file was cut short)"
                        : "not an archive of this product (no trailer of the format at its end)",
                    size - kTrailerSize);
      s_.dataStart = static_cast<uint64_t>(start);
    } else {
      if (start != 0)
        return Fail(5, "the trailer of a later volume holds start offset " + std::to_string(start) +
                           " instead of 0",
                    size - kTrailerSize);
      if (tag != header_.endTag)
        return Fail(5, "the trailer's end tag differs from volume 1's", size - kTrailerSize + 8);
      s_.dataStart = 0;
    }
    s_.cursor = s_.dataStart;
    s_.recordOffset = s_.cursor;
    return true;
  }

  bool ReadMagic() {
    s_.recordOffset = s_.cursor;
    uint8_t magic[4];
    if (!Need(4, "data segment magic") || !Read(magic, 4)) return false;
    if (std::memcmp(magic, kMagic, 4) != 0) return Fail(5, "data segment does not start with KW3");
    return true;
  }

  // The trailer that follows an end marker or a volume switch must come right after it.
  bool AtTrailer(const char* after) {
    if (s_.cursor != s_.dataEnd)
      return Fail(5, std::string("bytes between the ") + after + " and the volume's trailer",
                  s_.cursor);
    return true;
  }

  // Reads the i32 after a segment terminator (or after the header) and acts on it: a volume
  // switch continues the segment in the next volume (returns true, state kInSegment); the end
  // marker ends the archive (kEnded); anything else is kept as the next entry's name length.
  bool AfterSegment(bool inEntry) {
    s_.recordOffset = s_.cursor;
    int32_t value;
    if (!ReadI32(value, "record after a data segment")) return false;
    if (value == kMarkerLength && s_.dataEnd - s_.cursor >= 12) {
      char marker[12];
      uint64_t markerOffset = s_.cursor;
      if (!Read(marker, 12)) return false;
      if (std::string_view(marker, kNextDisk.size()) == kNextDisk) {
        if (!inEntry) return Fail(5, "volume switch outside an entry");
        int next = volumeNumber_ + 1;
        if (next > ArchiveReader::kMaxVolumes) return Fail(5, "more than 999 volumes");
        if (std::string_view(marker + kNextDisk.size(), 3) != ArchiveVolumeDigits(next))
          return Fail(5, "volume switch names volume " + std::string(marker + 9, 3) +
                             " where " + ArchiveVolumeDigits(next) + " follows");
        if (!AtTrailer("volume switch")) return false;
        int64_t start = 0;
        uint32_t tag = 0;
        if (!OpenVolume(next, &start, &tag)) return false;
        if (!ReadMagic()) return false;
        s_.state = ArchiveReader::Impl::State::kInSegment;
        return true;
      }
      s_.cursor = markerOffset;  // an entry name of 12 bytes
    }
    if (value == 0) {
      if (!AtTrailer("end marker")) return false;
      s_.state = ArchiveReader::Impl::State::kEnded;
      return true;
    }
    s_.pendingValue = value;
    s_.state = ArchiveReader::Impl::State::kEntryDone;
    return true;
  }

  // Reads the next block record's length word and payload (not decrypted) into s_.payload.
  // At the terminator handles what follows and returns false with no fault set.
  bool NextRawBlock(int32_t& length, bool wantPayload) {
    s_.recordOffset = s_.cursor;
    if (!ReadI32(length, "block length word")) return false;
    if (length == 0) {
      if (!AfterSegment(true)) return false;
      if (s_.state == ArchiveReader::Impl::State::kInSegment) return NextRawBlock(length, wantPayload);
      return false;
    }
    int64_t size = length < 0 ? -static_cast<int64_t>(length) : length;
    if (size > ArchiveReader::kMaxBlockData)
      return Fail(5, std::string(length < 0 ? "stored" : "compressed") + " block of " +
                         std::to_string(size) + " bytes exceeds 16384");
    if (s_.lastBlockShort)
      return Fail(5, "a block follows a block of less than 16384 bytes in the same entry");
    if (!Need(static_cast<uint64_t>(size), "block payload")) return false;
    if (wantPayload) {
      s_.payload.resize(static_cast<std::size_t>(size));
      if (!Read(s_.payload.data(), s_.payload.size())) return false;
    } else {
      Skip(static_cast<uint64_t>(size));
    }
    return true;
  }

 private:
  ArchiveReader::Impl& s_;
  std::optional<ArchiveFault>& fault_;
  ArchiveVolumeSet& volumes_;
  int& volumeNumber_;
  const ArchiveHeaderInfo& header_;
};

}  // namespace

bool ArchiveReader::Open() {
  Walker w(*impl_, fault_, volumes_, volumeNumber_, header_);
  if (!w.OpenVolume(1, &header_.startOffset, &header_.endTag)) return false;
  int32_t titleLength;
  if (!w.ReadI32(titleLength, "title length")) return false;
  if (titleLength < 0 || titleLength > kMaxTitleLength)
    return w.Fail(5, "title length " + std::to_string(titleLength) + " is out of range");
  if (!w.Need(static_cast<uint64_t>(titleLength) + 8, "archive header")) return false;
  header_.title.resize(static_cast<std::size_t>(titleLength));
  if (!w.Read(header_.title.data(), header_.title.size())) return false;
  if (!w.ReadI32(header_.totalSize, "total size") || !w.ReadI32(header_.fileCount, "file count"))
    return false;
  if (header_.fileCount < 0)
    return w.Fail(5, "file count " + std::to_string(header_.fileCount) + " is negative",
                  impl_->cursor - 4);
  impl_->state = Impl::State::kBeforeEntry;
  return true;
}

bool ArchiveReader::NextEntry(ArchiveEntryHead& head) {
  Impl& s = *impl_;
  Walker w(s, fault_, volumes_, volumeNumber_, header_);
  if (!SettleReadAhead()) return false;
  if (s.state == Impl::State::kInSegment && s.entryIsList && !s.entryTouched) {
    // Skipped by the caller: read here all the same, for the checks of the entries to come. A
    // list that cannot be read (another site's list password) only leaves them out.
    if (!ReadFileList([](const FileListItem&, std::string_view) { return true; }) && s.listUnreadable) {
      fault_.reset();
      s.state = Impl::State::kInSegment;
    }
    if (fault_) return false;
  }
  s.expected.reset();
  if (s.state == Impl::State::kInSegment) {
    int32_t length;
    while (w.NextRawBlock(length, false)) {
    }
    if (fault_) return false;
  }
  int32_t nameLength = 0;
  if (s.state == Impl::State::kBeforeEntry) {
    if (!w.AfterSegment(false)) return false;
  }
  if (s.state == Impl::State::kEnded) {
    ended_ = true;
    return false;
  }
  if (s.state != Impl::State::kEntryDone) return false;
  nameLength = s.pendingValue;
  s.recordOffset = s.cursor - 4;
  if (nameLength < 1 || nameLength > kMaxNameLength)
    return w.Fail(5, "entry name length " + std::to_string(nameLength) + " is out of range");
  // Name, time stamp, magic and terminator at least.
  if (!w.Need(static_cast<uint64_t>(nameLength) + 12, "entry head")) return false;
  head = ArchiveEntryHead();
  head.volume = volumeNumber_;
  head.offset = s.recordOffset;
  head.name.resize(static_cast<std::size_t>(nameLength));
  if (!w.Read(head.name.data(), head.name.size())) return false;
  if (!w.ReadI32(head.timeStamp, "time stamp")) return false;
  head.isFileList = head.name == kFileListName;
  if (head.isFileList && s.entries != 0)
    return w.Fail(5, "the file-list entry is not the first entry");
  if (!head.isFileList && ++s.fileEntries > header_.fileCount)
    return w.Fail(5, "more file entries than the header's file count " +
                         std::to_string(header_.fileCount));
  ++s.entries;
  if (!head.isFileList && !CheckEntryHead(head)) return false;
  if (!w.ReadMagic()) return false;
  s.state = Impl::State::kInSegment;
  s.entryIsList = head.isFileList;
  s.entryTouched = false;
  s.lastBlockShort = false;
  s.deliveredShort = false;
  const std::string& key = head.isFileList ? options_.listPassword : options_.password;
  s.encrypted = !key.empty();
  if (s.encrypted && head.isFileList) {
    s.listCipher.Setup(key);
  } else if (s.encrypted && s.fileCipher.keyed()) {
    s.fileCipher.StartEntry();
  } else if (s.encrypted) {
    s.fileCipher.SetKey(key);
  }
  return true;
}

namespace {

std::string InflateFault(std::string error, bool encrypted) {
  if (error == "compressed block does not inflate")
    error += encrypted ? " (wrong password, or damaged data)"
                       : " (damaged data, or an encrypted entry: give its password)";
  return error;
}

}  // namespace

bool ArchiveReader::ReadBlock(std::vector<uint8_t>& data) {
  Impl& s = *impl_;
  data.clear();
  if (s.pool) return ReadBlockAhead(data);
  if (s.state != Impl::State::kInSegment) return false;
  s.entryTouched = true;
  Walker w(s, fault_, volumes_, volumeNumber_, header_);
  int32_t length;
  if (!w.NextRawBlock(length, true)) {
    if (!fault_) CheckEntryLength();
    return false;
  }
  s.Decrypt(s.payload.data(), s.payload.size());
  s.lastBlockStored = length < 0;
  if (length < 0) {
    data = s.payload;
  } else {
    std::string error = s.Inflate(s.payload.data(), s.payload.size(), data);
    if (!error.empty()) {
      data.clear();
      return w.Fail(3, InflateFault(std::move(error), s.encrypted));
    }
  }
  s.lastBlockShort = data.size() < static_cast<std::size_t>(kMaxBlockData);
  s.entryBytes += data.size();
  return true;
}

bool ArchiveReader::ReadBlockAhead(std::vector<uint8_t>& data) {
  Impl& s = *impl_;
  if (s.state == Impl::State::kInSegment) s.entryTouched = true;
  Walker w(s, fault_, volumes_, volumeNumber_, header_);
  // Top the read-ahead up: raw blocks in order, decrypted here (the keystream runs through the
  // entry), compressed ones handed to the pool.
  while (s.ahead.size() < s.aheadDepth && s.state == Impl::State::kInSegment) {
    std::unique_ptr<Impl::Ahead> item = s.NewAhead();
    int32_t length;
    s.lastBlockShort = false;  // delivery applies the rule
    const bool got = w.NextRawBlock(length, true);
    item->volume = volumeNumber_;
    item->offset = s.recordOffset;
    if (!got) {
      if (fault_) {
        item->fault = std::move(fault_);
        fault_.reset();
      } else {
        item->end = true;
      }
      s.ahead.push_back(std::move(item));
      break;
    }
    s.Decrypt(s.payload.data(), s.payload.size());
    item->length = length;
    if (length < 0) {
      item->data.swap(s.payload);
    } else {
      item->payload.swap(s.payload);
    }
    s.ahead.push_back(std::move(item));
  }
  // The block delivered now is inflated here, and the blocks behind it go to the pool in runs:
  // waking a thread costs about as much as inflating a block (more on a virtual machine), so a
  // small file's one or two blocks are never handed over, and a large one's go several at a time.
  std::vector<Impl::Ahead*> run;
  for (std::size_t k = 1; k < s.ahead.size(); ++k) {
    Impl::Ahead& behind = *s.ahead[k];
    if (behind.length > 0 && !behind.submitted) run.push_back(&behind);
  }
  if (run.size() >= kRunBlocks) s.pool->Submit(run);
  if (s.ahead.empty()) return false;
  std::unique_ptr<Impl::Ahead> item = std::move(s.ahead.front());
  s.ahead.pop_front();
  auto failAt = [&](int code, std::string message) {
    if (item->length > 0) s.pool->Cancel(item.get());
    ArchiveFault f;
    f.code = code;
    f.volume = item->volume;
    f.volumeName = volumes_.VolumeName(item->volume);
    f.offset = item->offset;
    f.message = std::move(message);
    fault_ = std::move(f);
    s.state = Impl::State::kFailed;
    s.DropAhead();
    return false;
  };
  if (item->end) {
    CheckEntryLength();
    return false;
  }
  if (item->fault) {
    fault_ = std::move(item->fault);
    return false;
  }
  if (s.deliveredShort)
    return failAt(5, "a block follows a block of less than 16384 bytes in the same entry");
  if (item->length > 0) {
    s.pool->Finish(item.get(), s.inflater);
    if (!item->error.empty()) return failAt(3, InflateFault(std::move(item->error), s.encrypted));
  }
  data.swap(item->data);
  s.lastBlockStored = item->length < 0;
  s.deliveredShort = data.size() < static_cast<std::size_t>(kMaxBlockData);
  s.entryBytes += data.size();
  s.spareAhead.push_back(std::move(item));
  return true;
}

bool ArchiveReader::SettleReadAhead() {
  Impl& s = *impl_;
  if (!s.pool) return true;
  // Blocks read ahead and not taken: the faults the walk met among them come out now, in the
  // order one thread meets them.
  bool blockDropped = false;
  for (auto& item : s.ahead) {
    if (item->end) break;
    if (item->fault) {
      fault_ = std::move(item->fault);
      s.DropAhead();
      return false;
    }
    if (s.deliveredShort) {
      ArchiveFault f;
      f.code = 5;
      f.volume = item->volume;
      f.volumeName = volumes_.VolumeName(item->volume);
      f.offset = item->offset;
      f.message = "a block follows a block of less than 16384 bytes in the same entry";
      fault_ = std::move(f);
      s.state = Impl::State::kFailed;
      s.DropAhead();
      return false;
    }
    blockDropped = true;
  }
  s.DropAhead();
  // The raw walk goes on from here with the rule of the block delivered last.
  s.lastBlockShort = blockDropped ? false : s.deliveredShort;
  return true;
}

namespace {

// Records that a volume holds another archive's data; false, as a fault does.
bool ForeignVolume(ArchiveReader::Impl& s, std::optional<ArchiveFault>& fault, ArchiveVolumeSet& volumes,
                   int volume, uint64_t offset, const std::string& detail) {
  ArchiveFault f;
  f.code = 5;
  f.volume = volume;
  f.volumeName = volumes.VolumeName(volume);
  f.offset = offset;
  f.message = "volume " + std::to_string(volume) + " belongs to another archive (" + detail + ")";
  fault = std::move(f);
  s.state = ArchiveReader::Impl::State::kFailed;
  s.DropAhead();
  return false;
}

}  // namespace

// The writer puts the file list in volume 1 and the entries in the list's order (leaving out a
// file that vanished between the two); an entry takes the time stamp it had when it was opened
// and, when that is the list's, the list's size. So from volume 2 on, an entry that the list
// does not have, that comes out of its order, that is older than the list says, or whose data
// do not add up to the listed size shows a volume of another archive. Volume 1 is never
// suspect: it holds the list.
bool ArchiveReader::CheckEntryHead(const ArchiveEntryHead& head) {
  Impl& s = *impl_;
  s.entryName = head.name;
  s.entryTime = head.timeStamp;
  s.entryVolume = head.volume;
  s.entryOffset = head.offset;
  s.entryBytes = 0;
  s.entryCounted = true;
  if (!s.listComplete) return true;
  const uint64_t hash = NameHash(head.name);
  std::optional<uint64_t> line;
  if (s.nextLine < s.listed.size() && s.listed[s.nextLine].nameHash == hash) {
    line = s.nextLine;
  } else {
    auto it = std::lower_bound(s.byHash.begin(), s.byHash.end(), std::make_pair(hash, s.nextLine));
    if (it != s.byHash.end() && it->first == hash) line = it->second;
  }
  if (!line) {
    if (head.volume == 1) return true;
    auto any = std::lower_bound(s.byHash.begin(), s.byHash.end(), std::make_pair(hash, uint64_t{0}));
    const bool listedEarlier = any != s.byHash.end() && any->first == hash;
    return ForeignVolume(s, fault_, volumes_, head.volume, head.offset,
                         "its entry " + head.name +
                             (listedEarlier ? " comes out of the order of the file list in volume 1"
                                            : " is not in the file list of volume 1"));
  }
  s.nextLine = *line + 1;
  s.expected = s.listed[*line];
  if (head.volume > 1 && head.timeStamp != -1 && s.expected->timeStamp != -1 &&
      static_cast<uint32_t>(head.timeStamp) < static_cast<uint32_t>(s.expected->timeStamp))
    return ForeignVolume(s, fault_, volumes_, head.volume, head.offset,
                         "its entry " + head.name + " is older than the file list of volume 1 says");
  return true;
}

bool ArchiveReader::CheckEntryLength() {
  Impl& s = *impl_;
  std::optional<Impl::ListedFile> expected = std::move(s.expected);
  s.expected.reset();
  if (!expected || !s.entryCounted || volumeNumber_ == 1) return true;
  if (s.entryTime != expected->timeStamp || s.entryBytes == expected->size) return true;
  // The entry's data ran on into a volume that does not continue them.
  const bool spans = s.entryVolume < volumeNumber_;
  return ForeignVolume(s, fault_, volumes_, spans ? s.entryVolume + 1 : volumeNumber_,
                       spans ? 0 : s.entryOffset,
                       "the entry " + s.entryName + " holds " + std::to_string(s.entryBytes) +
                           " bytes where the file list of volume 1 gives " +
                           std::to_string(expected->size));
}

bool ArchiveReader::lastBlockStored() const { return impl_->lastBlockStored; }

bool ArchiveReader::MeasureData(std::optional<uint64_t>& size) {
  Impl& s = *impl_;
  size = 0;
  if (s.state == Impl::State::kInSegment) s.entryTouched = true;
  if (s.pool) {
    // Blocks read ahead count as ReadBlock gives them.
    std::vector<uint8_t> block;
    while (!s.ahead.empty() && ReadBlockAhead(block)) *size += block.size();
    if (fault_) return false;
    if (!SettleReadAhead()) return false;
  }
  if (s.state != Impl::State::kInSegment) return !fault_;
  Walker w(s, fault_, volumes_, volumeNumber_, header_);
  int32_t length;
  std::vector<uint8_t> data;
  while (w.NextRawBlock(length, true)) {
    s.Decrypt(s.payload.data(), s.payload.size());
    std::size_t produced;
    if (length < 0) {
      produced = static_cast<std::size_t>(-static_cast<int64_t>(length));
    } else if (size && s.Inflate(s.payload.data(), s.payload.size(), data).empty()) {
      produced = data.size();
    } else {
      size.reset();
      continue;
    }
    if (size) *size += produced;
    s.entryBytes += produced;
    s.lastBlockShort = produced < static_cast<std::size_t>(kMaxBlockData);
  }
  if (fault_) return false;
  if (!size) s.entryCounted = false;
  return CheckEntryLength();
}

namespace {

// Cuts decoded file-list data into lines and parses them; holds at most one line.
class FileListLines {
 public:
  explicit FileListLines(const FileListLineHandler& handler) : handler_(handler) {}

  // False with `error` set on a malformed or overlong line; `stopped` when the handler ended
  // the walk.
  bool Feed(const uint8_t* data, std::size_t size, std::string& error) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    textBytes_ += size;
    while (!rest.empty() && !stopped_) {
      // A CR at the end of the pending text may pair with an LF at the start of this piece.
      std::size_t lf = rest.find('\n');
      std::size_t take = lf == std::string_view::npos ? rest.size() : lf + 1;
      if (pending_.size() + take > ArchiveReader::kMaxFileListLine + 2) {
        error = "file-list line " + std::to_string(lines_ + 1) + " is longer than " +
                std::to_string(ArchiveReader::kMaxFileListLine) + " bytes";
        return false;
      }
      pending_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (lf == std::string_view::npos) break;
      ++lines_;
      if (pending_.size() < 2 || pending_[pending_.size() - 2] != '\r') {
        error = UnendedLine(lines_);
        return false;
      }
      std::string_view line(pending_.data(), pending_.size() - 2);
      if (!ParseFileListLine(line, item_)) {
        error = BadLine(lines_);
        return false;
      }
      if (!handler_(item_, line)) stopped_ = true;
      pending_.clear();
    }
    return true;
  }

  bool Finish(std::string& error) {
    if (!pending_.empty() && !stopped_) {
      error = UnendedLine(lines_ + 1);
      return false;
    }
    return true;
  }

  uint64_t lines() const { return lines_; }
  uint64_t textBytes() const { return textBytes_; }
  bool stopped() const { return stopped_; }

 private:
  const FileListLineHandler& handler_;
  std::string pending_;
  FileListItem item_;
  uint64_t lines_ = 0;
  uint64_t textBytes_ = 0;
  bool stopped_ = false;
};

// Whether decoded data can open a file list: its first line is well-formed, or, when no line
// ends within it, it is a full block of text without control characters other than TAB.
bool OpensFileList(const std::vector<uint8_t>& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (data.size() < static_cast<std::size_t>(ArchiveReader::kMaxBlockData)) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r';
    });
  }
  FileListItem item;
  return ParseFileListLine(text.substr(0, end), item);
}

}  // namespace

bool ArchiveReader::ReadFileList(const FileListLineHandler& handler, FileListSummary* summary) {
  Impl& s = *impl_;
  if (summary) *summary = FileListSummary();
  if (s.state != Impl::State::kInSegment) return !fault_;
  // The lines are kept for the checks of later volumes when the list is read from its start.
  const bool capture = s.entryIsList && !s.entryTouched;
  s.entryTouched = true;
  Walker w(s, fault_, volumes_, volumeNumber_, header_);
  const uint64_t entryOffset = s.recordOffset;
  const int entryVolume = volumeNumber_;
  auto listFault = [&](const std::string& why, bool atEntry) {
    ArchiveFault f;
    f.code = 3;
    f.volume = atEntry ? entryVolume : volumeNumber_;
    f.volumeName = volumes_.VolumeName(f.volume);
    f.offset = atEntry ? entryOffset : s.recordOffset;
    f.message = "the file list cannot be read (" + why + ")";
    fault_ = std::move(f);
    s.listUnreadable = true;
    s.state = Impl::State::kFailed;
    return false;
  };

  // Lines are counted before they reach the handler, so that a list longer than the header
  // allows is refused at its bound.
  const uint64_t allowed = static_cast<uint64_t>(header_.fileCount);
  uint64_t counted = 0;
  bool overflow = false;
  const FileListLineHandler counting = [&](const FileListItem& item, std::string_view line) {
    if (++counted > allowed) {
      overflow = true;
      return false;
    }
    if (capture) s.listed.push_back({NameHash(item.path), item.timeStamp, item.size});
    return handler(item, line);
  };
  FileListLines lines(counting);
  std::string error;
  int32_t length;
  if (!w.NextRawBlock(length, true)) return !fault_;  // an empty list

  // The key: the first one under which the first block opens a list.
  std::vector<const std::string*> keys;
  if (!options_.listPassword.empty()) keys.push_back(&options_.listPassword);
  static const std::string kNone;
  keys.push_back(&kNone);
  Rc4 cipher;
  std::vector<uint8_t> data;
  bool chosen = false;
  std::string firstError;
  for (const std::string* key : keys) {
    std::vector<uint8_t> payload = s.payload;
    if (!key->empty()) {
      cipher.Setup(*key);
      cipher.Crypt(payload.data(), payload.size());
    }
    std::string why;
    if (length > 0) {
      why = s.Inflate(payload.data(), payload.size(), data);
    } else {
      data = std::move(payload);
    }
    if (why.empty() && !OpensFileList(data)) why = BadLine(1);
    if (why.empty()) {
      chosen = true;
      s.encrypted = !key->empty();
      s.listCipher = cipher;
      break;
    }
    if (firstError.empty()) firstError = why;
  }
  if (!chosen) return listFault(firstError + "; wrong list password?", true);

  for (;;) {
    s.lastBlockShort = data.size() < static_cast<std::size_t>(kMaxBlockData);
    if (!lines.Feed(data.data(), data.size(), error)) return listFault(error, false);
    if (overflow) {
      s.listUnreadable = true;
      return w.Fail(5, "the file list holds more lines than the header's file count " +
                           std::to_string(header_.fileCount));
    }
    if (lines.stopped()) break;
    if (!w.NextRawBlock(length, true)) break;
    if (s.encrypted) s.listCipher.Crypt(s.payload.data(), s.payload.size());
    if (length > 0) {
      std::string why = s.Inflate(s.payload.data(), s.payload.size(), data);
      if (!why.empty()) return listFault(why, false);
    } else {
      data = s.payload;
    }
  }
  if (fault_) return false;
  if (!lines.Finish(error)) return listFault(error, false);
  if (capture && !lines.stopped()) {
    s.byHash.reserve(s.listed.size());
    for (uint64_t k = 0; k < s.listed.size(); ++k) s.byHash.emplace_back(s.listed[k].nameHash, k);
    std::sort(s.byHash.begin(), s.byHash.end());
    s.listComplete = true;
  } else {
    s.listed.clear();
  }
  if (summary) {
    summary->lines = lines.lines();
    summary->textBytes = lines.textBytes();
  }
  return true;
}

bool ArchiveReader::ReadFileList(std::vector<FileListItem>& lines, std::string* text) {
  lines.clear();
  if (text) text->clear();
  return ReadFileList([&](const FileListItem& item, std::string_view line) {
    lines.push_back(item);
    if (text) text->append(line).append("\r\n");
    return true;
  });
}

}  // namespace ombrel
