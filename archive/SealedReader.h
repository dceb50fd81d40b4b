// The reader of sealed archives: opens the volumes of a set, checks each volume's header against
// the first (same set, the expected number), opens every chunk (authenticated with the password's
// key, or its SHA-256 checked) before a byte of it is used, and walks the archive stream entry by
// entry. It shares no code with the writer but the format's constants and the chunk protection.
//
// Archives are outside input: every length is bounded before it is read or allocated; a fault
// stops the walk with a message naming the volume, the chunk and what is wrong. Never throws.
//
// With read-ahead on (SetReadAhead), a thread of the reader's own opens the chunks and inflates the
// blocks ahead of the caller, in order, holding a bounded amount (a few MiB) ready; the caller
// sees exactly what it would see without it: the same entries, blocks and fault, at the same place.
//
// Thread-safety: one reader per thread; it owns the volumes it opens (and its read-ahead thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/SealedFormat.h"

namespace ombrel {

// Whether volume 1 of `volumes` holds a sealed archive (its trailer leads to the sealed magic).
bool IsSealedArchive(ArchiveVolumeSet& volumes);

struct SealedArchiveInfo {
  std::int64_t startOffset = 0;
  SealedHeader header;  // of volume 1
  std::string title;
  std::uint64_t totalSize = 0;
  std::uint32_t entryCount = 0;
};

class SealedArchiveReader {
 public:
  SealedArchiveReader(ArchiveVolumeSet& volumes, std::string password);
  ~SealedArchiveReader();
  SealedArchiveReader(const SealedArchiveReader&) = delete;
  SealedArchiveReader& operator=(const SealedArchiveReader&) = delete;

  // Opens volume 1, derives the key and opens the first chunk (so a wrong password is refused
  // here, before anything is written), and reads the stream's head. False on a fault.
  bool Open();
  const SealedArchiveInfo& info() const { return info_; }

  // Whether the chunks are opened and the blocks inflated on a thread of the reader's own, ahead
  // of the caller (off by default). Takes effect at the first NextEntry.
  void SetReadAhead(bool on) { readAhead_ = on; }

  // The next entry's head (skipping what is left of the current file's data). False at the end
  // of the archive (ended() is then true) or on a fault.
  bool NextEntry(SealedEntryHead& head);
  // The next block of the current file entry, inflated: 1 to 16384 bytes. False when the file has
  // no more data (data empty; its byte count is then checked) or on a fault.
  bool ReadBlock(std::vector<std::uint8_t>& data);

  bool ended() const { return ahead_ ? shownEnded_ : ended_; }
  const std::optional<ArchiveFault>& fault() const { return ahead_ ? shownFault_ : fault_; }
  // Whether the fault is that the password does not open the archive (or its first chunk is
  // damaged: the two cannot be told apart).
  bool passwordRefused() const { return passwordRefused_; }
  // The chunks opened so far.
  std::uint64_t chunksRead() const { return chunksRead_.load(std::memory_order_relaxed); }

 private:
  struct Stream;
  // What the read-ahead thread hands over, in order.
  struct Item {
    enum Type : std::uint8_t { kHead, kBlock, kFileEnd, kEnd, kFault } type = kEnd;
    SealedEntryHead head;
    std::vector<std::uint8_t> data;
  };
  using Batch = std::vector<Item>;
  // The walk itself, in the thread that parses (the caller's, or the read-ahead thread).
  bool ParseEntry(SealedEntryHead& head);
  bool ParseBlock(std::vector<std::uint8_t>& data);
  void ReadAheadLoop();
  // The item the caller is at; waits for the read-ahead thread.
  Item& Current();
  void Advance() { ++cursor_; }
  void StopReadAhead();
  bool Fail(int code, const std::string& message);
  bool Read(void* out, std::size_t size);
  bool ReadU8(std::uint8_t& v);
  bool ReadU32(std::uint32_t& v);
  bool ReadU64(std::uint64_t& v);
  bool ReadText(std::string& out, std::size_t size);
  bool NextChunk();
  bool OpenVolume(std::uint32_t number);

  ArchiveVolumeSet& volumes_;
  std::string password_;
  SealedArchiveInfo info_;
  std::optional<ArchiveFault> fault_;
  bool ended_ = false;
  bool passwordRefused_ = false;
  std::atomic<std::uint64_t> chunksRead_{0};
  std::unique_ptr<Stream> stream_;
  // Read-ahead: batches made by the thread, taken whole by the caller.
  bool readAhead_ = false;
  bool ahead_ = false;  // the thread was started: the walk state below is its own
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Batch> batches_;
  bool stop_ = false;
  Batch current_;
  std::size_t cursor_ = 0;
  bool shownEnded_ = false;
  std::optional<ArchiveFault> shownFault_;
  // Walk state.
  bool inFile_ = false;
  std::string currentName_;
  std::uint64_t fileBytes_ = 0;
  std::uint32_t entriesSeen_ = 0;
};

}  // namespace ombrel
