#include "api/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.hpp"
#include "support/testsupport.hpp"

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

TEST(CheckPasswordTest, AcceptsItsOwnHashAndRefusesAnotherPassword) {
  std::string stored = HashPassword("s3cret-passw0rd");
  EXPECT_TRUE(CheckPassword(stored, "s3cret-passw0rd"));
  EXPECT_FALSE(CheckPassword(stored, "s3cret-passw0rD"));
  EXPECT_FALSE(CheckPassword(stored, ""));
}

TEST(CheckPasswordTest, AcceptsAHashMadeByPython) {
  // A peer that stores accounts with Python's hashlib, Base64 without padding.
  auto r = tarveloquin::testing::RunProcess(
      {tarveloquin::testing::kPython, "-c",
       "import hashlib,base64\n"
       "s=bytes(range(16))\n"
       "k=hashlib.pbkdf2_hmac('sha256',b'python-made pw',s,1000,16)\n"
       "e=lambda b: base64.b64encode(b).decode().rstrip('=')\n"
       "print('pbkdf2$1000$'+e(s)+'$'+e(k),end='')\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(CheckPassword(r.out, "python-made pw")) << r.out;
  EXPECT_FALSE(CheckPassword(r.out, "python-made PW"));
}

TEST(CheckPasswordTest, MalformedStoredFormsNeverMatch) {
  const std::string salt = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  std::string saltBytes;
  for (char c = 0; c < 16; ++c) saltBytes += c;
  auto key = [&](int iterations) {
    std::string k = crypto::Base64Encode(crypto::Pbkdf2Sha256("pw", saltBytes, iterations, 16));
    while (k.back() == '=') k.pop_back();
    return k;
  };
  // Digits after the iteration count are read as C's scanner does: "1000x" is 1000.
  EXPECT_TRUE(CheckPassword("pbkdf2$1000$" + salt + "$" + key(1000), "pw"));
  EXPECT_TRUE(CheckPassword("pbkdf2$1000x$" + salt + "$" + key(1000), "pw"));
  struct Case {
    const char* name;
    std::string stored;
  };
  const Case cases[] = {
      {"three parts", "pbkdf2$1000$" + salt},
      {"five parts", "pbkdf2$1000$" + salt + "$" + key(1000) + "$"},
      {"other scheme", "scrypt$1000$" + salt + "$" + key(1000)},
      {"999 iterations", "pbkdf2$999$" + salt + "$" + key(999)},
      {"no iteration count", "pbkdf2$x$" + salt + "$" + key(1000)},
      {"padded salt", "pbkdf2$1000$" + salt + "==$" + key(1000)},
      {"salt not Base64", "pbkdf2$1000$AAEC*wQFBgcICQoLDA0ODw$" + key(1000)},
      {"empty key", "pbkdf2$1000$" + salt + "$"},
      {"huge iteration count", "pbkdf2$99999999999$" + salt + "$" + key(1000)},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(CheckPassword(c.stored, "pw")) << c.name;
}

}  // namespace
}  // namespace tarveloquin::api
