// A peer's certificate is accepted only inside its validity period, and trusted only when it is
// also in the trusted folder: `CertificateInTime` is the one test of the period, used by the server
// and the client alike, and `TrustList::Check` applies it before the list.
//
// A folder of trusted peer certificates: the files in <dir>/trusted (DER or PEM, any name). A
// certificate found there nowhere is copied into <dir>/rejected, named by its SHA-1 thumbprint,
// for an administrator to move over; the first refusal of each certificate is reported to the
// caller, which logs it in its own words. The folder is read again whenever a file in it is added,
// removed or changed (by name, size, inode and times), so a certificate replaced in place counts
// too. The server keeps its clients' certificates in pki/opcua, the client its servers' in
// pki/opcua-client.
//
// Thread-safe: the folder is read and the rejected copy written under the list's own lock, which
// nothing else takes.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "protocols/uastack/uacrypto.hpp"

namespace tarveloquin::protocols::uastack {

// The kind of a certificate used outside its validity period (the standard's
// BadCertificateTimeInvalid).
inline constexpr base::ErrorKind kCertificateTimeInvalid{"certificate time invalid"};

// Whether `cert` is valid at `now`. The failure (kind kCertificateTimeInvalid) names the
// certificate by its SHA-1 thumbprint and subject, gives both ends of its period and says whether
// it has expired or is not valid yet.
base::Status CertificateInTime(const Certificate& cert, base::Time now);
// The same for DER bytes; bytes that do not parse as a certificate fail as they are.
base::Status CertificateInTime(std::string_view der, base::Time now);

struct TrustVerdict {
  bool trusted = false;        // in the trusted folder and inside its validity period
  bool listed = false;         // in the trusted folder, whatever its period
  base::Status inTime;         // the validity period's verdict
  std::int64_t notBefore = 0;  // the validity period, Unix seconds; 0 when unreadable
  std::int64_t notAfter = 0;
  std::string thumbprint;              // SHA-1 of the DER, lower-case hex
  std::filesystem::path rejectedFile;  // where an untrusted certificate is kept
  // The first time this list refused the certificate: the caller logs it. `kept` says whether
  // the copy in the rejected folder is there.
  bool firstRefusal = false;
  base::Status kept;
};

class TrustList {
 public:
  // `dir` holds the folders "trusted" and "rejected"; neither has to exist.
  explicit TrustList(std::filesystem::path dir);

  std::filesystem::path TrustedDir() const { return dir_ / "trusted"; }
  std::filesystem::path RejectedDir() const { return dir_ / "rejected"; }

  // Whether the DER certificate is trusted at `now`: in the trusted folder and inside its validity
  // period. One that is not in the trusted folder lands in the rejected folder (once: an existing
  // copy is left alone); one that is there but outside its period is refused without a copy, since
  // moving it would change nothing. An empty certificate is refused without a copy. A certificate
  // is read once: its thumbprint and period are kept while the list lives (the most recent
  // kMaxKnownCertificates of them), so asking again costs a look at the folder and a comparison.
  TrustVerdict Check(std::string_view der, base::Time now);
  // Whether the DER certificate is inside its validity period at `now` (CertificateInTime), from
  // the reading Check keeps; nothing is written or reported.
  base::Status InTime(std::string_view der, base::Time now);
  // Whether the DER certificate is in the trusted folder, with nothing written or reported (its
  // validity period is not looked at).
  bool Contains(std::string_view der);

  // Writes the DER certificate into the trusted folder as `fileName`, which must be one safe file
  // name.
  base::Status Trust(std::string_view der, std::string_view fileName);

 private:
  static constexpr std::size_t kMaxKnownCertificates = 256;

  // A certificate as read once.
  struct Known {
    std::string thumbprint;  // SHA-1, raw
    std::string hex;         // SHA-1, lower-case hex
    base::Result<Certificate> cert;
  };

  void Reload();                               // under mu_
  const Known& KnownOf(std::string_view der);  // under mu_

  // Set at construction.
  const std::filesystem::path dir_;

  std::mutex mu_;
  // Guarded by mu_.
  std::set<std::string> thumbprints_;  // of the trusted folder's certificates
  std::string loadedState_;            // of the trusted folder's files when they were read
  std::set<std::string> refused_;      // thumbprints already reported
  std::map<std::string, Known, std::less<>> known_;  // by DER
};

}  // namespace tarveloquin::protocols::uastack
