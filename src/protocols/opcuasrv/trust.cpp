#include "protocols/opcuasrv/trust.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/files.hpp"
#include "protocols/uastack/uacrypto.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace {

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// What identifies the folder's content without reading it: each entry's name, size, inode and
// times. Empty when the folder cannot be read.
std::string FolderState(const std::filesystem::path& dir) {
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

TrustList::TrustList(std::filesystem::path dataDir, diag::LogFn logf, std::string name)
    : dir_(std::move(dataDir) / "pki" / "opcua"), logf_(std::move(logf)), name_(std::move(name)) {}

void TrustList::Reload() {
  std::string state = FolderState(TrustedDir());
  if (state == loadedState_) return;
  loadedState_ = std::move(state);
  thumbprints_.clear();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(TrustedDir(), ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto cert = uastack::LoadCertificateFile(entry.path().string());
    if (cert) thumbprints_.insert(uastack::Sha1(cert->der));
  }
}

bool TrustList::Trusted(const std::string& der) {
  if (der.empty()) return false;
  std::string thumbprint = uastack::Sha1(der);
  std::string hex = HexOf(thumbprint);
  std::filesystem::path rejected = RejectedDir() / (hex + ".der");
  bool first = false;
  base::Status saved;
  {
    std::lock_guard lock(mu_);
    Reload();
    if (thumbprints_.contains(thumbprint)) return true;
    first = rejectedLogged_.insert(thumbprint).second;
    if (first && !std::filesystem::exists(rejected)) {
      saved = base::MakeDirs(RejectedDir(), base::kModeDir);
      if (saved) saved = base::WriteFileAtomic(rejected, der, base::kModeFile);
    }
  }
  if (first) {
    if (saved) {
      diag::Logf(logf_, "warning",
                 "destination {}: client certificate {} is not trusted: its sessions can read but "
                 "not write; to allow writes, move {} into {}",
                 name_, hex, rejected.string(), TrustedDir().string());
    } else {
      diag::Logf(logf_, "warning",
                 "destination {}: client certificate {} is not trusted: its sessions can read but "
                 "not write; it could not be kept in {}: {}",
                 name_, hex, RejectedDir().string(), saved.error().Message());
    }
  }
  return false;
}

}  // namespace tarveloquin::protocols::opcuasrv
