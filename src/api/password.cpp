#include "api/password.hpp"

#include <fmt/format.h>

#include "crypto/crypto.hpp"

namespace tarveloquin::api {

namespace {

std::string UnpaddedBase64(std::string_view bytes) {
  std::string text = crypto::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

std::string HashPassword(std::string_view password) {
  std::string salt = crypto::RandomBytes(kPasswordSaltBytes);
  std::string key = crypto::Pbkdf2Sha256(password, salt, kPasswordIterations, kPasswordKeyBytes);
  return fmt::format("pbkdf2${}${}${}", kPasswordIterations, UnpaddedBase64(salt),
                     UnpaddedBase64(key));
}

}  // namespace tarveloquin::api
