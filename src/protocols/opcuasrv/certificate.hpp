// The OPC UA server's application instance certificate: the destination's own self-signed pair
// below the data directory (generated on first use), or a pair the configuration names; and the
// description of a certificate that the management API shows.
//
// The own pair is never torn: generation and loading take one process-wide lock, generation
// renames the key and then the certificate into place, and loading makes a new pair when the own
// key does not belong to the own certificate (a generation cut short between the two renames).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "protocols/uastack/uacrypto.hpp"

namespace tarveloquin::protocols::opcuasrv {

struct OwnFiles {
  std::filesystem::path cert;  // <dataDir>/pki/opcua/server-cert.pem
  std::filesystem::path key;   // <dataDir>/pki/opcua/server-key.pem
};
OwnFiles OwnFilesOf(const std::filesystem::path& dataDir);

// Makes and stores a new self-signed certificate and RSA key (PKCS #1) for the data directory,
// replacing the files there. `hosts` become alternative names beside 127.0.0.1, "localhost" and
// the machine's name.
base::Status Generate(const std::filesystem::path& dataDir, const std::vector<std::string>& hosts);

struct LoadedCertificate {
  std::string der;  // the first certificate of the file
  uastack::RsaKey key;
  std::string path;  // the certificate file used; also set on failure where known
  base::Status status;
};

// The pair named by the two files, or the own pair when both are empty (generated with `hosts`
// when the own certificate does not exist yet). On failure `status` holds the error and `path`
// the certificate file it concerns (empty when the own pair could not be made).
LoadedCertificate Load(const std::filesystem::path& dataDir, const std::string& certFile,
                       const std::string& keyFile, const std::vector<std::string>& hosts);

struct CertificateInfo {
  std::string subject;  // RFC 2253
  std::string applicationUri;
  base::Time notBefore;
  base::Time notAfter;
  std::string thumbprint;          // SHA-1, lower-case hex
  std::string sha256;              // lower-case hex
  std::vector<std::string> hosts;  // DNS names, then IP addresses
  bool selfSigned = false;
  std::string file;
  std::string pem;
};
base::Json ToJson(const CertificateInfo& info);

struct DescribedCertificate {
  CertificateInfo info;  // only `file` is filled when status is an error
  base::Status status;
};
// Describes the certificate Load finds (generating the own one with no extra host names when it
// is missing).
DescribedCertificate Info(const std::filesystem::path& dataDir, const std::string& certFile,
                          const std::string& keyFile);

// The description of a DER certificate read from `file`.
base::Result<CertificateInfo> Describe(const std::string& der, const std::string& file);

}  // namespace tarveloquin::protocols::opcuasrv
