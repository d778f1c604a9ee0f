#include "protocols/uastack/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "crypto/crypto.hpp"
#include "protocols/uastack/testpki.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

base::Time Now() { return base::SystemClock().Now(); }

std::string TrustDerOf(const testpki::Pair& pair) {
  auto cert = LoadCertificateFile(pair.certFile);
  EXPECT_TRUE(cert);
  return cert ? cert->der : "";
}

TEST(TrustListTest, AFileReplacedInPlaceChangesWhatIsTrusted) {
  testing::TempDir dir;
  std::string a = TrustDerOf(testpki::Make(dir.Path(), "a", "urn:test:a"));
  std::string b = TrustDerOf(testpki::Make(dir.Path(), "b", "urn:test:b"));
  TrustList trust(dir.Path() / "pki" / "opcua");
  auto file = trust.TrustedDir() / "client.der";
  std::filesystem::create_directories(trust.TrustedDir());
  auto put = [&file](const std::string& der) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << der;
  };
  put(a);
  EXPECT_TRUE(trust.Check(a, Now()).trusted);
  EXPECT_FALSE(trust.Check(b, Now()).trusted);

  // An administrator overwrites the file with another client's certificate: the folder itself
  // keeps its modification time.
  auto folderTime = std::filesystem::last_write_time(trust.TrustedDir());
  put(b);
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::hours(1));
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Check(a, Now()).trusted);
  EXPECT_TRUE(trust.Check(b, Now()).trusted);

  std::filesystem::remove(file);
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Check(b, Now()).trusted);
}

// An unknown certificate is kept in the rejected folder and reported once; moved into the
// trusted folder, it is trusted. Trust writes a certificate there under the name given.
TEST(TrustListTest, RejectedOnceThenTrustedWhenMoved) {
  testing::TempDir dir;
  std::string a = TrustDerOf(testpki::Make(dir.Path(), "a", "urn:test:a"));
  std::string b = TrustDerOf(testpki::Make(dir.Path(), "b", "urn:test:b"));
  TrustList trust(dir.Path() / "pki" / "opcua-client");

  EXPECT_FALSE(trust.Contains(a));
  EXPECT_FALSE(std::filesystem::exists(trust.RejectedDir()));  // asking writes nothing
  TrustVerdict first = trust.Check(a, Now());
  EXPECT_FALSE(first.trusted);
  EXPECT_TRUE(first.firstRefusal);
  ASSERT_TRUE(first.kept) << first.kept.error().Message();
  EXPECT_EQ(first.rejectedFile, trust.RejectedDir() / (first.thumbprint + ".der"));
  EXPECT_EQ(first.thumbprint.size(), 40u);
  EXPECT_EQ(base::ReadFile(first.rejectedFile).value_or(""), a);
  TrustVerdict again = trust.Check(a, Now());
  EXPECT_FALSE(again.trusted);
  EXPECT_FALSE(again.firstRefusal);

  std::filesystem::create_directories(trust.TrustedDir());
  std::filesystem::rename(first.rejectedFile, trust.TrustedDir() / "server.der");
  EXPECT_TRUE(trust.Check(a, Now()).trusted);
  EXPECT_TRUE(trust.Contains(a));

  ASSERT_TRUE(trust.Trust(b, "pinned.der"));
  EXPECT_TRUE(trust.Check(b, Now()).trusted);
  EXPECT_FALSE(trust.Trust(b, "../escape.der"));
  EXPECT_FALSE(trust.Check("", Now()).trusted);
}

// A certificate is accepted only inside its validity period: the trusted folder does not vouch for
// one that has expired or is not valid yet, and such a one is kept with the refused ones.
TEST(TrustListTest, OnlyInsideTheValidityPeriod) {
  testing::TempDir dir;
  const std::int64_t from = 1'577'836'800;   // 2020-01-01
  const std::int64_t until = 1'609'459'200;  // 2021-01-01
  std::string der = TrustDerOf(testpki::MakeDated(dir.Path(), "old", "urn:test:old", from, until));
  auto cert = ParseCertificate(der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->notBefore, from);
  EXPECT_EQ(cert->notAfter, until);
  EXPECT_EQ(cert->subject, "CN=old,O=Tarveloquin test");
  struct Case {
    const char* name;
    std::int64_t at;
    const char* says;  // empty: valid
  } cases[] = {
      {"before", from - 1, "it is not valid yet"},
      {"first second", from, ""},
      {"inside", from + 86'400, ""},
      {"last second", until, ""},
      {"after", until + 1, "it has expired"},
  };
  for (const auto& c : cases) {
    base::Status st = CertificateInTime(*cert, base::Time::FromUnix(c.at));
    EXPECT_EQ(static_cast<bool>(st), std::string_view(c.says).empty()) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), kCertificateTimeInvalid)) << c.name;
      EXPECT_EQ(st.error().Message(),
                fmt::format("certificate {} (CN=old,O=Tarveloquin test) is valid from "
                            "2020-01-01T00:00:00Z until 2021-01-01T00:00:00Z: {}",
                            crypto::HexLower(Sha1(der)), c.says))
          << c.name;
    }
  }

  TrustList trust(dir.Path() / "pki" / "opcua");
  ASSERT_TRUE(trust.Trust(der, "old.der"));
  EXPECT_TRUE(trust.Contains(der));
  TrustVerdict inside = trust.Check(der, base::Time::FromUnix(from + 86'400));
  EXPECT_TRUE(inside.trusted);
  EXPECT_TRUE(inside.inTime);
  TrustVerdict now = trust.Check(der, Now());
  EXPECT_FALSE(now.trusted);
  ASSERT_FALSE(now.inTime);
  EXPECT_TRUE(base::Is(now.inTime.error(), kCertificateTimeInvalid));
  EXPECT_TRUE(now.firstRefusal);
  // In the trusted folder already: a copy in the rejected one would send its administrator to a
  // move that changes nothing.
  EXPECT_TRUE(now.listed);
  EXPECT_EQ(now.notAfter, until);
  EXPECT_FALSE(std::filesystem::exists(now.rejectedFile));
  EXPECT_FALSE(std::filesystem::exists(trust.RejectedDir()));
  // Unknown and expired: kept with the refused ones.
  TrustList other(dir.Path() / "pki" / "other");
  TrustVerdict unknown = other.Check(der, Now());
  EXPECT_FALSE(unknown.listed);
  EXPECT_EQ(base::ReadFile(unknown.rejectedFile).value_or(""), der);
  EXPECT_FALSE(CertificateInTime(std::string_view("not a certificate"), Now()));
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
