#include "protocols/opcuasrv/certificate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"
#include "protocols/opcuasrv/config.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string OpenSsl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The modulus of a certificate or key as openssl prints it.
std::string Modulus(const std::string& kind, const std::filesystem::path& file) {
  return OpenSsl({kind, "-noout", "-modulus", "-in", file.string()});
}

TEST(CertificateTest, GeneratedPairAsOpensslReadsIt) {
  testing::TempDir dir;
  ASSERT_TRUE(Generate(dir.Path(), {"127.0.0.1", "0.0.0.0", "::", "gw.plant", "10.1.2.3", "",
                                    "gw.plant", "localhost"}));
  OwnFiles files = OwnFilesOf(dir.Path());
  EXPECT_EQ(ModeOf(files.cert.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(files.key), 0600u);
  EXPECT_EQ(ModeOf(files.cert), 0644u);

  std::string text = OpenSsl({"x509", "-noout", "-text", "-in", files.cert.string()});
  EXPECT_THAT(text, HasSubstr("Subject: O = Tarveloquin, CN = Veltrane"));
  EXPECT_THAT(text, HasSubstr("Issuer: O = Tarveloquin, CN = Veltrane"));
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
  EXPECT_THAT(text, HasSubstr("Digital Signature, Non Repudiation, Key Encipherment, Data "
                              "Encipherment, Certificate Sign"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication"));
  std::string san = "URI:" + ApplicationUri() + ", IP Address:127.0.0.1, DNS:localhost, ";
  if (!platform::HostName().empty() && platform::HostName() != "localhost")
    san += "DNS:" + platform::HostName() + ", ";
  san += "DNS:gw.plant, IP Address:10.1.2.3\n";
  EXPECT_THAT(text, HasSubstr(san));
  EXPECT_THAT(text, Not(HasSubstr("0.0.0.0")));

  // PKCS #1, and the key of the certificate.
  auto key = base::ReadFile(files.key);
  ASSERT_TRUE(key);
  EXPECT_THAT(*key, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(Modulus("x509", files.cert), Modulus("rsa", files.key));
}

TEST(CertificateTest, InfoDescribesTheOwnCertificate) {
  testing::TempDir dir;
  DescribedCertificate d = Info(dir.Path(), "", "");  // generates it
  ASSERT_TRUE(d.status) << d.status.error().Message();
  OwnFiles files = OwnFilesOf(dir.Path());
  const CertificateInfo& info = d.info;
  EXPECT_EQ(info.subject, "CN=Veltrane,O=Tarveloquin");
  EXPECT_TRUE(info.selfSigned);
  EXPECT_EQ(info.applicationUri, ApplicationUri());
  EXPECT_EQ(info.file, files.cert.string());
  EXPECT_EQ(info.hosts.back(), "127.0.0.1");
  EXPECT_EQ(info.hosts.front(), "localhost");
  auto sha1 = OpenSsl({"x509", "-noout", "-fingerprint", "-sha1", "-in", files.cert.string()});
  std::string hex;
  for (char c : sha1.substr(sha1.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(info.thumbprint, hex);
  EXPECT_EQ(info.sha256.size(), 64u);
  EXPECT_EQ(info.notAfter.Sub(info.notBefore) > std::chrono::hours(24 * 365 * 5), true);
  auto pem = base::ReadFile(files.cert);
  ASSERT_TRUE(pem);
  EXPECT_EQ(info.pem, *pem);
  base::Json j = ToJson(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("subject", "applicationUri", "notBefore", "notAfter",
                                     "thumbprint", "sha256", "hosts", "selfSigned", "file", "pem"));

  // A second call reads the same files.
  EXPECT_EQ(Info(dir.Path(), "", "").info.thumbprint, info.thumbprint);
}

TEST(CertificateTest, LoadFailures) {
  testing::TempDir dir;
  auto ec = dir / "ec.pem";
  OpenSsl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec.string()});
  auto ecCert = dir / "ec-cert.pem";
  OpenSsl({"req", "-x509", "-new", "-key", ec.string(), "-subj", "/CN=ec", "-days", "1", "-out",
           ecCert.string()});
  ASSERT_TRUE(Generate(dir.Path(), {}));
  OwnFiles own = OwnFilesOf(dir.Path());

  struct Case {
    const char* name;
    std::string cert, key;
    const char* message;
  };
  const Case cases[] = {
      {"elliptic-curve key", ecCert.string(), ec.string(), "OPC UA needs an RSA private key"},
      {"key of another certificate", ecCert.string(), own.key.string(),
       "the private key does not belong to the certificate"},
      {"missing file", (dir / "none.pem").string(), own.key.string(), "none.pem"},
      {"not PEM", own.key.string(), own.key.string(), "no PEM certificate found"},
  };
  for (const auto& c : cases) {
    LoadedCertificate l = Load(dir.Path(), c.cert, c.key, {});
    ASSERT_FALSE(l.status) << c.name;
    EXPECT_THAT(l.status.error().Message(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(l.path, c.cert) << c.name;
  }
  LoadedCertificate none = Load("", "", "", {});
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().Message(), "no data directory for the generated certificate");
  EXPECT_EQ(none.path, "");

  DescribedCertificate bad = Info(dir.Path(), ecCert.string(), ec.string());
  EXPECT_FALSE(bad.status);
  EXPECT_EQ(bad.info.file, ecCert.string());
  EXPECT_EQ(bad.info.subject, "");
  EXPECT_TRUE(ToJson(bad.info)["hosts"].is_array());

  // A custom RSA pair loads as given.
  LoadedCertificate custom = Load("", own.cert.string(), own.key.string(), {});
  EXPECT_TRUE(custom.status);
  EXPECT_FALSE(custom.der.empty());
}

TEST(CertificateTest, InfoPassesOverNameKindsItDoesNotShow) {
  // A custom certificate may carry alternative names of other kinds (a registered id, an other
  // name, an e-mail address) before and between the ones shown.
  testing::TempDir dir;
  auto key = dir / "key.pem";
  auto cert = dir / "cert.pem";
  OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-subj",
           "/CN=custom", "-days", "1", "-out", cert.string(), "-addext",
           "subjectAltName=RID:1.2.3.4,otherName:1.2.3.4;UTF8:other,URI:urn:test:app,"
           "email:ops@plant,DNS:gw.plant,IP:10.0.0.1"});
  DescribedCertificate d = Info(dir.Path(), cert.string(), key.string());
  ASSERT_TRUE(d.status) << d.status.error().Message();
  EXPECT_EQ(d.info.applicationUri, "urn:test:app");
  EXPECT_EQ(d.info.hosts, (std::vector<std::string>{"gw.plant", "10.0.0.1"}));
}

TEST(CertificateTest, AnOwnKeyThatDoesNotMatchIsReplacedByANewPair) {
  testing::TempDir dir;
  ASSERT_TRUE(Generate(dir.Path(), {}));
  OwnFiles files = OwnFilesOf(dir.Path());
  auto firstCert = base::ReadFile(files.cert);
  // A generation cut short after the key was renamed into place.
  OpenSsl({"genrsa", "-traditional", "-out", files.key.string(), "2048"});
  LoadedCertificate l = Load(dir.Path(), "", "", {"gw.plant"});
  ASSERT_TRUE(l.status) << l.status.error().Message();
  EXPECT_NE(*base::ReadFile(files.cert), *firstCert);
  EXPECT_EQ(Modulus("x509", files.cert), Modulus("rsa", files.key));
  EXPECT_THAT(OpenSsl({"x509", "-noout", "-ext", "subjectAltName", "-in", files.cert.string()}),
              HasSubstr("DNS:gw.plant"));
}

TEST(CertificateTest, ConcurrentRegenerationsLeaveAMatchingPair) {
  testing::TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!Generate(dir.Path(), {})) ++failures;
    });
    threads.emplace_back([&] {
      if (!Load(dir.Path(), "", "", {}).status) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  OwnFiles files = OwnFilesOf(dir.Path());
  EXPECT_EQ(Modulus("x509", files.cert), Modulus("rsa", files.key));
  EXPECT_FALSE(std::filesystem::exists(files.key.string() + ".tmp"));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
