// Test helpers: self-signed RSA certificates made with the openssl command.
#pragma once

#include <filesystem>
#include <string>

namespace tarveloquin::protocols::uastack::testpki {

struct Pair {
  std::string certFile;  // PEM
  std::string keyFile;   // PEM, PKCS #8
};

// A self-signed certificate for `uri` (its URI alternative name) and 127.0.0.1/localhost, with
// an RSA key of `bits`, written into `dir` as <name>-cert.pem and <name>-key.pem.
Pair Make(const std::filesystem::path& dir, const std::string& name, const std::string& uri,
          int bits = 2048);

}  // namespace tarveloquin::protocols::uastack::testpki
