// The stored form of an account's password.
#pragma once

#include <string>
#include <string_view>

namespace tarveloquin::api {

inline constexpr int kPasswordIterations = 210000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordKeyBytes = 32;

// "pbkdf2$<iterations>$<salt>$<key>": PBKDF2-HMAC-SHA-256 with 210000 iterations over a fresh
// random 16-byte salt, giving a 32-byte key; salt and key in unpadded standard Base64.
std::string HashPassword(std::string_view password);

// True when `password` matches a stored form: "pbkdf2", an iteration count of at least 1000
// (digits after it ignored), and salt and key in unpadded standard Base64. Other iteration
// counts and key lengths than new hashes use still verify; keys compare in constant time.
bool CheckPassword(std::string_view stored, std::string_view password);

}  // namespace tarveloquin::api
