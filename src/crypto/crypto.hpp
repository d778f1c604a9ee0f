// Cryptographic primitives on OpenSSL: AES-GCM sealing, PBKDF2-SHA-256, strict Base64, digests
// (SHA-256, SHA-1, MD5) and their HMACs, Ed25519 verification, the block ciphers older protocols
// still need (DES-CBC, AES-128-CFB) and random bytes. Byte strings travel as std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// A fresh random 12-byte nonce, then the AES-GCM ciphertext with its 16-byte tag; no additional
// data. The key's length picks AES-128, -192 or -256 (16, 24 or 32 bytes).
base::Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext);
// The reverse of SealAesGcm: "ciphertext too short" below 12 bytes, and
// "cipher: message authentication failed" when the data or key does not match.
base::Result<std::string> OpenAesGcm(std::string_view key, std::string_view data);

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t keyLength);

std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// MD5 and SHA-1 remain only for protocols that are defined on them; nothing new uses them.
enum class HashAlgorithm : unsigned char { kMd5, kSha1, kSha256 };

// The digest size in bytes: 16, 20 or 32.
std::size_t DigestSize(HashAlgorithm algorithm);
std::string Digest(HashAlgorithm algorithm, std::string_view data);
std::string Hmac(HashAlgorithm algorithm, std::string_view key, std::string_view data);
inline std::string Md5(std::string_view data) { return Digest(HashAlgorithm::kMd5, data); }
inline std::string Sha1(std::string_view data) { return Digest(HashAlgorithm::kSha1, data); }
inline std::string HmacMd5(std::string_view key, std::string_view data) {
  return Hmac(HashAlgorithm::kMd5, key, data);
}
inline std::string HmacSha1(std::string_view key, std::string_view data) {
  return Hmac(HashAlgorithm::kSha1, key, data);
}

// A digest fed in pieces, for inputs too long to hold at once. Owned by one caller.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed; the hasher is spent afterwards.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
  HashAlgorithm algorithm_;
};

// DES in CBC mode (8-byte key and initialization vector) without padding: the data must be a
// whole number of 8-byte blocks. DES is only in OpenSSL's "legacy" provider, which is loaded once
// into a library context of its own (the rest of the process is not affected); without it both
// fail with "crypto: DES-CBC is unavailable (OpenSSL's legacy provider did not load)".
base::Result<std::string> DesCbcEncrypt(std::string_view key, std::string_view iv,
                                        std::string_view data);
base::Result<std::string> DesCbcDecrypt(std::string_view key, std::string_view iv,
                                        std::string_view data);
// Whether DES-CBC can be used in this process.
bool DesAvailable();

// AES-128 in CFB mode with 128-bit feedback (16-byte key and initialization vector); the output
// is as long as the input.
base::Result<std::string> Aes128CfbEncrypt(std::string_view key, std::string_view iv,
                                           std::string_view data);
base::Result<std::string> Aes128CfbDecrypt(std::string_view key, std::string_view iv,
                                           std::string_view data);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict: the standard alphabet only, length a multiple of four, correct padding, no blanks or
// line breaks, and unused bits zero.
base::Result<std::string> Base64Decode(std::string_view text);

// Ed25519 (pure, without context or pre-hash): true when `signature` (64 bytes) is the signature
// of `message` under `publicKey` (32 raw bytes). A key or signature of another length, a key that
// is no curve point, or a signature that does not verify all give false; nothing throws or logs.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// Bytes from the system's secure random source (aborts if the source fails, which it does not
// on a working system).
std::string RandomBytes(std::size_t n);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);
inline std::string HexLower(std::span<const std::uint8_t> bytes) {
  return HexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Equal in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarveloquin::crypto
