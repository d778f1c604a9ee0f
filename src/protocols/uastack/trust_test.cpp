#include "protocols/uastack/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "protocols/uastack/testpki.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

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
  EXPECT_TRUE(trust.Check(a).trusted);
  EXPECT_FALSE(trust.Check(b).trusted);

  // An administrator overwrites the file with another client's certificate: the folder itself
  // keeps its modification time.
  auto folderTime = std::filesystem::last_write_time(trust.TrustedDir());
  put(b);
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::hours(1));
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Check(a).trusted);
  EXPECT_TRUE(trust.Check(b).trusted);

  std::filesystem::remove(file);
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Check(b).trusted);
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
  TrustVerdict first = trust.Check(a);
  EXPECT_FALSE(first.trusted);
  EXPECT_TRUE(first.firstRefusal);
  ASSERT_TRUE(first.kept) << first.kept.error().Message();
  EXPECT_EQ(first.rejectedFile, trust.RejectedDir() / (first.thumbprint + ".der"));
  EXPECT_EQ(first.thumbprint.size(), 40u);
  EXPECT_EQ(base::ReadFile(first.rejectedFile).value_or(""), a);
  TrustVerdict again = trust.Check(a);
  EXPECT_FALSE(again.trusted);
  EXPECT_FALSE(again.firstRefusal);

  std::filesystem::create_directories(trust.TrustedDir());
  std::filesystem::rename(first.rejectedFile, trust.TrustedDir() / "server.der");
  EXPECT_TRUE(trust.Check(a).trusted);
  EXPECT_TRUE(trust.Contains(a));

  ASSERT_TRUE(trust.Trust(b, "pinned.der"));
  EXPECT_TRUE(trust.Check(b).trusted);
  EXPECT_FALSE(trust.Trust(b, "../escape.der"));
  EXPECT_FALSE(trust.Check("").trusted);
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
