// The cryptographic primitives of sealed archives, from the system's well-kept libraries (OpenSSL's
// EVP on Linux, CNG on Windows), never written by hand: PBKDF2-HMAC-SHA256, AES-256-GCM,
// SHA-256 and HMAC-SHA256. Every backend gives the same bytes for the same inputs.
//
// Thread-safety: the free functions from any thread; a Gcm256 or Sha256 belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Status.h"

namespace ombrel::platform {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;

// PBKDF2 with HMAC-SHA256 over the password's bytes as they stand: `keySize` bytes into `key`.
Status DeriveKeyPbkdf2Sha256(std::string_view password, const std::uint8_t* salt,
                             std::size_t saltSize, std::uint32_t iterations, std::uint8_t* key,
                             std::size_t keySize);

// AES-256-GCM with a 96-bit nonce and a 128-bit tag, under one key.
class Gcm256 {
 public:
  virtual ~Gcm256() = default;
  // Encrypts `data[0..size)` in place and writes the tag. False only when the library fails.
  virtual bool Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
                    std::uint8_t* data, std::size_t size, std::uint8_t* tag) = 0;
  // Decrypts `data[0..size)` in place; false when the tag does not authenticate nonce, aad and
  // data (the data are then garbage and must not be used).
  virtual bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
                    std::uint8_t* data, std::size_t size, const std::uint8_t* tag) = 0;
};
// A cipher under the 32-byte `key`.
StatusOr<std::unique_ptr<Gcm256>> NewGcm256(const std::uint8_t* key);

// SHA-256 over the pieces given to Update, in order.
class Sha256 {
 public:
  virtual ~Sha256() = default;
  virtual void Update(const void* data, std::size_t size) = 0;
  // Writes the digest and starts afresh.
  virtual void Final(std::uint8_t* digest) = 0;
};
StatusOr<std::unique_ptr<Sha256>> NewSha256();

// HMAC-SHA256 of `data` under `key` (any length): kSha256Size bytes into `mac`.
Status HmacSha256(std::string_view key, std::string_view data, std::uint8_t* mac);

}  // namespace ombrel::platform
