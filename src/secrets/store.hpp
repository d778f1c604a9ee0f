// The credential store: every credential of the runtime under a key made of its owner's
// identifier, a slash and a field name, kept in memory and in secrets.enc in the data directory,
// encrypted with AES-256-GCM under the master key.
//
// The running gateway and the `secrets` command may change the same file at once. Every change
// takes a file lock beside the store, reads the file again, applies the change on top of what it
// holds and writes it back whole, so no change made by the other process is lost. Reads (Get,
// Keys, Export) answer from memory, which holds the file as of the last Open or change.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "secrets/key_protector.hpp"

namespace tarveloquin::secrets {

inline constexpr std::string_view kStoreFile = "secrets.enc";
inline constexpr std::string_view kLockFile = "secrets.lock";

struct OpenOptions {
  // The master key as Base64 text; when absent, TakeMasterKeyFromEnvironment() supplies it.
  std::optional<std::string> masterKeyText;
  // Protects master.key; null means the platform's protector.
  const KeyProtector* protector = nullptr;
  // How long Open and every change wait for secrets.lock while the other process holds it.
  base::Duration lockWait = std::chrono::seconds(10);
};

// Thread-safe: every method may be called from any task.
class Store {
 public:
  // The value under `key`, or empty.
  std::string Get(std::string_view key) const;
  // Stores `value` under `key`, or deletes the key when `value` is empty, and writes the file
  // (also when nothing changed). A key or value that is not valid UTF-8 is refused and nothing
  // changes (the file holds JSON text, which cannot carry other bytes). On a write error, or
  // when secrets.lock stays held past the lock wait, the change stays in memory and is written
  // with the next change that succeeds. Reads never wait for a change's file work.
  base::Status Set(std::string_view key, std::string_view value);
  // Deletes every key that begins with `owner` + "/", and writes the file.
  base::Status DeleteOwner(std::string_view owner);
  // All keys in ascending byte order; never the values.
  std::vector<std::string> Keys() const;
  // The entries whose owner part (the text before the first "/") is in `owners`.
  std::map<std::string, std::string> Export(const std::set<std::string>& owners) const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  struct SetOp {
    std::string key, value;
  };
  struct DeleteOwnerOp {
    std::string owner;
  };
  using Op = std::variant<SetOp, DeleteOwnerOp>;

  Store(std::filesystem::path dir, std::string key, base::Duration lockWait);
  static void Apply(std::map<std::string, std::string>& table, const Op& op);
  base::Status Change(Op op);

  friend base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dataDir,
                                                   const OpenOptions& options);

  // Set at construction.
  const std::filesystem::path path_;
  const std::filesystem::path lockPath_;
  const std::string key_;  // the master key, never logged or returned
  const base::Duration lockWait_;

  // Held only while the table in memory is read or changed, never during file work: the file is
  // read and written under secrets.lock alone, which also orders the changes of this process.
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> data_;
  std::vector<Op> unsaved_;  // changes made in memory that are not in the file yet
};

// Opens the store of `dataDir`, creating the folder (mode 0700) and the master key when missing.
// A missing secrets.enc gives an empty store and writes nothing.
base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dataDir,
                                          const OpenOptions& options = {});

// A fresh random 12-byte nonce followed by the AES-GCM encryption of `plaintext` and its 16-byte
// tag. The key's length (16, 24 or 32 bytes) picks the AES variant.
base::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext);
// The plaintext of data made by Encrypt.
base::Result<std::string> Decrypt(std::string_view key, std::string_view data);

}  // namespace tarveloquin::secrets
