#include "api/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"

namespace tarveloquin::api {
namespace {

std::vector<std::string> SplitDollar(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find('$', start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string Padded(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return text;
}

TEST(HashPasswordTest, StoredFormRecomputesFromItsSalt) {
  // Two-byte characters: the key is derived from the UTF-8 bytes as given.
  const std::string password = "correct horse \xc3\xa9\xc3\xa9";
  std::string stored = HashPassword(password);
  auto parts = SplitDollar(stored);
  ASSERT_EQ(parts.size(), 4u) << stored;
  EXPECT_EQ(parts[0], "pbkdf2");
  EXPECT_EQ(parts[1], "210000");
  EXPECT_EQ(parts[2].find('='), std::string::npos);
  EXPECT_EQ(parts[3].find('='), std::string::npos);
  auto salt = crypto::Base64Decode(Padded(parts[2]));
  auto key = crypto::Base64Decode(Padded(parts[3]));
  ASSERT_TRUE(salt && key);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(*key, crypto::Pbkdf2Sha256(password, *salt, 210000, 32));
}

TEST(HashPasswordTest, EveryCallTakesAFreshSalt) {
  EXPECT_NE(SplitDollar(HashPassword("same password"))[2],
            SplitDollar(HashPassword("same password"))[2]);
}

}  // namespace
}  // namespace tarveloquin::api
