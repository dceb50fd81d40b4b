// The sealed archives' primitives through OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "platform/Crypto.h"

namespace ombrel::platform {

// Implements password-based key derivation, AES-256-GCM, SHA-256 and HMAC-SHA256 on OpenSSL. Key
// derivation and the MAC are single calls, while the cipher and the hash are objects that own
// OpenSSL contexts and are handed out only once their Init has succeeded. The cipher keeps one
// keyed context per direction and restarts it with a new nonce for each message. Sizes passed to
// OpenSSL as int are checked against INT_MAX first.
Status DeriveKeyPbkdf2Sha256(std::string_view password, const std::uint8_t* salt,
                             std::size_t saltSize, std::uint32_t iterations, std::uint8_t* key,
                             std::size_t keySize) {
  // These checks must precede the casts below: 2147483648, for example, does not fit a 32-bit int.
  if (iterations == 0 || iterations > INT_MAX || password.size() > INT_MAX || saltSize > INT_MAX ||
      keySize > INT_MAX)
    return Status::Error("key derivation parameters out of range");
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                        static_cast<int>(saltSize), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(keySize), key) != 1)
    return Status::Error("the key derivation failed");
  return Status::Ok();
}

namespace {

class OpenSslGcm256 final : public Gcm256 {
 public:
  explicit OpenSslGcm256(const std::uint8_t* key) {
    for (std::size_t k = 0; k < kGcmKeySize; ++k) key_[k] = key[k];
  }
  ~OpenSslGcm256() override {
    // Either context may be null here, as Init can fail halfway and the object is then destroyed.
    if (encrypt_) EVP_CIPHER_CTX_free(encrypt_);
    if (decrypt_) EVP_CIPHER_CTX_free(decrypt_);
    // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(key_, sizeof key_);
  }

  bool Init() {
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    // The key is set once, with no nonce yet; Seal and Open supply one per message.
    return encrypt_ && decrypt_ &&
           EVP_EncryptInit_ex(encrypt_, EVP_aes_256_gcm(), nullptr, key_, nullptr) == 1 &&
           EVP_DecryptInit_ex(decrypt_, EVP_aes_256_gcm(), nullptr, key_, nullptr) == 1;
  }

  // Encrypts data in place and writes kGcmTagSize bytes to tag. The caller must never use the same
  // nonce twice under one key, as GCM loses its protection then.
  bool Seal(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
            std::uint8_t* data, std::size_t size, std::uint8_t* tag) override {
    int n = 0;
    if (size > INT_MAX || aadSize > INT_MAX) return false;
    if (EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // A null output marks the bytes as authenticated but not encrypted; they must go in before the
    // data.
    if (aadSize > 0 && EVP_EncryptUpdate(encrypt_, nullptr, &n, aad, static_cast<int>(aadSize)) != 1)
      return false;
    if (size > 0 && EVP_EncryptUpdate(encrypt_, data, &n, data, static_cast<int>(size)) != 1)
      return false;
    // GCM adds no bytes here, but the tag can be fetched only after this call.
    if (EVP_EncryptFinal_ex(encrypt_, data + size, &n) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) == 1;
  }

  // Decrypts in place, so data is already overwritten when the tag is compared at the end; after
  // false its contents must be discarded.
  bool Open(const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadSize,
            std::uint8_t* data, std::size_t size, const std::uint8_t* tag) override {
    int n = 0;
    if (size > INT_MAX || aadSize > INT_MAX) return false;
    if (EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (aadSize > 0 && EVP_DecryptUpdate(decrypt_, nullptr, &n, aad, static_cast<int>(aadSize)) != 1)
      return false;
    if (size > 0 && EVP_DecryptUpdate(decrypt_, data, &n, data, static_cast<int>(size)) != 1)
      return false;
    std::uint8_t expected[kGcmTagSize];
    // The control call takes a non-const pointer, hence the copy.
    for (std::size_t k = 0; k < kGcmTagSize; ++k) expected[k] = tag[k];
    if (EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected) != 1)
      return false;
    return EVP_DecryptFinal_ex(decrypt_, data + size, &n) == 1;
  }

 private:
  std::uint8_t key_[kGcmKeySize];
  EVP_CIPHER_CTX* encrypt_ = nullptr;
  EVP_CIPHER_CTX* decrypt_ = nullptr;
};

class OpenSslSha256 final : public Sha256 {
 public:
  ~OpenSslSha256() override {
    if (context_) EVP_MD_CTX_free(context_);
  }
  bool Init() {
    context_ = EVP_MD_CTX_new();
    return context_ && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
  }
  void Update(const void* data, std::size_t size) override { EVP_DigestUpdate(context_, data, size); }
  void Final(std::uint8_t* digest) override {
    unsigned int n = 0;
    EVP_DigestFinal_ex(context_, digest, &n);
    // Starts afresh, so the same object can hash another message after Final.
    EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
  }

 private:
  EVP_MD_CTX* context_ = nullptr;
};

}  // namespace

StatusOr<std::unique_ptr<Gcm256>> NewGcm256(const std::uint8_t* key) {
  auto cipher = std::make_unique<OpenSslGcm256>(key);
  if (!cipher->Init()) return Status::Error("AES-256-GCM is not available");
  return std::unique_ptr<Gcm256>(std::move(cipher));
}

StatusOr<std::unique_ptr<Sha256>> NewSha256() {
  auto hash = std::make_unique<OpenSslSha256>();
  if (!hash->Init()) return Status::Error("SHA-256 is not available");
  return std::unique_ptr<Sha256>(std::move(hash));
}

Status HmacSha256(std::string_view key, std::string_view data, std::uint8_t* mac) {
  if (key.size() > INT_MAX) return Status::Error("HMAC key too long");
  unsigned int length = 0;
  // The caller's mac buffer must hold kSha256Size bytes.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length) == nullptr ||
      length != kSha256Size)
    return Status::Error("HMAC-SHA256 failed");
  return Status::Ok();
}

}  // namespace ombrel::platform
