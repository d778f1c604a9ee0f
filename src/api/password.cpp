#include "api/password.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "crypto/crypto.hpp"

namespace tarveloquin::api {

namespace {

std::string UnpaddedBase64(std::string_view bytes) {
  std::string text = crypto::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

base::Result<std::string> DecodeUnpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return base::Fail("not unpadded Base64");
  }
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  return crypto::Base64Decode(padded);
}

// The decimal number at the start of `text`, as a C scanner reads it (blanks and one sign
// first; what follows the digits is ignored).
std::optional<std::int64_t> LeadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  if (digits == 0 || value > std::numeric_limits<int>::max()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

bool CheckPassword(std::string_view stored, std::string_view password) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = stored.find('$', pos);
    parts.push_back(stored.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2") return false;
  std::optional<std::int64_t> iterations = LeadingInt(parts[1]);
  if (!iterations || *iterations < 1000) return false;
  auto salt = DecodeUnpadded(parts[2]);
  auto key = DecodeUnpadded(parts[3]);
  if (!salt || !key || key->empty()) return false;
  std::string derived =
      crypto::Pbkdf2Sha256(password, *salt, static_cast<int>(*iterations), key->size());
  return derived.size() == key->size() && crypto::ConstantTimeEqual(derived, *key);
}

std::string HashPassword(std::string_view password) {
  std::string salt = crypto::RandomBytes(kPasswordSaltBytes);
  std::string key = crypto::Pbkdf2Sha256(password, salt, kPasswordIterations, kPasswordKeyBytes);
  return fmt::format("pbkdf2${}${}${}", kPasswordIterations, UnpaddedBase64(salt),
                     UnpaddedBase64(key));
}

}  // namespace tarveloquin::api
