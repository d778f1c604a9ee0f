#include "protocols/opcuasrv/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "protocols/uastack/testpki.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

namespace ua = uastack;

std::string DerOf(const ua::testpki::Pair& pair) {
  auto cert = ua::LoadCertificateFile(pair.certFile);
  EXPECT_TRUE(cert);
  return cert ? cert->der : "";
}

TEST(TrustListTest, AFileReplacedInPlaceChangesWhatIsTrusted) {
  testing::TempDir dir;
  std::string a = DerOf(ua::testpki::Make(dir.Path(), "a", "urn:test:a"));
  std::string b = DerOf(ua::testpki::Make(dir.Path(), "b", "urn:test:b"));
  TrustList trust(dir.Path(), {}, "ua");
  auto file = trust.TrustedDir() / "client.der";
  std::filesystem::create_directories(trust.TrustedDir());
  auto put = [&file](const std::string& der) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << der;
  };
  put(a);
  EXPECT_TRUE(trust.Trusted(a));
  EXPECT_FALSE(trust.Trusted(b));

  // An administrator overwrites the file with another client's certificate: the folder itself
  // keeps its modification time.
  auto folderTime = std::filesystem::last_write_time(trust.TrustedDir());
  put(b);
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::hours(1));
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Trusted(a));
  EXPECT_TRUE(trust.Trusted(b));

  std::filesystem::remove(file);
  std::filesystem::last_write_time(trust.TrustedDir(), folderTime);
  EXPECT_FALSE(trust.Trusted(b));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
