#include "bundle/signed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::bundle {
namespace {

using tarveloquin::testing::RunProcess;
using tarveloquin::testing::SourceDir;
using tarveloquin::testing::TempDir;

// The throw-away pair of tests/signing: the public half, and signatures made with the private
// half by the openssl program.
constexpr const char* kTestPublicKey = "s2G4EUlrk5NdNs5LKXU4avt5hfHY6qml/XhDfNehD10=";

std::string OpensslSign(const std::string& text) {
  TempDir dir;
  EXPECT_TRUE(base::WriteFileAtomic(dir / "text", text));
  auto r = RunProcess({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                       (SourceDir() / "tests/signing/ed25519_test_key.pem").string(), "-in",
                       (dir / "text").string(), "-out", (dir / "sig").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto sig = base::ReadFile(dir / "sig");
  EXPECT_TRUE(sig && sig->size() == 64);
  return crypto::Base64Encode(sig ? *sig : std::string());
}

const std::string kUpperDigest = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kLowerDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Update SomeUpdate() {
  return {"2.6.0", "linux/amd64", kUpperDigest, 1048576, "https://downloads.example/edge"};
}

Package SomePackage() {
  return {"d-1",
          "historian",
          "1.0.3",
          "linux/amd64",
          kUpperDigest,
          2048,
          "bin/historian",
          {"--port", "9000"},
          "",
          "https://downloads.example/historian.zip"};
}

#if defined(__linux__) && defined(__x86_64__)
TEST(SignedTextTest, ThisBuildIsLinuxOnAmd64) { EXPECT_EQ(BuildPlatform(), "linux/amd64"); }
#endif

TEST(SignedTextTest, GoldenBytes) {
  EXPECT_EQ(SignedText(SomeUpdate()),
            "tarveloquin-update\n2.6.0\nlinux/amd64\n" + kLowerDigest + "\n1048576");

  // Arguments joined by NUL; no health URL: the text ends with the line feed closing line 9.
  EXPECT_EQ(SignedText(SomePackage()), "tarveloquin-package\nd-1\nhistorian\n1.0.3\nlinux/amd64\n" +
                                           kLowerDigest + "\n2048\nbin/historian\n--port" +
                                           std::string(1, '\0') + "9000\n");

  Package p = SomePackage();
  p.args.clear();
  p.healthUrl = "http://127.0.0.1:9000/health";
  const std::string noArgs = SignedText(p);
  EXPECT_EQ(noArgs, "tarveloquin-package\nd-1\nhistorian\n1.0.3\nlinux/amd64\n" + kLowerDigest +
                        "\n2048\nbin/historian\n\nhttp://127.0.0.1:9000/health");
  p.args = {""};
  EXPECT_EQ(SignedText(p), noArgs);
  p.args = {"a", "b"};
  EXPECT_NE(SignedText(p).find(std::string("\na\0b\n", 5)), std::string::npos);
}

TEST(VerifyTest, SignaturesFromOpensslVerifyAndEverySignedFieldCounts) {
  const SigningKey key = MustKey(kTestPublicKey);
  ASSERT_TRUE(key.Present());

  // Signed over the lower-case digest; the record carries it in upper case.
  UpdateFile update{SomeUpdate(), OpensslSign(SignedText(SomeUpdate()))};
  EXPECT_TRUE(VerifyUpdate(update, key));
  update.update.url = "https://elsewhere.example/edge";  // the URL is not signed
  EXPECT_TRUE(VerifyUpdate(update, key));

  PackageFile package{SomePackage(), OpensslSign(SignedText(SomePackage()))};
  EXPECT_TRUE(VerifyPackage(package, key));
  package.package.url.clear();
  EXPECT_TRUE(VerifyPackage(package, key));

  struct UpdateChange {
    const char* what;
    std::function<void(Update&)> change;
  };
  const UpdateChange updateChanges[] = {
      {"version", [](Update& u) { u.version = "2.6.1"; }},
      {"platform", [](Update& u) { u.platform = "linux/arm64"; }},
      {"digest", [](Update& u) { u.sha256[10] = 'B'; }},
      {"size", [](Update& u) { u.size = 1048577; }},
  };
  for (const auto& c : updateChanges) {
    UpdateFile changed{SomeUpdate(), update.signature};
    c.change(changed.update);
    auto v = VerifyUpdate(changed, key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), "the update's signature is not the maker's") << c.what;
  }

  struct PackageChange {
    const char* what;
    std::function<void(Package&)> change;
  };
  const PackageChange packageChanges[] = {
      {"design", [](Package& p) { p.design = "d-2"; }},
      {"name", [](Package& p) { p.name = "historia"; }},
      {"version", [](Package& p) { p.version = "1.0.4"; }},
      {"platform", [](Package& p) { p.platform = "windows/amd64"; }},
      {"digest", [](Package& p) { p.sha256[63] = 'E'; }},
      {"size", [](Package& p) { p.size = 2049; }},
      {"command", [](Package& p) { p.command = "bin/sh"; }},
      {"an argument", [](Package& p) { p.args[1] = "9001"; }},
      {"arguments joined", [](Package& p) { p.args = {"--port9000"}; }},
      {"arguments split",
       [](Package& p) {
         p.args = {"--port", "90", "00"};
       }},
      {"health URL", [](Package& p) { p.healthUrl = "http://127.0.0.1:9000/"; }},
  };
  for (const auto& c : packageChanges) {
    PackageFile changed{SomePackage(), package.signature};
    c.change(changed.package);
    auto v = VerifyPackage(changed, key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), "the package's signature is not the site's") << c.what;
  }
}

TEST(VerifyTest, RefusalsInTheirOrder) {
  const SigningKey key = MustKey(kTestPublicKey);
  // A signature that holds over a record that does not say what it is still does not count.
  Update sizeZero = SomeUpdate();
  sizeZero.size = 0;
  Package noCommand = SomePackage();
  noCommand.command.clear();
  const std::string goodUpdateSig = OpensslSign(SignedText(SomeUpdate()));
  const std::string goodPackageSig = OpensslSign(SignedText(SomePackage()));

  struct UpdateCase {
    const char* what;
    UpdateFile file;
    const char* message;
  };
  auto withUpdate = [&](std::function<void(Update&)> change, std::string sig = "") {
    UpdateFile f{SomeUpdate(), sig};
    change(f.update);
    if (sig.empty()) f.signature = OpensslSign(SignedText(f.update));
    return f;
  };
  const UpdateCase updates[] = {
      {"size 0, validly signed", withUpdate([](Update& u) { u.size = 0; }),
       "the update does not say which build it is"},
      {"negative size", withUpdate([](Update& u) { u.size = -1; }),
       "the update does not say which build it is"},
      {"63-digit digest, validly signed", withUpdate([](Update& u) { u.sha256.pop_back(); }),
       "the update does not say which build it is"},
      {"no version", withUpdate([](Update& u) { u.version.clear(); }),
       "the update does not say which build it is"},
      {"no platform", withUpdate([](Update& u) { u.platform.clear(); }),
       "the update does not say which build it is"},
      {"no signature", {SomeUpdate(), ""}, "the update's signature is not the maker's"},
      {"signature with a line break",
       {SomeUpdate(), goodUpdateSig + "\n"},
       "the update's signature is not the maker's"},
      {"signature of 63 bytes",
       {SomeUpdate(), crypto::Base64Encode(std::string(63, 'x'))},
       "the update's signature is not the maker's"},
      {"signature of 65 bytes",
       {SomeUpdate(), crypto::Base64Encode(std::string(65, 'x'))},
       "the update's signature is not the maker's"},
      {"the package's signature",
       {SomeUpdate(), goodPackageSig},
       "the update's signature is not the maker's"},
  };
  for (const auto& c : updates) {
    auto v = VerifyUpdate(c.file, key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), c.message) << c.what;
  }

  struct PackageCase {
    const char* what;
    std::function<void(Package&)> change;
  };
  const PackageCase packages[] = {
      {"no design", [](Package& p) { p.design.clear(); }},
      {"no name", [](Package& p) { p.name.clear(); }},
      {"no version", [](Package& p) { p.version.clear(); }},
      {"no platform", [](Package& p) { p.platform.clear(); }},
      {"no command", [](Package& p) { p.command.clear(); }},
      {"65-digit digest", [](Package& p) { p.sha256 += "0"; }},
      {"size 0", [](Package& p) { p.size = 0; }},
  };
  for (const auto& c : packages) {
    PackageFile f{SomePackage(), ""};
    c.change(f.package);
    f.signature = OpensslSign(SignedText(f.package));
    auto v = VerifyPackage(f, key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Message(), "the package does not say what it is") << c.what;
  }
  auto v = VerifyPackage({SomePackage(), goodUpdateSig}, key);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the package's signature is not the site's");
}

TEST(VerifyTest, WithoutAKeyEverythingIsRefusedFirst) {
  const std::string raw = *crypto::Base64Decode(kTestPublicKey);
  struct KeyCase {
    const char* what;
    std::string text;
    bool present;
  };
  const KeyCase keys[] = {
      {"the key", kTestPublicKey, true},
      {"the key between blanks", std::string(" \t") + kTestPublicKey + "\n", true},
      {"empty", "", false},
      {"31 bytes", crypto::Base64Encode(raw.substr(1)), false},
      {"33 bytes", crypto::Base64Encode(raw + "x"), false},
      {"without padding", std::string(kTestPublicKey).substr(0, 43), false},
      {"URL alphabet", "s2G4EUlrk5NdNs5LKXU4avt5hfHY6qml_XhDfNehD10=", false},
      {"a blank inside", "s2G4EUlrk5NdNs5LKXU4 avt5hfHY6qml/XhDfNehD10=", false},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.what);
    const SigningKey key = MustKey(k.text);
    EXPECT_EQ(key.Present(), k.present);
    if (k.present) {
      EXPECT_EQ(key.Bytes(), raw);
      continue;
    }
    // An empty record: nothing of it is looked at before the key.
    auto u = VerifyUpdate(UpdateFile{}, key);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "this program carries no key to check an update with");
    auto p = VerifyPackage(PackageFile{}, key);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "this program carries no key to check a package with");
  }

  // The build's own key is its build setting decoded; a build without one refuses everything.
  EXPECT_EQ(BuildKey().Bytes(), MustKey(kSigningPublicKey).Bytes());
  if (!BuildKey().Present()) {
    UpdateFile update{SomeUpdate(), OpensslSign(SignedText(SomeUpdate()))};
    auto u = VerifyUpdate(update);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), "this program carries no key to check an update with");
  }
}

TEST(SignedRecordJsonTest, KeysAndEmptyFieldsLeftOut) {
  const PackageFile file{SomePackage(), "c2ln"};
  EXPECT_EQ(base::WriteJson(ToJson(file)),
            R"({"package":{"design":"d-1","name":"historian","version":"1.0.3",)"
            R"("platform":"linux/amd64","sha256":")" +
                kUpperDigest +
                R"(","size":2048,"command":"bin/historian","args":["--port","9000"],)"
                R"("url":"https://downloads.example/historian.zip"},"signature":"c2ln"})");
  PackageFile back;
  ASSERT_TRUE(FromJson(ToJson(file), "", back));
  EXPECT_EQ(back, file);

  const UpdateFile update{{"2.6.0", "linux/amd64", kLowerDigest, 5, ""}, "c2ln"};
  EXPECT_EQ(base::WriteJson(ToJson(update)),
            R"({"update":{"version":"2.6.0","platform":"linux/amd64","sha256":")" + kLowerDigest +
                R"(","size":5},"signature":"c2ln"})");
  UpdateFile updateBack;
  ASSERT_TRUE(FromJson(ToJson(update), "", updateBack));
  EXPECT_EQ(updateBack, update);
  // A size that is no whole number is refused by name.
  auto bad = base::ParseJson(R"({"update":{"size":1.5},"signature":""})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(FromJson(*bad, "", updateBack));
}

}  // namespace
}  // namespace tarveloquin::bundle
