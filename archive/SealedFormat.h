// The bytes of a sealed archive: the volume header, the chunk framing and the protection of each
// chunk (AES-256-GCM under a PBKDF2 key, or a SHA-256 per chunk without a password), and the
// records of the archive stream inside the chunks. docs/archive-format.md gives every byte.
//
// Volume  = [program] header (56 bytes), chunk*, trailer (i64 start offset, "ZSEA").
// Header  = magic (8), version (u16), protection (u8), 0 (u8), chunk size (u32),
//           iterations (u32), salt (16), set identity (16), volume number (u32).
// Chunk   = chunk-size bytes of the stream (fewer in a volume's last chunk), then the tag:
//           16 bytes (GCM) or 32 bytes (SHA-256). Encrypted in place with GCM.
// AAD     = header, chunk index in the volume (u64), flag (u8: 0 more chunks follow in this
//           volume, 1 last of a volume that has a next, 2 last of the archive).
// Nonce   = volume number (u32), chunk index (u64).
//
// Thread-safety: a ChunkProtector belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Crypto.h"

namespace ombrel {

inline constexpr char kSealedMagic[8] = {'\x89', 'Z', 'A', 'R', 'S', '\r', '\n', '\x1a'};
inline constexpr std::uint16_t kSealedVersion = 1;
inline constexpr std::size_t kSealedHeaderSize = 56;
inline constexpr std::size_t kSealedTrailerSize = 12;
// The trailer's tag: the letters "ZSEA" in this order.
inline constexpr std::uint32_t kSealedTrailerTag = 0x4145535Au;
inline constexpr std::uint8_t kProtectChecksum = 0;  // SHA-256 per chunk, no password
inline constexpr std::uint8_t kProtectAesGcm = 1;    // AES-256-GCM, key from PBKDF2-HMAC-SHA256
inline constexpr std::uint32_t kSealedChunkSize = 65536;
inline constexpr std::uint32_t kMaxSealedChunkSize = 1u << 24;
inline constexpr std::uint32_t kPbkdf2Iterations = 600000;
// Readers refuse more: a crafted header must not hold a reader for hours.
inline constexpr std::uint32_t kMaxPbkdf2Iterations = 20000000;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kSetIdSize = 16;

inline constexpr std::uint8_t kChunkMore = 0;
inline constexpr std::uint8_t kChunkVolumeEnd = 1;
inline constexpr std::uint8_t kChunkArchiveEnd = 2;

struct SealedHeader {
  std::uint8_t protection = kProtectChecksum;
  std::uint32_t chunkSize = kSealedChunkSize;
  std::uint32_t iterations = 0;  // 0 without a password
  std::array<std::uint8_t, kSaltSize> salt{};
  std::array<std::uint8_t, kSetIdSize> setId{};
  std::uint32_t volume = 1;

  std::string Encode() const;
  // The header at the start of `bytes` (kSealedHeaderSize of them), or nothing with `error` set.
  static std::optional<SealedHeader> Decode(std::string_view bytes, std::string& error);
  std::size_t TagSize() const;
};

// Whether `bytes` begin with the sealed magic.
bool HasSealedMagic(std::string_view bytes);

// The set identity as 32 hexadecimal digits, for messages.
std::string SetIdText(const std::array<std::uint8_t, kSetIdSize>& id);

// Seals and opens the chunks of one archive: a key derived once, or the checksum.
class ChunkProtector {
 public:
  // Derives the key for an encrypted header (the slow step), or sets up the checksum.
  static std::unique_ptr<ChunkProtector> Create(const SealedHeader& header, std::string_view password,
                                                std::string& error);
  // Protects `data[0..size)` of chunk `index` of the volume whose encoded header is `header`:
  // encrypts in place (GCM) and writes the tag to `tag`.
  bool Seal(const std::string& header, std::uint32_t volume, std::uint64_t index, std::uint8_t flag,
            std::uint8_t* data, std::size_t size, std::uint8_t* tag);
  // Checks (and decrypts in place) the chunk; false when it does not authenticate.
  bool Open(const std::string& header, std::uint32_t volume, std::uint64_t index, std::uint8_t flag,
            std::uint8_t* data, std::size_t size, const std::uint8_t* tag);

 private:
  ChunkProtector() = default;
  std::string Aad(const std::string& header, std::uint64_t index, std::uint8_t flag) const;

  std::unique_ptr<platform::Gcm256> gcm_;
  std::unique_ptr<platform::Sha256> sha_;
};

// Records of the archive stream (the plaintext inside the chunks).
inline constexpr char kStreamMagic[4] = {'Z', 'S', 'T', '1'};
enum SealedEntryKind : std::uint8_t { kSealedEnd = 0, kSealedFile = 1, kSealedFolder = 2, kSealedLink = 3 };
inline constexpr std::uint32_t kMaxSealedName = 65536;
inline constexpr std::uint32_t kMaxSealedTitle = 1u << 20;
inline constexpr std::uint32_t kMaxSealedLink = 65536;

// What an entry carries about its file.
struct SealedEntryHead {
  SealedEntryKind kind = kSealedFile;
  std::string name;
  std::uint32_t mode = 0;  // st_mode as stored (type and permission bits); 0 unknown
  std::uint32_t uid = 0, gid = 0;
  std::string user, group;
  std::int64_t modifiedNs = 0, accessedNs = 0;  // since 1970 UTC
  std::uint32_t attributes = 0;                 // Windows attributes
  std::uint64_t size = 0;                       // files: as measured; links: the target's length
  std::string linkTarget;
};

// The entry head's bytes, from its kind up to its data (a link's target included).
std::string EncodeEntryHead(const SealedEntryHead& head);

}  // namespace ombrel
