// The archive reader: walks an archive (plain, split over volumes, or behind a self-restore
// program) record by record, checks every rule of the format, and hands out the entries and their
// decoded data block by block. It shares no code with the writer, so that it checks the writer
// rather than repeating it; docs/archive-format.md describes the format it reads.
//
// Archives are outside input: every length is checked against the bytes that remain in its volume
// (and against the format's limits) before anything is allocated or read, a block never yields
// more than kMaxBlockData bytes, and a fault stops the walk with a message that names the volume
// and the offset of the record at fault. The reader never throws.
//
// Thread-safety: one ArchiveReader is used by one thread at a time; it owns the volumes it opens.
// With Options::threads other than 1 it reads blocks of the current entry ahead and inflates them
// on threads of its own; the blocks, faults and offsets it hands out are those of one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// One volume file, opened for reading.
class ArchiveVolume {
 public:
  virtual ~ArchiveVolume() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly `count` bytes at `offset`; false when that is not possible.
  virtual bool ReadAt(uint64_t offset, void* out, std::size_t count) = 0;
};

// The volume files of one archive, numbered from 1.
class ArchiveVolumeSet {
 public:
  virtual ~ArchiveVolumeSet() = default;
  // A name for messages (the path of the volume file).
  virtual std::string VolumeName(int number) const = 0;
  // The volume, or null with `error` set when it is missing or cannot be opened.
  virtual std::unique_ptr<ArchiveVolume> OpenVolume(int number, std::string& error) = 0;
};

// Volume 1 is the given file; volume n from 2 on lies beside it, named like it with the extension
// replaced by "." and the three-digit text of n (Backup.zar or Backup.exe -> Backup.002).
class FileVolumeSet : public ArchiveVolumeSet {
 public:
  explicit FileVolumeSet(std::string firstVolumePath) : first_(std::move(firstVolumePath)) {}
  std::string VolumeName(int number) const override;
  std::unique_ptr<ArchiveVolume> OpenVolume(int number, std::string& error) override;

 private:
  std::string first_;
};

// Volumes held in memory (tests, fuzzing). Volume n is volumes[n - 1].
class MemoryVolumeSet : public ArchiveVolumeSet {
 public:
  explicit MemoryVolumeSet(std::vector<std::string> volumes) : volumes_(std::move(volumes)) {}
  std::string VolumeName(int number) const override;
  std::unique_ptr<ArchiveVolume> OpenVolume(int number, std::string& error) override;

 private:
  std::vector<std::string> volumes_;
};

// "00" + the decimal number, last three characters: 2 -> "002", 1000 -> "000".
std::string ArchiveVolumeDigits(int number);
// The file name of volume `number` (2 or more) of the archive whose first volume is `firstVolume`.
std::string ArchiveVolumePath(const std::string& firstVolume, int number);

// An MS-DOS date and time (date word in bits 31-16) as "yyyy-mm-dd hh:nn:ss"; empty for -1 or an
// invalid value.
std::string DosTimeText(int32_t dosTime);
// True when the value is -1 or a date and time that can exist.
bool IsValidDosTime(int32_t dosTime);

struct ArchiveFault {
  // 3: the archive cannot be read (a volume is missing, a read fails, data do not decode);
  // 5: the bytes break a rule of the format.
  int code = 0;
  int volume = 0;
  std::string volumeName;
  uint64_t offset = 0;
  std::string message;
  // "volume 2 (Backup.002), offset 1234: message"
  std::string Describe() const;
};

struct ArchiveHeaderInfo {
  int64_t startOffset = 0;  // from the trailer of volume 1
  uint32_t endTag = 0;      // the trailer's end tag, as read little-endian
  std::string title;
  int32_t totalSize = 0;
  int32_t fileCount = 0;
};

struct ArchiveEntryHead {
  std::string name;
  int32_t timeStamp = -1;
  bool isFileList = false;
  int volume = 0;       // where the entry head lies
  uint64_t offset = 0;  // offset of its name length in that volume file
};

// One line of the file-list entry.
struct FileListItem {
  std::string path;
  int32_t timeStamp = -1;
  uint64_t size = 0;
};

// What a walk of the file-list entry found: its lines and the byte length of its text.
struct FileListSummary {
  uint64_t lines = 0;
  uint64_t textBytes = 0;
};

// Called for every line of the file list, in order, with the line as parsed and as it stands
// (without its CR LF). Returning false ends the walk early (without a fault).
using FileListLineHandler = std::function<bool(const FileListItem& item, std::string_view line)>;

class ArchiveReader {
 public:
  static constexpr int kMaxBlockData = 16384;
  // Entry names and the title are bounded by their volume; these cap them further.
  static constexpr int32_t kMaxNameLength = 65536;
  static constexpr int32_t kMaxTitleLength = 1 << 20;
  // A file-list line holds a path (an entry name at most) and two numbers.
  static constexpr std::size_t kMaxFileListLine = kMaxNameLength + 64;
  static constexpr int kMaxVolumes = 999;

  struct Options {
    // Key of the file entries; empty: the entries are read as plain.
    std::string password;
    // Key of the file-list entry; a list that is not encrypted is recognised as well.
    std::string listPassword;
    // Threads that inflate ReadBlock's blocks: 1 inflates in the caller's thread as it asks;
    // 0 one per processor.
    int threads = 1;
  };

  ArchiveReader(ArchiveVolumeSet& volumes, Options options);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens volume 1, reads its trailer and the header. False on a fault.
  bool Open();
  const ArchiveHeaderInfo& header() const { return header_; }

  // Moves to the next entry (skipping what is left of the current one without decoding it) and
  // reads its head. False at the end marker (ended() is then true) or on a fault.
  bool NextEntry(ArchiveEntryHead& head);
  // The next block of the current entry, decrypted and inflated, 1 to kMaxBlockData bytes.
  // False when the entry has no more blocks (data empty) or on a fault.
  bool ReadBlock(std::vector<uint8_t>& data);
  // Whether the block ReadBlock gave last was stored as it stood. A stored block decodes under any
  // password; only a compressed one can show that a password is wrong.
  bool lastBlockStored() const;
  // Walks the rest of the current entry (after ReadBlock calls too). Stored blocks are counted as they stand; compressed
  // ones are decoded to count them, and when one does not decode the size becomes unknown
  // (nullopt) while the walk goes on. Only a break of the format is a fault here.
  bool MeasureData(std::optional<uint64_t>& size);
  // Reads the current entry as the file-list text, one line at a time, and hands each line to
  // `handler`; the text is never held whole, so memory stays bounded whatever its size. The
  // list key, or none, is chosen by which of them makes the first block decode into a
  // well-formed first line. A list with more lines than the header's file count is a fault.
  bool ReadFileList(const FileListLineHandler& handler, FileListSummary* summary = nullptr);
  // The same, gathering every line and the text (for small lists: tests and tools that show one).
  bool ReadFileList(std::vector<FileListItem>& lines, std::string* text = nullptr);

  bool ended() const { return ended_; }
  const std::optional<ArchiveFault>& fault() const { return fault_; }
  // Number of the volume being read, and how many were opened so far.
  int volume() const { return volumeNumber_; }

  // The walk's state; defined with the reader's code.
  struct Impl;

 private:
  bool ReadBlockAhead(std::vector<uint8_t>& data);
  // Ends the read-ahead of the current entry; false when it had met a fault.
  bool SettleReadAhead();
  // Hold a file entry of a later volume against the file list of volume 1; false with a fault
  // when the volume belongs to another archive.
  bool CheckEntryHead(const ArchiveEntryHead& head);
  bool CheckEntryLength();

  std::unique_ptr<Impl> impl_;
  ArchiveVolumeSet& volumes_;
  Options options_;
  ArchiveHeaderInfo header_;
  std::optional<ArchiveFault> fault_;
  bool ended_ = false;
  int volumeNumber_ = 0;
};

// Parses the file-list text: lines of path, TAB, signed decimal MS-DOS time, "=", decimal size,
// CR LF. False with `error` set (naming the line) when the text is not of that form.
bool ParseFileList(std::string_view text, std::vector<FileListItem>& lines, std::string& error);

// The fields of a title of the backup job's form ("|task|time|password|comment|..."): each field
// ends at a "|". Empty when the title does not start with "|".
std::vector<std::string> SplitTitleFields(std::string_view title);

}  // namespace ombrel
