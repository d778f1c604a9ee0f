// Self-signed X.509 certificates on OpenSSL: a new key (RSA-2048 or ECDSA on P-256), the
// certificate's fields as given, signed with its own key (SHA-256), and both as PEM text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::crypto {

enum class KeyKind : unsigned char { kRsa2048, kEcP256 };

// One subject alternative name.
struct AltName {
  enum class Kind : unsigned char { kUri, kDns, kIp };
  Kind kind = Kind::kDns;
  std::string value;  // an IP address as text (IPv4 or IPv6)
};

struct CertificateFields {
  KeyKind key = KeyKind::kEcP256;
  std::string serial;  // big-endian bytes of a non-negative number; empty: zero
  // The subject (and issuer) entries by short name ("O", "CN"), most general first; UTF-8 values.
  std::vector<std::pair<std::string, std::string>> subject;
  std::int64_t notBefore = 0;  // Unix seconds
  std::int64_t notAfter = 0;
  // Extensions in OpenSSL's configuration form by short name, e.g. {"keyUsage",
  // "critical,digitalSignature"}; added in order.
  std::vector<std::pair<std::string, std::string>> extensions;
  std::vector<AltName> altNames;  // none: no alternative-name extension
};

struct CertificatePair {
  std::string certPem;  // one "CERTIFICATE" block
  // One private-key block in the key's own form: "RSA PRIVATE KEY" (PKCS #1) or
  // "EC PRIVATE KEY" (SEC 1, RFC 5915).
  std::string keyPem;
};

// Makes a new key and a certificate of `fields` signed by it. Fails with the step and OpenSSL's
// reason; an IP name that does not parse fails too.
base::Result<CertificatePair> MakeSelfSigned(const CertificateFields& fields);

// `years` calendar years after `unixSeconds` (UTC).
std::int64_t YearsAfter(std::int64_t unixSeconds, int years);

}  // namespace tarveloquin::crypto
