#include "crypto/x509.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tarveloquin::crypto {
namespace {

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) n++;
  return n;
}

std::shared_ptr<X509> ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

std::shared_ptr<EVP_PKEY> ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

TEST(X509Test, SelfSignedPairsOfBothKeyKinds) {
  struct Case {
    KeyKind kind;
    int baseId;
    std::string keyBlock;
  };
  const Case cases[] = {{KeyKind::kEcP256, EVP_PKEY_EC, "-----BEGIN EC PRIVATE KEY-----"},
                        {KeyKind::kRsa2048, EVP_PKEY_RSA, "-----BEGIN RSA PRIVATE KEY-----"}};
  for (const Case& c : cases) {
    CertificateFields f;
    f.key = c.kind;
    f.serial = std::string("\xff\x01\x02", 3);  // top bit set: still a positive number
    f.subject = {{"O", "Org"}, {"CN", "h\xc3\xa9st"}};
    f.notBefore = 1700000000;
    f.notAfter = YearsAfter(1700000000, 10);
    f.extensions = {{"basicConstraints", "critical,CA:FALSE"}, {"extendedKeyUsage", "serverAuth"}};
    f.altNames = {{AltName::Kind::kDns, "localhost"},
                  {AltName::Kind::kIp, "::1"},
                  {AltName::Kind::kUri, "urn:x"}};
    auto pair = MakeSelfSigned(f);
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(CountOf(pair->certPem, "-----BEGIN"), 1u);
    EXPECT_EQ(CountOf(pair->keyPem, "-----BEGIN"), 1u);
    EXPECT_EQ(pair->keyPem.find(c.keyBlock), 0u);

    auto cert = ReadCert(pair->certPem);
    auto key = ReadKey(pair->keyPem);
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.baseId);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // signed by its own key
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
    EXPECT_EQ(BN_get_word(serial.get()), 0xff0102u);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 0);
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1700000000), 0);
  }
}

TEST(X509Test, FieldsThatCannotBeMadeFail) {
  CertificateFields badIp;
  badIp.altNames = {{AltName::Kind::kIp, "localhost"}};
  auto a = MakeSelfSigned(badIp);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "alternative name: \"localhost\" is not an IP address");

  CertificateFields badExt;
  badExt.extensions = {{"noSuchExtension", "x"}};
  auto b = MakeSelfSigned(badExt);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "certificate extension \"noSuchExtension\" is unknown");

  CertificateFields badValue;
  badValue.extensions = {{"keyUsage", "notAUsage"}};
  EXPECT_FALSE(MakeSelfSigned(badValue));
}

TEST(X509Test, YearsAfterCountsCalendarYears) {
  EXPECT_EQ(YearsAfter(1579046400, 10), 1894665600);  // 2020-01-15 to 2030-01-15
  EXPECT_EQ(YearsAfter(1582934400, 1), 1614556800);   // 2020-02-29 to 2021-03-01
}

}  // namespace
}  // namespace tarveloquin::crypto
