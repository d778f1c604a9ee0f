// Protection of the master key at rest. The key protector turns the raw 32-byte master key into
// the bytes kept in master.key and back.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::secrets {

// Implementations are stateless and safe to share between threads.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  // The blob to store for `key`.
  virtual base::Result<std::string> Protect(std::string_view key) const = 0;
  // The key a blob made by Protect holds; an error when the blob cannot be unwrapped here.
  virtual base::Result<std::string> Unprotect(std::string_view blob) const = 0;
};

// The Linux protector: the file's access rights are the protection. master.key is created with
// mode 0600 and only the account that runs the gateway can read it (the store creates the data
// directory with mode 0700 when it has to); the blob is the key itself.
class FileKeyProtector final : public KeyProtector {
 public:
  base::Result<std::string> Protect(std::string_view key) const override;
  base::Result<std::string> Unprotect(std::string_view blob) const override;
};

// The protector of this platform.
const KeyProtector& DefaultKeyProtector();

}  // namespace tarveloquin::secrets
