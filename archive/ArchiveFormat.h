// The bytes of an archive: record constants, little-endian encoding, volume names and the
// file-list text. Shared by the writer and anything that reads archives.
//
// Archive    = header, entries, end marker (i32 0), trailer.
// Header     = title length (i32), title, total size (i32, low 32 bits), file count (i32).
// Entry      = name length (i32), name, MS-DOS time stamp (i32), data segment.
// Segment    = magic "KW3\0", block records, terminator (i32 0).
// Block      = length word L (i32, never 0), abs(L) bytes: a zlib stream when L > 0, the data
//              stored when L < 0; RC4-encrypted when the entry is.
// Switch     = marker length (i32 12), "NEXT:DISK" + three digits, trailer; ends a volume.
// Trailer    = start offset (i64), end tag (u32); the last 12 bytes of every volume.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel {

// Bytes of source data per block.
inline constexpr std::size_t kBlockSize = 16384;
inline constexpr char kSegmentMagic[4] = {'K', 'W', '3', '\0'};
inline constexpr std::string_view kFileListName = "FILE:LIST";
inline constexpr std::string_view kNextDiskPrefix = "NEXT:DISK";
inline constexpr std::int32_t kNextDiskMarkerLength = 12;
// Room kept at the end of a volume before a block is written: one block record (at most
// 16388 bytes), the segment terminator and the volume switch records, with margin.
inline constexpr std::int64_t kVolumeReserve = 16484;
// Volume numbers have three digits in names and markers.
inline constexpr int kMaxVolumes = 999;
inline constexpr std::size_t kTrailerSize = 12;

inline void PutI32(std::string& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
inline void PutU32(std::string& out, std::uint32_t value) { PutI32(out, static_cast<std::int32_t>(value)); }
inline void PutI64(std::string& out, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
inline std::int32_t GetI32(const unsigned char* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24));
}
inline std::int64_t GetI64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return static_cast<std::int64_t>(v);
}

// "00" followed by the decimal number, of which the last three characters: 2 gives "002".
std::string VolumeNumberText(int number);

// `firstVolume` with its extension replaced by "." and the volume's three-digit text
// (/a/Backup.zar, 3 -> /a/Backup.003); without an extension the text is appended.
std::string VolumePath(std::string_view firstVolume, int number);

// One line of the file-list text: path, TAB, time stamp in signed decimal, "=", size, CR LF.
std::string FileListLine(std::string_view path, std::int32_t dosTime, std::uint64_t size);

// Percent of `processed` in `total`, rounded to the nearest integer with halves to the even
// neighbour, never above 100; 0 while the total is 0.
int ProgressPercent(std::uint64_t processed, std::uint64_t total);

}  // namespace ombrel
