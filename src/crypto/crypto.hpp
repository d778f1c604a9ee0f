// Cryptographic primitives on OpenSSL: AES-GCM sealing, PBKDF2-SHA-256, strict Base64, SHA-256,
// HMAC and random bytes. Byte strings travel as std::string.
#pragma once

#include <cstddef>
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

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict: the standard alphabet only, length a multiple of four, correct padding, no blanks or
// line breaks, and unused bits zero.
base::Result<std::string> Base64Decode(std::string_view text);

// Bytes from the system's secure random source (aborts if the source fails, which it does not
// on a working system).
std::string RandomBytes(std::size_t n);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

// Equal in time that does not depend on where the inputs differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tarveloquin::crypto
