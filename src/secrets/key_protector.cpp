#include "secrets/key_protector.hpp"

namespace tarveloquin::secrets {

base::Result<std::string> FileKeyProtector::Protect(std::string_view key) const {
  return std::string(key);
}

base::Result<std::string> FileKeyProtector::Unprotect(std::string_view blob) const {
  if (blob.empty()) return base::Fail("the key file is empty");
  return std::string(blob);
}

const KeyProtector& DefaultKeyProtector() {
  static const FileKeyProtector kProtector;
  return kProtector;
}

}  // namespace tarveloquin::secrets
