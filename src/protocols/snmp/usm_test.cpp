#include "protocols/snmp/usm.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

Bytes UsmHex(std::string_view hex) { return testing::BytesFromHex(hex); }
std::string UsmShow(ByteView b) { return base::HexSpaced(b); }

TEST(SnmpUsm, ValidateChecksSettingsInOrder) {
  const USMConfig good{.userName = "ops",
                       .securityLevel = "authPriv",
                       .authProtocol = "sha",
                       .authPassword = "maplesyrup",
                       .privProtocol = "aes",
                       .privPassword = "pancakes!"};
  struct Case {
    std::string_view name;
    std::function<void(USMConfig&)> change;
    std::string_view want;  // empty: valid
  };
  const Case cases[] = {
      {"authPriv, protocols in lower case", [](USMConfig&) {}, ""},
      {"authPriv with DES and MD5",
       [](USMConfig& c) { c.privProtocol = "DES", c.authProtocol = "MD5"; }, ""},
      {"authNoPriv ignores privacy",
       [](USMConfig& c) {
         c.securityLevel = "authNoPriv", c.privProtocol = "3DES", c.privPassword = "";
       },
       ""},
      {"noAuthNoPriv checks nothing else",
       [](USMConfig& c) {
         c = USMConfig{.securityLevel = "noAuthNoPriv", .authProtocol = "SHA512"};
       },
       ""},
      {"level in lower case", [](USMConfig& c) { c.securityLevel = "authpriv"; },
       R"(snmp: unknown security level "authpriv" (use noAuthNoPriv, authNoPriv, authPriv))"},
      {"no level", [](USMConfig& c) { c.securityLevel = ""; },
       R"(snmp: unknown security level "" (use noAuthNoPriv, authNoPriv, authPriv))"},
      {"no user", [](USMConfig& c) { c.userName = ""; }, R"(snmp: v3 authPriv needs a "user")"},
      {"no auth pass phrase",
       [](USMConfig& c) { c.securityLevel = "authNoPriv", c.authPassword = ""; },
       R"(snmp: v3 authNoPriv needs an "authPassword")"},
      {"short auth pass phrase", [](USMConfig& c) { c.authPassword = "seven77"; },
       "snmp: v3 pass phrases need at least 8 characters"},
      {"unknown auth protocol", [](USMConfig& c) { c.authProtocol = "SHA256"; },
       R"(snmp: unknown auth protocol "SHA256" (use MD5, SHA))"},
      {"empty auth protocol", [](USMConfig& c) { c.authProtocol = ""; },
       R"(snmp: unknown auth protocol "" (use MD5, SHA))"},
      {"no priv pass phrase", [](USMConfig& c) { c.privPassword = ""; },
       R"(snmp: v3 authPriv needs a "privPassword")"},
      {"short priv pass phrase", [](USMConfig& c) { c.privPassword = "x"; },
       "snmp: v3 pass phrases need at least 8 characters"},
      {"unknown priv protocol", [](USMConfig& c) { c.privProtocol = "3des"; },
       R"(snmp: unknown privacy protocol "3des" (use DES, AES))"},
  };
  for (const auto& c : cases) {
    USMConfig cfg = good;
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // Pass phrases never appear in a message.
    if (!cfg.authPassword.empty()) {
      EXPECT_EQ(st.error().Message().find(cfg.authPassword), std::string::npos) << c.name;
    }
    if (!cfg.privPassword.empty()) {
      EXPECT_EQ(st.error().Message().find(cfg.privPassword), std::string::npos) << c.name;
    }
  }
}

TEST(SnmpUsm, KeysFromPassPhrasesMatchPublishedValues) {
  // The worked examples of the password-to-key and localization algorithms (RFC 3414 A.3).
  const Bytes engine = UsmHex("00 00 00 00 00 00 00 00 00 00 00 02");
  struct Case {
    crypto::HashAlgorithm hash;
    std::string_view ku, localized;
  };
  const Case cases[] = {
      {crypto::HashAlgorithm::kMd5, "9F AF 32 83 88 4E 92 83 4E BC 98 47 D8 ED D9 63",
       "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B"},
      {crypto::HashAlgorithm::kSha1, "9F B5 CC 03 81 49 7B 37 93 52 89 39 FF 78 8D 5D 79 14 52 11",
       "66 95 FE BC 92 88 E3 62 82 23 5F C7 15 1F 12 84 97 B3 8F 3F"},
  };
  for (const auto& c : cases) {
    const Bytes ku = PasswordToKey(c.hash, "maplesyrup");
    EXPECT_EQ(UsmShow(ku), c.ku);
    EXPECT_EQ(UsmShow(LocalizeKey(c.hash, ku, engine)), c.localized);
  }
  EXPECT_TRUE(PasswordToKey(crypto::HashAlgorithm::kSha1, "").empty());

  // The stream is exactly 1 MiB of the pass phrase repeated, whatever its length: one character,
  // a length that does not divide 1 MiB, and one longer than the pieces it is hashed in.
  for (std::size_t len : {1u, 7u, 64u, 70001u}) {
    std::string pass;
    for (std::size_t i = 0; i < len; ++i) pass.push_back(static_cast<char>('a' + i % 23));
    std::string stream;
    while (stream.size() < 1048576) stream += pass;
    stream.resize(1048576);
    EXPECT_EQ(UsmShow(PasswordToKey(crypto::HashAlgorithm::kMd5, pass)),
              base::HexSpaced(crypto::Md5(stream)))
        << len;
  }
  // The hash follows the authentication protocol, in any case; anything but MD5 is SHA-1.
  EXPECT_EQ(AuthHash({.authProtocol = "md5"}), crypto::HashAlgorithm::kMd5);
  EXPECT_EQ(AuthHash({.authProtocol = "SHA"}), crypto::HashAlgorithm::kSha1);
  EXPECT_EQ(AuthHash({.authProtocol = ""}), crypto::HashAlgorithm::kSha1);
}

TEST(SnmpUsm, EngineCacheDerivesOncePerPassPhraseAndEngine) {
  EngineCache cache;
  EXPECT_TRUE(cache.Get().id.empty());
  const USMConfig user{.authProtocol = "MD5", .authPassword = "maplesyrup"};
  const Bytes a = UsmHex("00 00 00 00 00 00 00 00 00 00 00 02");
  const Bytes b = UsmHex("80 00 1F 88 04 01");
  const UsmKeys ka = cache.KeysFor(a, user);
  EXPECT_EQ(UsmShow(ka.auth), "52 6F 5E ED 9F CC E2 6F 89 64 C2 93 07 87 D8 2B");
  EXPECT_TRUE(ka.priv.empty());  // no privacy pass phrase

  // Later settings do not change the keys derived from the first ones.
  USMConfig changed = user;
  changed.authPassword = "another pass phrase";
  changed.privPassword = "a privacy phrase";
  EXPECT_EQ(cache.KeysFor(a, changed).auth, ka.auth);
  const UsmKeys kb = cache.KeysFor(b, changed);
  const Bytes ku = PasswordToKey(crypto::HashAlgorithm::kMd5, "maplesyrup");
  EXPECT_EQ(kb.auth, LocalizeKey(crypto::HashAlgorithm::kMd5, ku, b));
  // A pass phrase that was missing at first is taken when it comes.
  EXPECT_EQ(kb.priv,
            LocalizeKey(crypto::HashAlgorithm::kMd5,
                        PasswordToKey(crypto::HashAlgorithm::kMd5, "a privacy phrase"), b));

  cache.SetEngine(b, 4, 1000);
  cache.SetTime(5, 12);
  const auto engine = cache.Get();
  EXPECT_EQ(engine.id, b);
  EXPECT_EQ(engine.boots, 5);
  EXPECT_EQ(engine.time, 12);
}

TEST(SnmpUsm, PrivacyKnownAnswers) {
  // Known answers from openssl enc: DES-CBC with key 0102030405060708 and vector
  // 1112131415161718; AES-128-CFB with key 000102…0F and vector 101112…1F.
  {
    // The vector is key octets 8-15 XOR the salt; a zero salt leaves them as they are.
    const Bytes key = UsmHex("01 02 03 04 05 06 07 08 11 12 13 14 15 16 17 18");
    const UsmParams params{.privParams = Bytes(8, 0)};
    auto plain = DecryptScopedPDU(key, UsmHex("a7476fc8fc8db28ebccd3870e8e085d442f38a800c2103da"),
                                  {.privProtocol = "des"}, params);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(AsText(*plain), "0123456789abcdef01234567");
  }
  {
    const Bytes key = UsmHex("000102030405060708090a0b0c0d0e0f");
    // The vector is boots, time and the salt.
    const UsmParams params{
        .boots = 0x10111213, .time = 0x14151617, .privParams = UsmHex("18191a1b1c1d1e1f")};
    auto plain = DecryptScopedPDU(key, UsmHex("53968a5490a06a0dfb2e8c63e1e3fcb351bdce482f8b6c202e"),
                                  {.privProtocol = "AES"}, params);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(AsText(*plain), "The quick brown fox jumps");
  }
}

TEST(SnmpUsm, PrivacyRoundTripsWithFreshSalts) {
  const Bytes md5Key = PasswordToKey(crypto::HashAlgorithm::kMd5, "privacy phrase");
  const Bytes shaKey = LocalizeKey(crypto::HashAlgorithm::kSha1,
                                   PasswordToKey(crypto::HashAlgorithm::kSha1, "privacy phrase"),
                                   UsmHex("80 00 1F 88 01"));
  ASSERT_EQ(md5Key.size(), 16u);
  ASSERT_EQ(shaKey.size(), 20u);
  const Bytes scoped(21, 0x42);
  const UsmParams params{.boots = 0x01020304, .time = 99};
  struct Case {
    std::string_view protocol;
    const Bytes* key;
    std::size_t size;
  };
  const Case cases[] = {
      {"DES", &md5Key, 24},  // padded with zero octets to whole blocks
      {"DES", &shaKey, 24},  // octets 16-19 of a SHA-1 key are unused
      {"AES", &md5Key, 21},
      {"aes", &shaKey, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.key->size()));
    const USMConfig user{.privProtocol = std::string(c.protocol)};
    auto one = EncryptScopedPDU(*c.key, scoped, user, params);
    auto two = EncryptScopedPDU(*c.key, scoped, user, params);
    ASSERT_TRUE(one) << one.error().Message();
    ASSERT_TRUE(two);
    EXPECT_EQ(one->data.size(), c.size);
    ASSERT_EQ(one->salt.size(), 8u);
    EXPECT_NE(one->salt, two->salt);
    EXPECT_NE(one->data, two->data);
    if (base::AsciiUpper(c.protocol) == "DES") {
      // The DES salt begins with the engine boots.
      EXPECT_EQ(UsmShow(ByteView(one->salt).first(4)), "01 02 03 04");
    }
    UsmParams received = params;
    received.privParams = one->salt;
    auto plain = DecryptScopedPDU(*c.key, one->data, user, received);
    ASSERT_TRUE(plain) << plain.error().Message();
    Bytes want = scoped;
    want.resize(c.size, 0);
    EXPECT_EQ(*plain, want);
    // Only the first 16 octets of a key count.
    Bytes longer = *c.key;
    longer.push_back(0x77);
    EXPECT_EQ(*DecryptScopedPDU(longer, one->data, user, received), want);
  }
}

TEST(SnmpUsm, PrivacyRefusals) {
  const Bytes key(16, 1);
  const UsmParams eight{.privParams = Bytes(8, 0)};
  const USMConfig des{.privProtocol = "DES"};
  const USMConfig aes{.privProtocol = "AES"};
  const USMConfig other{.privProtocol = "3DES"};
  struct Case {
    std::string_view name;
    base::Error got;
    std::string_view want;
  };
  auto enc = [](ByteView k, const USMConfig& u) {
    return EncryptScopedPDU(k, Bytes(5, 0), u, {}).error();
  };
  auto dec = [](ByteView k, ByteView data, const USMConfig& u, const UsmParams& p) {
    return DecryptScopedPDU(k, data, u, p).error();
  };
  const Case cases[] = {
      {"encrypt without a key", enc({}, aes), "snmp: privacy key is too short (0 bytes)"},
      {"encrypt with 15 octets", enc(Bytes(15, 1), des),
       "snmp: privacy key is too short (15 bytes)"},
      {"encrypt, unknown protocol", enc(key, other), R"(snmp: unknown privacy protocol "3DES")"},
      {"decrypt with 15 octets", dec(Bytes(15, 1), Bytes(8, 0), des, eight),
       "snmp: privacy key is too short"},
      {"no salt", dec(key, Bytes(8, 0), aes, {}),
       "snmp: privacy parameters must be 8 octets, got 0"},
      {"long salt", dec(key, Bytes(8, 0), des, {.privParams = Bytes(16, 0)}),
       "snmp: privacy parameters must be 8 octets, got 16"},
      {"decrypt, unknown protocol", dec(key, Bytes(8, 0), other, eight),
       R"(snmp: unknown privacy protocol "3DES")"},
      {"DES ciphertext off the block size", dec(key, Bytes(13, 0), des, eight),
       "snmp: DES ciphertext is not a multiple of the block size"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.Message(), c.want) << c.name;
}

TEST(SnmpUsm, VerifyAuthChecksTheCodeWhereTheMessageCarriesIt) {
  const Bytes key = PasswordToKey(crypto::HashAlgorithm::kSha1, "maplesyrup");
  const USMConfig sha{.authProtocol = "SHA"};
  // A stand-in message: some octets, the 12-octet field at offset 10, more octets.
  Bytes message(40, 0x33);
  std::fill_n(message.begin() + 10, 12, 0);
  const Bytes code = AuthenticationCode(crypto::HashAlgorithm::kSha1, key, message);
  ASSERT_EQ(code.size(), 12u);
  const std::string mac = crypto::HmacSha1(AsText(key), AsText(message));
  EXPECT_EQ(AsText(code), mac.substr(0, 12));
  std::copy(code.begin(), code.end(), message.begin() + 10);
  EXPECT_TRUE(VerifyAuth(key, message, code, 10, sha));

  const std::string wrong =
      "snmp: authentication failed — the message digest does not match (wrong authPassword, auth "
      "protocol, or the message was altered)";
  Bytes altered = message;
  altered[39] ^= 1;
  Bytes wrongKey = key;
  wrongKey[0] ^= 1;
  struct Case {
    std::string_view name;
    base::Status got;
    std::string_view want;
  };
  const Case cases[] = {
      {"altered message", VerifyAuth(key, altered, code, 10, sha), wrong},
      {"wrong key", VerifyAuth(wrongKey, message, code, 10, sha), wrong},
      {"wrong hash", VerifyAuth(key, message, code, 10, {.authProtocol = "MD5"}), wrong},
      {"no key", VerifyAuth({}, message, code, 10, sha), wrong},
      {"short parameters", VerifyAuth(key, message, ByteView(code).first(11), 10, sha),
       "snmp: authentication parameters must be 12 octets, got 11"},
      {"empty parameters", VerifyAuth(key, message, {}, 10, sha),
       "snmp: authentication parameters must be 12 octets, got 0"},
      {"offset elsewhere", VerifyAuth(key, message, code, 9, sha),
       "snmp: could not locate the authentication parameters in the message"},
      {"offset past the end", VerifyAuth(key, message, code, 30, sha),
       "snmp: could not locate the authentication parameters in the message"},
      {"offset far past the end", VerifyAuth(key, message, code, 1000, sha),
       "snmp: could not locate the authentication parameters in the message"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
}

// Run in a child whose OpenSSL finds no provider modules: 0 when DES fails with its sentence and
// AES still works.
int DesWithoutLegacyProvider() {
  setenv("OPENSSL_MODULES", "/nonexistent-openssl-modules", 1);
  const Bytes key(16, 7);
  auto des = EncryptScopedPDU(key, Bytes(8, 1), {.privProtocol = "DES"}, {});
  auto aes = EncryptScopedPDU(key, Bytes(8, 1), {.privProtocol = "AES"}, {});
  const bool ok = !des &&
                  des.error().Message() ==
                      "snmp: DES key: crypto: DES-CBC is unavailable (OpenSSL's legacy provider "
                      "did not load)" &&
                  aes.has_value() && !crypto::DesAvailable();
  return ok ? 0 : 1;
}

TEST(SnmpUsm, DesFailsClearlyWithoutTheLegacyProvider) {
  // A fresh process, so that no earlier test has loaded the provider already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(DesWithoutLegacyProvider()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
