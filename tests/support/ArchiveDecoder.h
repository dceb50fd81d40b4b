// A small archive decoder for tests of the writer: reads every volume, decrypts and inflates
// every block and records what it found, down to the length words. It stops at the first fault
// and says where.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::testing {

struct DecodedEntry {
  std::string name;
  std::int32_t time = 0;
  std::string data;
  std::vector<std::int32_t> lengthWords;
  std::vector<int> blockVolumes;  // the volume each block lies in
  int segments = 0;
};

struct DecodedArchive {
  std::string title;
  std::uint32_t totalSize = 0;
  std::int32_t fileCount = 0;
  std::vector<DecodedEntry> entries;
  bool complete = false;  // end marker and final trailer found
  int volumes = 0;
  std::vector<std::int64_t> trailerOffsets;  // the start offset of each volume's trailer
  std::vector<std::uint32_t> endTags;
  std::string error;  // empty when the archive decoded to its end
};

struct DecodeOptions {
  std::string password;      // key of file entries; empty: plain
  std::string listPassword;  // key of "FILE:LIST"; empty: plain
  // Where the header starts in volume 1; negative: read it from the trailer.
  std::int64_t startOffset = -1;
};

DecodedArchive DecodeArchive(const std::string& firstVolume, const DecodeOptions& options = {});

}  // namespace ombrel::testing
