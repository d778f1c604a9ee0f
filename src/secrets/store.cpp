#include "secrets/store.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "secrets/file_lock.hpp"
#include "secrets/master_key.hpp"

namespace tarveloquin::secrets {

namespace {

using Table = std::map<std::string, std::string>;

// The table in secrets.enc: a missing file is an empty table.
base::Result<Table> ReadTable(const std::filesystem::path& path, std::string_view key) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::kNotFound)) return Table{};
    return base::Fail(data.error());
  }
  auto plain = Decrypt(key, *data);
  if (!plain) {
    return base::Fail(base::Wrapf(
        plain.error(), "the secret store cannot be decrypted with the current master key"));
  }
  auto doc = base::ParseJson(*plain);
  if (!doc) return base::Fail(doc.error());
  Table table;
  if (doc->is_null()) return table;
  if (!doc->is_object()) {
    return base::Failf("the secret store holds a JSON {}, not an object of texts",
                       base::JsonTypeName(*doc));
  }
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_string()) {
      return base::Failf("the secret store holds a JSON {} under a key, not a text",
                         base::JsonTypeName(value));
    }
    auto text = value.get<std::string>();
    if (!text.empty()) table[name] = std::move(text);
  }
  return table;
}

base::Status WriteTable(const std::filesystem::path& path, std::string_view key,
                        const Table& table) {
  base::Json doc = base::Json::object();
  for (const auto& [name, value] : table) doc[name] = value;
  auto sealed = Encrypt(key, base::WriteJson(doc, {.sortKeys = true}));
  if (!sealed) return base::Fail(sealed.error());
  return base::WriteFileAtomic(path, *sealed, base::kModeSecret, ".tmp");
}

}  // namespace

base::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext) {
  return crypto::SealAesGcm(key, plaintext);
}

base::Result<std::string> Decrypt(std::string_view key, std::string_view data) {
  return crypto::OpenAesGcm(key, data);
}

Store::Store(std::filesystem::path dir, std::string key, base::Duration lockWait)
    : path_(dir / kStoreFile),
      lockPath_(dir / kLockFile),
      key_(std::move(key)),
      lockWait_(lockWait) {}

base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dataDir,
                                          const OpenOptions& options) {
  if (auto st = base::MakeDirs(dataDir, base::kModeSecretDir); !st) return base::Fail(st.error());
  std::string envText =
      options.masterKeyText ? *options.masterKeyText : TakeMasterKeyFromEnvironment();
  const KeyProtector& protector =
      options.protector != nullptr ? *options.protector : DefaultKeyProtector();
  // The lock also keeps two processes that start together from making two master keys.
  auto lock = FileLock::Acquire(dataDir / kLockFile, base::Context().WithTimeout(options.lockWait));
  if (!lock) return base::Fail(lock.error());
  auto key = LoadMasterKey(dataDir, envText, protector);
  if (!key) return base::Fail(key.error());
  std::shared_ptr<Store> store(new Store(dataDir, std::move(*key), options.lockWait));
  auto table = ReadTable(store->path_, store->key_);
  if (!table) return base::Fail(table.error());
  store->data_ = std::move(*table);
  return store;
}

std::string Store::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(std::string(key));
  return it == data_.end() ? std::string() : it->second;
}

std::vector<std::string> Store::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  for (const auto& [name, value] : data_) keys.push_back(name);
  return keys;
}

std::map<std::string, std::string> Store::Export(const std::set<std::string>& owners) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : data_) {
    auto slash = name.find('/');
    if (slash == std::string::npos) continue;
    if (owners.contains(name.substr(0, slash))) out.emplace(name, value);
  }
  return out;
}

base::Status Store::Set(std::string_view key, std::string_view value) {
  // The file's JSON writer would put U+FFFD in place of such bytes, changing the credential.
  if (!base::ValidUtf8(key)) {
    return base::Failf("the credential name {} is not valid UTF-8 text; nothing was stored",
                       base::Quote(key));
  }
  if (!base::ValidUtf8(value)) {
    return base::Failf("the value of credential {} is not valid UTF-8 text; nothing was stored",
                       base::Quote(key));
  }
  return Change(SetOp{std::string(key), std::string(value)});
}

base::Status Store::DeleteOwner(std::string_view owner) {
  return Change(DeleteOwnerOp{std::string(owner)});
}

void Store::Apply(Table& table, const Op& op) {
  if (const auto* set = std::get_if<SetOp>(&op)) {
    if (set->value.empty()) {
      table.erase(set->key);
    } else {
      table[set->key] = set->value;
    }
    return;
  }
  std::string prefix = std::get<DeleteOwnerOp>(op).owner + "/";
  for (auto it = table.lower_bound(prefix); it != table.end() && it->first.starts_with(prefix);) {
    it = table.erase(it);
  }
}

base::Status Store::Change(Op op) {
  {
    std::lock_guard lock(mu_);
    Apply(data_, op);
    unsaved_.push_back(std::move(op));
  }
  // Another process may have changed the file since it was read: take the lock, read it again and
  // apply this store's unsaved changes on top of it. The file work happens outside mu_, so reads
  // and other changes in memory go on meanwhile; the file lock orders the savers.
  auto fileLock = FileLock::Acquire(lockPath_, base::Context().WithTimeout(lockWait_));
  if (!fileLock) return base::Fail(fileLock.error());
  auto table = ReadTable(path_, key_);
  if (!table) return base::Fail(table.error());
  std::size_t saving;
  {
    std::lock_guard lock(mu_);
    saving = unsaved_.size();
    for (const auto& pending : unsaved_) Apply(*table, pending);
  }
  auto st = WriteTable(path_, key_, *table);
  std::lock_guard lock(mu_);
  // Changes made in memory while the file was written are written by their own saver.
  for (std::size_t i = saving; i < unsaved_.size(); i++) Apply(*table, unsaved_[i]);
  data_ = std::move(*table);
  if (!st) return st;
  unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(saving));
  return {};
}

}  // namespace tarveloquin::secrets
