#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace tarveloquin::crypto {
namespace {

// Runs a few lines of Python (Debian's, with python3-cryptography) and returns standard output.
std::string Python(const std::string& code) {
  auto r = testing::RunProcess({testing::kPython, "-c", code});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AesGcm, InteroperatesWithPythonCryptography) {
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    std::string key = RandomBytes(keyLen);
    std::string plain = "{\"dest/password\":\"s\\u00e9cret\"}" + std::string(100, 'x');
    auto sealed = SealAesGcm(key, plain);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), kGcmNonceSize + plain.size() + kGcmTagSize);
    std::string opened = Python(
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k=bytes.fromhex('" +
        HexLower(key) + "'); d=bytes.fromhex('" + HexLower(*sealed) +
        "')\n"
        "print(AESGCM(k).decrypt(d[:12], d[12:], None).hex())");
    EXPECT_EQ(tarveloquin::testing::FromHex(opened), plain);

    std::string fromPython = Python(
        "import os\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k=bytes.fromhex('" +
        HexLower(key) +
        "'); n=os.urandom(12)\n"
        "print((n+AESGCM(k).encrypt(n, b'written by python', None)).hex())");
    auto ours = OpenAesGcm(key, tarveloquin::testing::FromHex(fromPython));
    ASSERT_TRUE(ours) << ours.error().Message();
    EXPECT_EQ(*ours, "written by python");
  }
}

TEST(AesGcm, RefusesWhatDoesNotAuthenticate) {
  std::string key = RandomBytes(32);
  auto a = SealAesGcm(key, "same");
  auto b = SealAesGcm(key, "same");
  EXPECT_NE(*a, *b);  // a fresh nonce each time

  std::string flipped = *a;
  flipped.back() ^= 1;
  struct Case {
    std::string key, data;
    const char* want;
  };
  const Case cases[] = {
      {key, std::string(11, 'x'), "ciphertext too short"},
      {key, std::string(12, 'x'), "cipher: message authentication failed"},
      {key, flipped, "cipher: message authentication failed"},
      {RandomBytes(32), *a, "cipher: message authentication failed"},
      {RandomBytes(20), *a, "crypto/aes: invalid key size 20"},
  };
  for (const auto& c : cases) {
    auto r = OpenAesGcm(c.key, c.data);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(SealAesGcm(RandomBytes(8), "x"));
}

TEST(Pbkdf2, EqualsPythonHashlib) {
  std::string salt = RandomBytes(16);
  std::string ours = Pbkdf2Sha256("correct horse", salt, 210000, 32);
  std::string theirs = Python(
      "import hashlib\nprint(hashlib.pbkdf2_hmac('sha256', b'correct horse', "
      "bytes.fromhex('" +
      HexLower(salt) + "'), 210000, 32).hex())");
  EXPECT_EQ(HexLower(ours), theirs);
}

TEST(Base64, StrictStandardForm) {
  struct Good {
    const char* text;
    std::string bytes;
  };
  const Good good[] = {{"", ""},        {"Zg==", "f"},        {"Zm8=", "fo"},
                       {"Zm9v", "foo"}, {"+/8=", "\xfb\xff"}, {"AAAA", std::string(3, '\0')}};
  for (const auto& g : good) {
    EXPECT_EQ(Base64Encode(g.bytes), g.text);
    auto d = Base64Decode(g.text);
    ASSERT_TRUE(d) << g.text;
    EXPECT_EQ(*d, g.bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                          "-_8=", "Zg==Zg==", "=Zg=", "Zm9v!"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Base64Encode(all),
            Python("import base64\nprint(base64.b64encode(bytes(range(256))).decode())"));
}

TEST(Digests, KnownVectors) {
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace tarveloquin::crypto
