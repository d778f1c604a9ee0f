#include "crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>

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

TEST(Digests, Md5Sha1AndTheirHmacs) {
  struct Case {
    HashAlgorithm algorithm;
    std::string_view digest, hmac;  // of "abc", and keyed "key" over the fox sentence
  };
  const Case cases[] = {
      {HashAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72", "80070713463e7749b90c2dc24911e275"},
      {HashAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d",
       "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
      {HashAlgorithm::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexLower(Digest(c.algorithm, "abc")), c.digest);
    EXPECT_EQ(DigestSize(c.algorithm), c.digest.size() / 2);
    EXPECT_EQ(HexLower(Hmac(c.algorithm, "key", "The quick brown fox jumps over the lazy dog")),
              c.hmac);
    // Fed in pieces, the same digest.
    Hasher h(c.algorithm);
    h.Update("a");
    h.Update("");
    h.Update("bc");
    EXPECT_EQ(HexLower(h.Finish()), c.digest);
  }
  EXPECT_EQ(Md5("abc"), Digest(HashAlgorithm::kMd5, "abc"));
  EXPECT_EQ(HmacSha1("k", "d"), Hmac(HashAlgorithm::kSha1, "k", "d"));
  // An empty key is a key (RFC 2104 pads it with zeros).
  EXPECT_EQ(HexLower(HmacMd5("", "")), "74e6f7298a9c2d168935f58c001bad88");
}

TEST(Ciphers, DesCbcAndAesCfbKnownAnswers) {
  // From openssl enc -des-cbc (with the legacy provider) and -aes-128-cfb, no padding.
  const std::string desKey = tarveloquin::testing::FromHex("0102030405060708");
  const std::string desIv = tarveloquin::testing::FromHex("1112131415161718");
  const std::string desCipher =
      tarveloquin::testing::FromHex("a7476fc8fc8db28ebccd3870e8e085d442f38a800c2103da");
  ASSERT_TRUE(DesAvailable());
  auto des = DesCbcEncrypt(desKey, desIv, "0123456789abcdef01234567");
  ASSERT_TRUE(des) << des.error().Message();
  EXPECT_EQ(HexLower(*des), HexLower(desCipher));
  EXPECT_EQ(*DesCbcDecrypt(desKey, desIv, desCipher), "0123456789abcdef01234567");

  const std::string aesKey = tarveloquin::testing::FromHex("000102030405060708090a0b0c0d0e0f");
  const std::string aesIv = tarveloquin::testing::FromHex("101112131415161718191a1b1c1d1e1f");
  auto aes = Aes128CfbEncrypt(aesKey, aesIv, "The quick brown fox jumps");
  ASSERT_TRUE(aes) << aes.error().Message();
  EXPECT_EQ(HexLower(*aes), "53968a5490a06a0dfb2e8c63e1e3fcb351bdce482f8b6c202e");
  EXPECT_EQ(*Aes128CfbDecrypt(aesKey, aesIv, *aes), "The quick brown fox jumps");
  EXPECT_EQ(*Aes128CfbEncrypt(aesKey, aesIv, ""), "");

  struct Case {
    base::Result<std::string> got;
    std::string_view want;
  };
  const Case cases[] = {
      {DesCbcEncrypt(desKey, desIv, "0123456"),
       "crypto: DES-CBC data is not a whole number of 8-byte blocks"},
      {DesCbcDecrypt("short", desIv, desCipher), "crypto: DES-CBC needs a 8-byte key, got 5"},
      {DesCbcEncrypt(desKey, "iv", "01234567"),
       "crypto: DES-CBC needs a 8-byte initialization vector, got 2"},
      {Aes128CfbEncrypt(desKey, aesIv, "x"), "crypto: AES-128-CFB needs a 16-byte key, got 8"},
      {Aes128CfbDecrypt(aesKey, desIv, "x"),
       "crypto: AES-128-CFB needs a 16-byte initialization vector, got 8"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

// Run in a child whose OpenSSL finds no provider modules: 0 when DES fails with its sentence and
// leaves nothing on the thread's OpenSSL error queue, where a later TLS call on the same thread
// would take it for its own failure.
int DesFailsWithoutLeftoverErrors() {
  setenv("OPENSSL_MODULES", "/nonexistent-openssl-modules", 1);
  ERR_clear_error();
  auto des = DesCbcEncrypt(std::string(8, 'k'), std::string(8, 'i'), std::string(8, 'd'));
  const bool refused =
      !des && des.error().Message() ==
                  "crypto: DES-CBC is unavailable (OpenSSL's legacy provider did not load)";
  return refused && ERR_peek_error() == 0 ? 0 : 1;
}

TEST(Ciphers, DesWithoutTheLegacyProviderLeavesNoQueuedError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(DesFailsWithoutLeftoverErrors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarveloquin::crypto
