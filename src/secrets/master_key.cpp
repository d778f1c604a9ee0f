#include "secrets/master_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/files.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::secrets {

namespace {

std::mutex envMu;
std::optional<std::string> envKey;  // guarded by envMu

constexpr std::string_view kBadEnvKey = "TARVELOQUIN_MASTER_KEY must be 32 bytes, base64 encoded";
constexpr std::string_view kDamagedKey =
    "master.key is damaged or belongs to another machine or account";

// Writes `blob` to a temporary file and links it in as `path`; fails with EEXIST rather than
// replacing a key file that appeared meanwhile.
base::Status CreateKeyFile(const std::filesystem::path& path, std::string_view blob) {
  std::string tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kModeSecret);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  std::size_t done = 0;
  while (done < blob.size()) {
    ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write " + tmp, e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("write " + tmp, e));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return base::Fail(base::ErrnoError("create " + path.string(), e));
  return {};
}

}  // namespace

std::string TakeMasterKeyFromEnvironment() {
  std::lock_guard lock(envMu);
  std::string name(kMasterKeyEnv);
  if (const char* v = std::getenv(name.c_str())) {
    envKey = v;
    ::unsetenv(name.c_str());
  }
  return envKey.value_or("");
}

base::Result<std::string> LoadMasterKey(const std::filesystem::path& dataDir,
                                        std::string_view envText, const KeyProtector& protector) {
  std::string_view text = base::TrimSpace(envText);
  if (!text.empty()) {
    auto key = crypto::Base64Decode(text);
    if (!key || key->size() != kMasterKeySize) return base::Fail(std::string(kBadEnvKey));
    return key;
  }
  std::filesystem::path path = dataDir / kMasterKeyFile;
  auto blob = base::ReadFile(path);
  if (blob) {
    auto key = protector.Unprotect(*blob);
    if (!key || key->size() != kMasterKeySize) return base::Fail(std::string(kDamagedKey));
    return key;
  }
  if (!base::Is(blob.error(), base::kNotFound)) return base::Fail(blob.error());
  std::string key = crypto::RandomBytes(kMasterKeySize);
  auto protectedKey = protector.Protect(key);
  if (!protectedKey) return base::Fail(protectedKey.error());
  if (auto st = CreateKeyFile(path, *protectedKey); !st) return base::Fail(st.error());
  return key;
}

}  // namespace tarveloquin::secrets
