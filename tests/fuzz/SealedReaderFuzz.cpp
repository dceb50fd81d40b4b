// Feeds arbitrary bytes to the sealed reader as the archive stream inside the chunks: the bytes are
// cut into chunks of 1 KiB or 64 KiB and each is sealed with its SHA-256 as a writer would, so the
// fuzzer reaches the records past the chunk checks (entry heads, lengths, names, blocks). One bit
// of the first byte also damages one sealed byte, to walk the refusal path. Every entry is walked
// the ways list, test and extract do; every name goes through the texts shown on a terminal. Any
// crash, hang, leak or allocation out of proportion to the input is a fault.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ArchiveReader.h"
#include "archive/RestorePath.h"
#include "archive/SealedFormat.h"
#include "archive/SealedReader.h"
#include "archive/ShownText.h"

namespace {

using namespace ombrel;

// One volume holding `stream` in sealed chunks, with the header and the trailer.
std::string SealedVolume(std::string_view stream, std::uint32_t chunkSize) {
  SealedHeader header;
  header.protection = kProtectChecksum;
  header.chunkSize = chunkSize;
  header.setId.fill(0x5a);
  const std::string encoded = header.Encode();
  std::string error;
  auto protector = ChunkProtector::Create(header, "", error);
  if (!protector) __builtin_trap();
  std::string volume = encoded;
  std::uint64_t index = 0;
  std::size_t at = 0;
  do {
    const std::size_t size = std::min<std::size_t>(chunkSize, stream.size() - at);
    const bool last = at + size >= stream.size();
    std::string chunk(stream.substr(at, size));
    std::uint8_t tag[32];
    protector->Seal(encoded, header.volume, index++, last ? kChunkArchiveEnd : kChunkMore,
                    reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size(), tag);
    volume += chunk;
    volume.append(reinterpret_cast<const char*>(tag), header.TagSize());
    at += size;
  } while (at < stream.size());
  // Trailer: the start offset (0: no program before the archive) and "ZSEA", little-endian.
  volume.append(8, '\0');
  volume += "ZSEA";
  return volume;
}

void CheckShown(std::string_view text) {
  const std::string shown = ShownText(text);
  for (char c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string volume = SealedVolume(stream, (mode & 1) ? 1024 : kSealedChunkSize);
  if ((mode & 2) && volume.size() > kSealedHeaderSize + kSealedTrailerSize) {
    // Damage one byte between the header and the trailer.
    const std::size_t span = volume.size() - kSealedHeaderSize - kSealedTrailerSize;
    volume[kSealedHeaderSize + (static_cast<std::size_t>(mode) * 7919u) % span] ^= 0x20;
  }
  std::vector<std::string> volumes{std::move(volume)};
  MemoryVolumeSet set(std::move(volumes));
  SealedArchiveReader reader(set, "");
  if (!reader.Open()) return 0;
  CheckShown(reader.info().title);
  SealedEntryHead head;
  std::vector<std::uint8_t> block;
  int k = 0;
  while (reader.NextEntry(head)) {
    std::vector<std::string> components;
    std::string error;
    if (RestoreComponents(head.name, components, error)) (void)OriginalRestoreRoot(head.name, components, true);
    CheckShown(head.name);
    CheckShown(head.linkTarget);
    CheckShown(head.user);
    // Some entries are read to their end (test, extract), the others passed over (list).
    if (((mode >> 2) + k++) & 1) {
      while (reader.ReadBlock(block)) {
        if (block.empty() || block.size() > 16384) __builtin_trap();
      }
    }
  }
  return 0;
}
