// A download host over TLS for the tests of downloads: Python's http.server behind a
// certificate of a throw-away CA (MakeServerCertificate). It serves the
// folder Www(), answers /status/N with N and /redirect/P with a 302 to P on "localhost", breaks
// off /cut/P halfway through P, and logs one line per request (host, path, Authorization).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "crypto/crypto.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::testing {

// The public half of tests/signing's throw-away pair.
inline constexpr const char* kTestPublicKey = "s2G4EUlrk5NdNs5LKXU4avt5hfHY6qml/XhDfNehD10=";

// `text` signed with tests/signing's throw-away key by openssl, in standard Base64.
inline std::string SignWithTestKey(std::string_view text) {
  TempDir dir;
  EXPECT_TRUE(base::WriteFileAtomic(dir / "text", text));
  auto r = RunProcess({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                       (SourceDir() / "tests/signing/ed25519_test_key.pem").string(), "-in",
                       (dir / "text").string(), "-out", (dir / "sig").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto sig = base::ReadFile(dir / "sig");
  return crypto::Base64Encode(sig ? *sig : std::string());
}

// A download host over TLS with a CA of its own.
class DownloadHost {
 public:
  DownloadHost() {
    const auto d = dir_.Path().string();
    EXPECT_TRUE(MakeServerCertificate(dir_.Path()));
    std::filesystem::create_directories(dir_ / "www");
    port_ = FreePort();
    auto p = platform::StartProcess(
        {kPython, (SourceDir() / "src/services/testdata/tls_server.py").string(),
         std::to_string(port_), d + "/www", d + "/srv.pem", d + "/srv.key", d + "/requests.log"},
        {.outputFile = d + "/server.out"});
    EXPECT_TRUE(p);
    if (p) server_.emplace(std::move(*p));
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir_ / "ready"); }));
  }
  ~DownloadHost() {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait();
    }
  }
  std::string CaFile() const { return (dir_ / "ca.pem").string(); }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + "/" + path;
  }
  std::filesystem::path Www() const { return dir_ / "www"; }
  std::string Requests() const {
    auto text = base::ReadFile(dir_ / "requests.log");
    return text ? *text : std::string();
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<platform::Process> server_;
};

}  // namespace tarveloquin::testing
