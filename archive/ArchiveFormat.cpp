/*
 * Builds the text parts of an archive, volume names and file-list lines, and computes rounded
 * progress; the functions keep no state.
 */
#include "archive/ArchiveFormat.h"

namespace ombrel {

std::string VolumeNumberText(int number) {
  // The two zeros guarantee three characters even for one digit, so the subtraction below cannot
  // wrap; 1002 would give "002" again.
  const std::string text = "00" + std::to_string(number);
  return text.substr(text.size() - 3);
}

std::string VolumePath(std::string_view firstVolume, int number) {
  const std::size_t slash = firstVolume.find_last_of('/');
  const std::size_t dot = firstVolume.find_last_of('.');
  std::string_view stem = firstVolume;
  // A dot before the last slash belongs to a directory: /a.b/Backup keeps its whole text as stem.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = firstVolume.substr(0, dot);
  }
  return std::string(stem) + "." + VolumeNumberText(number);
}

std::string FileListLine(std::string_view path, std::int32_t dosTime, std::uint64_t size) {
  // The path goes in unescaped; ParseFileListLine splits at the last TAB, so one inside the path
  // survives.
  std::string line(path);
  line += '\t';
  line += std::to_string(dosTime);
  line += '=';
  line += std::to_string(size);
  line += "\r\n";
  return line;
}

int ProgressPercent(std::uint64_t processed, std::uint64_t total) {
  if (total == 0) return 0;
  if (processed >= total) return 100;
  // Widened first, since the product can exceed 64 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(processed) * 100;
  auto quotient = static_cast<std::uint64_t>(scaled / total);
  const auto remainder = static_cast<std::uint64_t>(scaled % total);
  const unsigned __int128 twice = static_cast<unsigned __int128>(remainder) * 2;
  // 1 of 8 leaves 12 remainder 4, a tie, and stays 12; 3 of 8 leaves 37 remainder 4 and becomes
  // 38.
  if (twice > total || (twice == total && (quotient % 2) == 1)) ++quotient;
  return static_cast<int>(quotient);
}

}  // namespace ombrel
