/*
 * Walks a backup archive from its header to its end marker and collects what it finds in a
 * DecodedArchive. DecodeArchive holds one whole volume in a Cursor and loops over entries, their
 * segments and their blocks; a block is decrypted if there is a key, then inflated if packed. A
 * switch marker after a segment replaces the Cursor's bytes with the next volume while the entry
 * goes on. The Cursor reads without checking, so a length check must come first.
 */
#include "tests/support/ArchiveDecoder.h"

#include <zlib.h>

#include <fstream>

#include "archive/ArchiveFormat.h"
#include "archive/Rc4.h"
#include "tests/support/TestFiles.h"

namespace ombrel::testing {

namespace {

struct Cursor {
  std::string bytes;
  std::size_t pos = 0;
  bool Has(std::size_t n) const { return bytes.size() - pos >= n; }
  std::int32_t I32() {
    const auto v = GetI32(reinterpret_cast<const unsigned char*>(bytes.data() + pos));
    pos += 4;
    return v;
  }
  std::int64_t I64() {
    const auto v = GetI64(reinterpret_cast<const unsigned char*>(bytes.data() + pos));
    pos += 8;
    return v;
  }
  std::string Take(std::size_t n) {
    std::string s = bytes.substr(pos, n);
    pos += n;
    return s;
  }
};

// A block must be one whole zlib stream: this fails when the output would exceed kBlockSize or
// when input is left after the stream's end.
bool Inflate(const std::string& in, std::string& out) {
  out.assign(kBlockSize, '\0');
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END && s.avail_in == 0;
}

}  // namespace

DecodedArchive DecodeArchive(const std::string& firstVolume, const DecodeOptions& options) {
  DecodedArchive a;
  Cursor c;
  c.bytes = ReadFileBytes(firstVolume);
  a.volumes = 1;
  // Returns a copy of what was decoded so far, so an unfinished entry must be pushed into
  // a.entries before the call.
  auto fail = [&](const std::string& what) {
    a.error = what + " (volume " + std::to_string(a.volumes) + ", offset " + std::to_string(c.pos) + ")";
    return a;
  };
  if (options.startOffset >= 0) {
    c.pos = static_cast<std::size_t>(options.startOffset);
  } else {
    if (c.bytes.size() < kTrailerSize) return fail("no trailer");
    c.pos = c.bytes.size() - kTrailerSize;
    c.pos = static_cast<std::size_t>(c.I64());
  }
  if (!c.Has(4)) return fail("no header");
  const std::int32_t titleLength = c.I32();
  // The 8 bytes more are the total size and the file count that follow the title.
  if (titleLength < 0 || !c.Has(static_cast<std::size_t>(titleLength) + 8)) return fail("bad title");
  a.title = c.Take(static_cast<std::size_t>(titleLength));
  a.totalSize = static_cast<std::uint32_t>(c.I32());
  a.fileCount = c.I32();

  auto readTrailer = [&]() -> bool {
    // The trailer must fill the rest of the volume exactly; bytes after it fail too.
    if (c.bytes.size() - c.pos != kTrailerSize) return false;
    a.trailerOffsets.push_back(c.I64());
    a.endTags.push_back(static_cast<std::uint32_t>(c.I32()));
    return true;
  };

  while (true) {
    if (!c.Has(4)) return fail("truncated before an entry");
    const std::int32_t nameLength = c.I32();
    if (nameLength == 0) {
      if (!readTrailer()) return fail("bad final trailer");
      a.complete = true;
      return a;
    }
    if (nameLength < 0 || !c.Has(static_cast<std::size_t>(nameLength))) return fail("bad name length");
    DecodedEntry entry;
    entry.name = c.Take(static_cast<std::size_t>(nameLength));
    if (!c.Has(4)) {
      a.entries.push_back(entry);
      return fail("truncated after an entry name");
    }
    entry.time = c.I32();
    const bool isList = entry.name == kFileListName;
    const std::string& key = isList ? options.listPassword : options.password;
    // Set up once per entry: the key stream runs on across its blocks and segments, even into the
    // next volume.
    Rc4 cipher;
    if (!key.empty()) cipher.Setup(key);
    while (true) {
      if (!c.Has(4) || c.Take(4) != std::string(kSegmentMagic, 4)) {
        a.entries.push_back(entry);
        return fail("no segment magic");
      }
      ++entry.segments;
      bool ended = false;
      while (true) {
        if (!c.Has(4)) {
          a.entries.push_back(entry);
          return fail("truncated segment");
        }
        const std::int32_t word = c.I32();
        if (word == 0) break;
        // The sign tells the kind: 500 is 500 bytes of zlib data, -500 is 500 bytes stored as they
        // are. Negating in 64 bits keeps the lowest 32-bit value from overflowing.
        const std::size_t size = static_cast<std::size_t>(word > 0 ? word : -static_cast<std::int64_t>(word));
        if (size > kBlockSize || !c.Has(size)) {
          a.entries.push_back(entry);
          return fail("bad block length");
        }
        std::string payload = c.Take(size);
        if (!key.empty()) cipher.Crypt(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
        std::string data;
        if (word > 0) {
          if (!Inflate(payload, data)) {
            a.entries.push_back(entry);
            return fail("bad zlib stream");
          }
        } else {
          data = payload;
        }
        entry.data += data;
        entry.lengthWords.push_back(word);
        entry.blockVolumes.push_back(a.volumes);
      }
      // After a terminator: a volume switch, or the next entry / end marker.
      if (c.Has(4 + 12) && GetI32(reinterpret_cast<const unsigned char*>(c.bytes.data() + c.pos)) == 12 &&
          c.bytes.compare(c.pos + 4, 9, kNextDiskPrefix) == 0) {
        // Skips the length word and the 9-character prefix; the three digits left give the volume
        // number, so 002 opens volume 2.
        c.pos += 4 + 9;
        const int number = std::stoi(c.Take(3));
        if (!readTrailer()) {
          a.entries.push_back(entry);
          return fail("bad volume trailer");
        }
        const std::string next = VolumePath(firstVolume, number);
        // ReadFileBytes gives an empty string for an unreadable file, so this probe tells a
        // missing volume from an empty one.
        std::ifstream probe(next, std::ios::binary);
        if (!probe) {
          a.entries.push_back(entry);
          return fail("missing volume " + next);
        }
        c.bytes = ReadFileBytes(next);
        c.pos = 0;
        a.volumes = number;
        // The new volume must open with the segment magic, not with a header or a name.
        continue;
      }
      ended = true;
      if (ended) break;
    }
    a.entries.push_back(std::move(entry));
  }
}

}  // namespace ombrel::testing
