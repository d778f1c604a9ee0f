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

TEST(Ed25519, VerifiesTheStandardVectorsAndNothingElse) {
  // RFC 8032 section 7.1, tests 1 and 2.
  const std::string key1 =
      testing::FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = testing::FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b4"
      "6bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 =
      testing::FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string msg2 = "\x72";
  const std::string sig2 = testing::FromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d"
      "8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(VerifyEd25519(key1, "", sig1));
  EXPECT_TRUE(VerifyEd25519(key2, msg2, sig2));

  auto flipped = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* what;
    std::string key, message, signature;
  };
  const Case refused[] = {
      {"another key", key1, msg2, sig2},
      {"another message", key2, "\x73", sig2},
      {"a longer message", key2, msg2 + std::string(1, '\0'), sig2},
      {"R changed", key2, msg2, flipped(sig2, 0)},
      {"S changed", key2, msg2, flipped(sig2, 40)},
      {"key changed", flipped(key2, 5), msg2, sig2},
      // S + L: the same point equation holds, but S is not below the group order.
      {"S not reduced", key2, msg2,
       testing::FromHex(
           "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69daf52db741597"
           "8abc61b2c2eb6aeebfca0387b2eaeb4302aeeb00d291612bb0c10")},
      {"key of 31 bytes", key2.substr(1), msg2, sig2},
      {"key of 33 bytes", key2 + std::string(1, '\0'), msg2, sig2},
      {"signature of 63 bytes", key2, msg2, sig2.substr(0, 63)},
      {"signature of 65 bytes", key2, msg2, sig2 + std::string(1, '\0')},
      {"empty signature", key2, msg2, ""},
      {"all-zero key and signature", std::string(32, '\0'), msg2, std::string(64, '\0')},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(VerifyEd25519(c.key, c.message, c.signature)) << c.what;
    EXPECT_EQ(ERR_peek_error(), 0UL) << c.what << ": a refusal left an OpenSSL error queued";
  }
}

// A second implementation signs a long message with a fresh key; OpenSSL's verification here
// must agree with it.
TEST(Ed25519, VerifiesPythonCryptographySignatures) {
  const std::string out = Python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "k = Ed25519PrivateKey.generate()\n"
      "m = bytes(range(256)) * 40\n"
      "pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "print(pub.hex() + ' ' + k.sign(m).hex())");
  const std::size_t blank = out.find(' ');
  ASSERT_NE(blank, std::string::npos) << out;
  std::string message;
  for (int i = 0; i < 40; ++i) {
    for (int b = 0; b < 256; ++b) message.push_back(static_cast<char>(b));
  }
  const std::string key = testing::FromHex(out.substr(0, blank));
  const std::string sig = testing::FromHex(out.substr(blank + 1));
  EXPECT_TRUE(VerifyEd25519(key, message, sig));
  message.back() = 'x';
  EXPECT_FALSE(VerifyEd25519(key, message, sig));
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
