// The master key of the credential store: from TARVELOQUIN_MASTER_KEY, or from master.key in the
// data directory (created on first use).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/key_protector.hpp"

namespace tarveloquin::secrets {

inline constexpr std::string_view kMasterKeyEnv = "TARVELOQUIN_MASTER_KEY";
inline constexpr std::string_view kMasterKeyFile = "master.key";
inline constexpr std::size_t kMasterKeySize = 32;

// Takes TARVELOQUIN_MASTER_KEY out of the process environment, so that no child process inherits
// it, and returns it. The value is remembered: later calls return it while the variable stays
// unset. The program calls this first thing, before any thread or child process starts.
std::string TakeMasterKeyFromEnvironment();

// Steps of the master key: `envText` (trimmed) when not empty, which must be standard Base64 of
// 32 bytes; otherwise master.key in `dataDir`, unprotected with `protector`, or a new random key
// protected and written there (mode 0600) when the file does not exist. An existing file is never
// replaced. The caller holds the store's file lock, so two processes never create two keys.
base::Result<std::string> LoadMasterKey(const std::filesystem::path& dataDir,
                                        std::string_view envText, const KeyProtector& protector);

}  // namespace tarveloquin::secrets
