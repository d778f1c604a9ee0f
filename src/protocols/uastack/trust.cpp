#include "protocols/uastack/trust.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/files.hpp"
#include "crypto/crypto.hpp"
#include "protocols/uastack/uacrypto.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

// What identifies the folder's content without reading it: each entry's name, size, inode and
// times. Empty when the folder cannot be read.
std::string TrustFolderState(const std::filesystem::path& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0) continue;
    entries.push_back(fmt::format("{}\n{} {} {}.{} {}.{}", entry.path().filename().string(),
                                  st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  }
  std::sort(entries.begin(), entries.end());
  std::string out = ec ? "" : "ok";
  for (const auto& e : entries) out += "\n" + e;
  return out;
}

}  // namespace

base::Status CertificateInTime(const Certificate& cert, base::Time now) {
  const std::int64_t at = now.Unix();
  if (at >= cert.notBefore && at <= cert.notAfter) return {};
  return base::Fail(
      base::Error(fmt::format("certificate {} ({}) is valid from {} until {}: {}",
                              crypto::HexLower(Sha1(cert.der)), cert.subject,
                              base::FormatRfc3339(base::Time::FromUnix(cert.notBefore)),
                              base::FormatRfc3339(base::Time::FromUnix(cert.notAfter)),
                              at > cert.notAfter ? "it has expired" : "it is not valid yet"),
                  &kCertificateTimeInvalid));
}

base::Status CertificateInTime(std::string_view der, base::Time now) {
  auto cert = ParseCertificate(der);
  if (!cert) return base::Fail(std::move(cert.error()));
  return CertificateInTime(*cert, now);
}

TrustList::TrustList(std::filesystem::path dir) : dir_(std::move(dir)) {}

void TrustList::Reload() {
  std::string state = TrustFolderState(TrustedDir());
  if (state == loadedState_) return;
  loadedState_ = std::move(state);
  thumbprints_.clear();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TrustedDir(), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto cert = LoadCertificateFile(entry.path().string());
    if (cert) thumbprints_.insert(Sha1(cert->der));
  }
}

const TrustList::Known& TrustList::KnownOf(std::string_view der) {
  if (auto it = known_.find(der); it != known_.end()) return it->second;
  if (known_.size() >= kMaxKnownCertificates) known_.clear();
  Known k;
  k.thumbprint = Sha1(der);
  k.hex = crypto::HexLower(k.thumbprint);
  k.cert = ParseCertificate(der);
  return known_.emplace(std::string(der), std::move(k)).first->second;
}

TrustVerdict TrustList::Check(std::string_view der, base::Time now) {
  TrustVerdict v;
  if (der.empty()) {
    v.inTime = base::Fail("no certificate");
    return v;
  }
  std::lock_guard lock(mu_);
  const Known& known = KnownOf(der);
  const std::string thumbprint = known.thumbprint;
  v.thumbprint = known.hex;
  v.rejectedFile = RejectedDir() / (v.thumbprint + ".der");
  v.inTime = known.cert ? CertificateInTime(*known.cert, now) : base::Fail(known.cert.error());
  if (known.cert) {
    v.notBefore = known.cert->notBefore;
    v.notAfter = known.cert->notAfter;
  }
  Reload();
  v.listed = thumbprints_.contains(thumbprint);
  if (v.inTime && v.listed) {
    v.trusted = true;
    return v;
  }
  v.firstRefusal = refused_.insert(thumbprint).second;
  if (v.firstRefusal && !v.listed && !std::filesystem::exists(v.rejectedFile)) {
    v.kept = base::MakeDirs(RejectedDir(), base::kModeDir);
    if (v.kept) v.kept = base::WriteFileAtomic(v.rejectedFile, der, base::kModeFile);
  }
  return v;
}

base::Status TrustList::InTime(std::string_view der, base::Time now) {
  if (der.empty()) return base::Fail("no certificate");
  std::lock_guard lock(mu_);
  const Known& known = KnownOf(der);
  return known.cert ? CertificateInTime(*known.cert, now) : base::Fail(known.cert.error());
}

bool TrustList::Contains(std::string_view der) {
  if (der.empty()) return false;
  std::string thumbprint = Sha1(der);
  std::lock_guard lock(mu_);
  Reload();
  return thumbprints_.contains(thumbprint);
}

base::Status TrustList::Trust(std::string_view der, std::string_view fileName) {
  if (auto st = base::SafePathComponent(fileName); !st) return st;
  std::lock_guard lock(mu_);
  if (auto st = base::MakeDirs(TrustedDir(), base::kModeDir); !st) return st;
  return base::WriteFileAtomic(TrustedDir() / std::string(fileName), der, base::kModeFile);
}

}  // namespace tarveloquin::protocols::uastack
