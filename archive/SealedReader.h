// The reader of sealed archives: opens the volumes of a set, checks each volume's header against
// the first (same set, the expected number), opens every chunk (authenticated with the password's
// key, or its SHA-256 checked) before a byte of it is used, and walks the archive stream entry by
// entry. It shares no code with the writer but the format's constants and the chunk protection.
//
// Archives are outside input: every length is bounded before it is read or allocated; a fault
// stops the walk with a message naming the volume, the chunk and what is wrong. Never throws.
//
// Thread-safety: one reader per thread; it owns the volumes it opens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

  // The next entry's head (skipping what is left of the current file's data). False at the end
  // of the archive (ended() is then true) or on a fault.
  bool NextEntry(SealedEntryHead& head);
  // The next block of the current file entry, inflated: 1 to 16384 bytes. False when the file has
  // no more data (data empty; its byte count is then checked) or on a fault.
  bool ReadBlock(std::vector<std::uint8_t>& data);

  bool ended() const { return ended_; }
  const std::optional<ArchiveFault>& fault() const { return fault_; }
  // Whether the fault is that the password does not open the archive (or its first chunk is
  // damaged: the two cannot be told apart).
  bool passwordRefused() const { return passwordRefused_; }
  // The chunks opened so far.
  std::uint64_t chunksRead() const { return chunksRead_; }

 private:
  struct Stream;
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
  std::uint64_t chunksRead_ = 0;
  std::unique_ptr<Stream> stream_;
  // Walk state.
  bool inFile_ = false;
  std::string currentName_;
  std::uint64_t fileBytes_ = 0;
  std::uint32_t entriesSeen_ = 0;
};

}  // namespace ombrel
