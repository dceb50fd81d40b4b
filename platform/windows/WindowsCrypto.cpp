// The sealed archives' primitives through CNG (bcrypt): the same bytes as the OpenSSL backend.
#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/Crypto.h"

namespace ombrel::platform {

namespace {

// Owns a CNG provider handle for the length of one function call. A constructor cannot return a
// status, so a failed open leaves the handle null, and callers must test get() before they use it.
class Algorithm {
 public:
  Algorithm(LPCWSTR name, ULONG flags) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, name, nullptr, flags))) handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  // A copy would hold the same handle, and the second destructor would close it again.
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// AES-256-GCM under one key, working in place on the caller's buffer. Init must succeed before
// Seal or Open; NewGcm256 hands out an object only after it has.
class CngGcm256 final : public Gcm256 {
 public:
  // The key goes before the provider it was made from. Either handle may still be null when Init
  // stopped partway.
  ~CngGcm256() override {
    if (key_) ::BCryptDestroyKey(key_);
    if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  bool Init(const std::uint8_t* key) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM, nullptr, 0)))
      return false;
    // The mode is set before the key is made, because the key takes its chaining mode from the
    // provider. The size is in bytes and counts the literal's closing null.
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(algorithm_, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
      return false;
    return BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(algorithm_, &key_, nullptr, 0,
                                                       const_cast<PUCHAR>(key),
                                                       static_cast<ULONG>(kGcmKeySize), 0));
  }

  bool Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
            std::uint8_t* data, std::size_t size, std::uint8_t* tag) override {
    return Run(true, nonce, aad, aadSize, data, size, tag);
  }
  bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
            std::uint8_t* data, std::size_t size, const std::uint8_t* tag) override {
    // Run takes a writable tag because sealing stores one through it; the copy keeps the caller's
    // const tag out of that path.
    std::uint8_t copy[kGcmTagSize];
    std::memcpy(copy, tag, sizeof copy);
    return Run(false, nonce, aad, aadSize, data, size, copy);
  }

 private:
  bool Run(bool encrypt, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
           std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
    // CNG lengths are 32-bit. Without this check a size of 4294967312 would be cast to 16, and
    // only the first 16 bytes would be processed.
    if (size > ULONG_MAX || aadSize > ULONG_MAX) return false;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce);
    info.cbNonce = static_cast<ULONG>(kGcmNonceSize);
    info.pbAuthData = const_cast<PUCHAR>(aad);
    info.cbAuthData = static_cast<ULONG>(aadSize);
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kGcmTagSize);
    ULONG done = 0;
    // CNG wants an output buffer apart from the input.
    std::vector<UCHAR> out(size > 0 ? size : 1);
    // The nonce travels in info, so the separate IV arguments stay empty. GCM does not pad, so
    // output and input have the same length. Encryption writes info.pbTag; decryption compares
    // against it.
    const NTSTATUS status =
        encrypt ? ::BCryptEncrypt(key_, data, static_cast<ULONG>(size), &info, nullptr, 0, out.data(),
                                  static_cast<ULONG>(size), &done, 0)
                : ::BCryptDecrypt(key_, data, static_cast<ULONG>(size), &info, nullptr, 0, out.data(),
                                  static_cast<ULONG>(size), &done, 0);
    // A tag that does not match ends here, before the copy, so data still holds the ciphertext.
    if (!BCRYPT_SUCCESS(status)) return false;
    if (size > 0) std::memcpy(data, out.data(), size);
    return true;
  }

  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// An incremental SHA-256: Init once, then Update any number of times and Final, after which the
// next message can begin on the same object.
class CngSha256 final : public Sha256 {
 public:
  ~CngSha256() override {
    if (hash_) ::BCryptDestroyHash(hash_);
    if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  bool Init() {
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
           Start();
  }
  void Update(const void* data, std::size_t size) override {
    const auto* bytes = static_cast<const UCHAR*>(data);
    while (size > 0) {
      // Pieces of at most 1 GiB fit CNG's 32-bit length: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
      const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
      ::BCryptHashData(hash_, const_cast<PUCHAR>(bytes), piece, 0);
      bytes += piece;
      size -= piece;
    }
  }
  void Final(std::uint8_t* digest) override {
    ::BCryptFinishHash(hash_, digest, static_cast<ULONG>(kSha256Size), 0);
    ::BCryptDestroyHash(hash_);
    // Cleared before Start, so the destructor cannot destroy the old handle again if no new hash
    // is made.
    hash_ = nullptr;
    Start();
  }

 private:
  bool Start() { return BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0)); }
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

Status DeriveKeyPbkdf2Sha256(std::string_view password, const std::uint8_t* salt,
                             std::size_t saltSize, std::uint32_t iterations, std::uint8_t* key,
                             std::size_t keySize) {
  if (iterations == 0 || password.size() > ULONG_MAX || saltSize > ULONG_MAX || keySize > ULONG_MAX)
    return Status::Error("key derivation parameters out of range");
  // PBKDF2 is built on HMAC, so the SHA-256 provider is opened with the HMAC flag.
  Algorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!hmac.get()) return Status::Error("HMAC-SHA256 is not available");
  if (!BCRYPT_SUCCESS(::BCryptDeriveKeyPBKDF2(
          hmac.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(password.data())),
          static_cast<ULONG>(password.size()), const_cast<PUCHAR>(salt), static_cast<ULONG>(saltSize),
          iterations, key, static_cast<ULONG>(keySize), 0)))
    return Status::Error("the key derivation failed");
  return Status::Ok();
}

StatusOr<std::unique_ptr<Gcm256>> NewGcm256(const std::uint8_t* key) {
  auto cipher = std::make_unique<CngGcm256>();
  if (!cipher->Init(key)) return Status::Error("AES-256-GCM is not available");
  return std::unique_ptr<Gcm256>(std::move(cipher));
}

StatusOr<std::unique_ptr<Sha256>> NewSha256() {
  auto hash = std::make_unique<CngSha256>();
  if (!hash->Init()) return Status::Error("SHA-256 is not available");
  return std::unique_ptr<Sha256>(std::move(hash));
}

// One-shot HMAC; mac must have room for kSha256Size bytes.
Status HmacSha256(std::string_view key, std::string_view data, std::uint8_t* mac) {
  if (key.size() > ULONG_MAX || data.size() > ULONG_MAX) return Status::Error("HMAC input too long");
  Algorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  if (!hmac.get()) return Status::Error("HMAC-SHA256 is not available");
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(hmac.get(), &hash, nullptr, 0,
                                         reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                         static_cast<ULONG>(key.size()), 0)))
    return Status::Error("HMAC-SHA256 failed");
  // The result is kept rather than returned at once, so the hash is destroyed on failure too, and
  // before hmac closes its provider.
  bool ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                            static_cast<ULONG>(data.size()), 0)) &&
            BCRYPT_SUCCESS(::BCryptFinishHash(hash, mac, static_cast<ULONG>(kSha256Size), 0));
  ::BCryptDestroyHash(hash);
  return ok ? Status::Ok() : Status::Error("HMAC-SHA256 failed");
}

}  // namespace ombrel::platform
