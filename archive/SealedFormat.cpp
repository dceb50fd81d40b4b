/*
 * Converts the volume header and the entry heads of a sealed archive to bytes, checks a header
 * when it is read back, and protects chunks with AES-GCM or SHA-256. A decoded header decides what
 * ChunkProtector::Create builds, and Seal and Open then use that one object for chunk after chunk.
 * Both mix the encoded header, the chunk index and the flag into the tag, so writer and reader
 * must pass exactly the same header bytes.
 */
#include "archive/SealedFormat.h"

#include <cstring>

#include "archive/ArchiveFormat.h"

namespace ombrel {

namespace {

// Low byte first, so 0x0102 is stored as 02 01; Decode puts the version together in the same
// order.
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU64(std::string& out, std::uint64_t v) { PutI64(out, static_cast<std::int64_t>(v)); }
std::uint32_t U32(const unsigned char* p) { return static_cast<std::uint32_t>(GetI32(p)); }

}  // namespace

// Order and widths must match the fixed offsets in Decode: 8 + 2 + 1 + 1 + 4 + 4 + 16 + 16 + 4 =
// 56 bytes. No range is checked here; Decode does that on the way back.
std::string SealedHeader::Encode() const {
  std::string out(kSealedMagic, sizeof kSealedMagic);
  PutU16(out, kSealedVersion);
  out.push_back(static_cast<char>(protection));
  out.push_back('\0');
  PutU32(out, chunkSize);
  PutU32(out, iterations);
  out.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  out.append(reinterpret_cast<const char*>(setId.data()), setId.size());
  PutU32(out, volume);
  return out;
}

std::optional<SealedHeader> SealedHeader::Decode(std::string_view bytes, std::string& error) {
  if (bytes.size() < kSealedHeaderSize || !HasSealedMagic(bytes)) {
    error = "no sealed archive header";
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned version = p[8] | (p[9] << 8);
  if (version != kSealedVersion) {
    error = "sealed archive version " + std::to_string(version) + " is not known to this program";
    return std::nullopt;
  }
  SealedHeader h;
  h.protection = p[10];
  if (h.protection != kProtectChecksum && h.protection != kProtectAesGcm) {
    error = "unknown protection " + std::to_string(h.protection);
    return std::nullopt;
  }
  if (p[11] != 0) {
    error = "reserved header byte is not 0";
    return std::nullopt;
  }
  h.chunkSize = U32(p + 12);
  // Bounded here because the reader sizes its chunk buffer from this value.
  if (h.chunkSize < 1024 || h.chunkSize > kMaxSealedChunkSize) {
    error = "chunk size " + std::to_string(h.chunkSize) + " out of range";
    return std::nullopt;
  }
  h.iterations = U32(p + 16);
  // A checksum header runs no key derivation, so its count is accepted as it stands.
  if (h.protection == kProtectAesGcm && (h.iterations == 0 || h.iterations > kMaxPbkdf2Iterations)) {
    error = "key derivation iterations " + std::to_string(h.iterations) + " out of range";
    return std::nullopt;
  }
  std::memcpy(h.salt.data(), p + 20, kSaltSize);
  std::memcpy(h.setId.data(), p + 36, kSetIdSize);
  h.volume = U32(p + 52);
  if (h.volume == 0) {
    error = "volume number 0";
    return std::nullopt;
  }
  return h;
}

std::size_t SealedHeader::TagSize() const {
  return protection == kProtectAesGcm ? platform::kGcmTagSize : platform::kSha256Size;
}

bool HasSealedMagic(std::string_view bytes) {
  return bytes.size() >= sizeof kSealedMagic &&
         std::memcmp(bytes.data(), kSealedMagic, sizeof kSealedMagic) == 0;
}

std::string SetIdText(const std::array<std::uint8_t, kSetIdSize>& id) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : id) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// On success exactly one of gcm_ and sha_ is set, and Seal and Open choose their branch by testing
// gcm_. On failure the result is null and `error` is set. A password given for a checksum archive
// is ignored.
std::unique_ptr<ChunkProtector> ChunkProtector::Create(const SealedHeader& header,
                                                       std::string_view password, std::string& error) {
  std::unique_ptr<ChunkProtector> protector(new ChunkProtector());
  if (header.protection == kProtectAesGcm) {
    if (password.empty()) {
      error = "the archive is encrypted: a password is needed";
      return nullptr;
    }
    std::uint8_t key[platform::kGcmKeySize];
    auto derived = platform::DeriveKeyPbkdf2Sha256(password, header.salt.data(), header.salt.size(),
                                                   header.iterations, key, sizeof key);
    if (!derived.ok()) {
      error = derived.message();
      return nullptr;
    }
    auto gcm = platform::NewGcm256(key);
    std::memset(key, 0, sizeof key);
    if (!gcm.ok()) {
      error = gcm.status().message();
      return nullptr;
    }
    protector->gcm_ = std::move(*gcm);
  } else {
    auto sha = platform::NewSha256();
    if (!sha.ok()) {
      error = sha.status().message();
      return nullptr;
    }
    protector->sha_ = std::move(*sha);
  }
  return protector;
}

// 56 header bytes + 8 + 1 = 65 bytes. The volume number needs no field of its own because the
// header holds it.
std::string ChunkProtector::Aad(const std::string& header, std::uint64_t index, std::uint8_t flag) const {
  std::string aad = header;
  PutU64(aad, index);
  aad.push_back(static_cast<char>(flag));
  return aad;
}

namespace {
// Writes 12 bytes, low byte first: volume 2, chunk 1 gives 02 00 00 00 01 00 00 00 00 00 00 00.
// GCM needs a fresh nonce for each message under a key, and chunk indexes restart at 0 in each
// volume, so the volume number keeps them apart.
void Nonce(std::uint32_t volume, std::uint64_t index, std::uint8_t* nonce) {
  for (int k = 0; k < 4; ++k) nonce[k] = static_cast<std::uint8_t>(volume >> (8 * k));
  for (int k = 0; k < 8; ++k) nonce[4 + k] = static_cast<std::uint8_t>(index >> (8 * k));
}
}  // namespace

// `tag` needs room for the header's TagSize() bytes. In checksum mode `data` is left as it is.
bool ChunkProtector::Seal(const std::string& header, std::uint32_t volume, std::uint64_t index,
                          std::uint8_t flag, std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
  const std::string aad = Aad(header, index, flag);
  if (gcm_) {
    std::uint8_t nonce[platform::kGcmNonceSize];
    Nonce(volume, index, nonce);
    return gcm_->Seal(nonce, reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(), data,
                      size, tag);
  }
  sha_->Update(aad.data(), aad.size());
  sha_->Update(data, size);
  sha_->Final(tag);
  return true;
}

// With GCM `data` is worked on in place, so a caller that tries a second flag must restore the
// ciphertext first, as SealedArchiveReader::NextChunk does.
bool ChunkProtector::Open(const std::string& header, std::uint32_t volume, std::uint64_t index,
                          std::uint8_t flag, std::uint8_t* data, std::size_t size,
                          const std::uint8_t* tag) {
  const std::string aad = Aad(header, index, flag);
  if (gcm_) {
    std::uint8_t nonce[platform::kGcmNonceSize];
    Nonce(volume, index, nonce);
    return gcm_->Open(nonce, reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(), data,
                      size, tag);
  }
  std::uint8_t digest[platform::kSha256Size];
  sha_->Update(aad.data(), aad.size());
  sha_->Update(data, size);
  sha_->Final(digest);
  unsigned diff = 0;
  // ORs the differences of the whole digest together, so one wrong bit anywhere leaves diff
  // nonzero.
  for (std::size_t k = 0; k < sizeof digest; ++k) diff |= digest[k] ^ tag[k];
  return diff == 0;
}

// SealedArchiveReader::ParseEntry reads these fields in the same order, so both must change
// together. It refuses an empty name or one over kMaxSealedName, which is not checked here.
std::string EncodeEntryHead(const SealedEntryHead& head) {
  std::string out;
  out.push_back(static_cast<char>(head.kind));
  PutU32(out, static_cast<std::uint32_t>(head.name.size()));
  out += head.name;
  PutU32(out, head.mode);
  PutU32(out, head.uid);
  PutU32(out, head.gid);
  // Each length is stored in one byte, so a 300-byte user name is cut to 255.
  const std::string user = head.user.substr(0, 255), group = head.group.substr(0, 255);
  out.push_back(static_cast<char>(user.size()));
  out += user;
  out.push_back(static_cast<char>(group.size()));
  out += group;
  PutI64(out, head.modifiedNs);
  PutI64(out, head.accessedNs);
  PutU32(out, head.attributes);
  // For a link head.size is ignored and the target's real length is written.
  PutU64(out, head.kind == kSealedLink ? head.linkTarget.size() : head.size);
  if (head.kind == kSealedLink) out += head.linkTarget;
  return out;
}

}  // namespace ombrel
