#include "protocols/snmp/usm.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

constexpr std::size_t kPasswordStream = 1'048'576;  // octets hashed by PasswordToKey
constexpr std::size_t kPrivKeyMin = 16;

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

void PutBigEndian32(Bytes& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  out.push_back(static_cast<std::uint8_t>(u >> 24));
  out.push_back(static_cast<std::uint8_t>(u >> 16));
  out.push_back(static_cast<std::uint8_t>(u >> 8));
  out.push_back(static_cast<std::uint8_t>(u));
}

base::Status CheckPassPhraseLength(const std::string& passPhrase) {
  if (passPhrase.size() < kMinPassPhrase) {
    return base::Failf("snmp: v3 pass phrases need at least {} characters", kMinPassPhrase);
  }
  return {};
}

}  // namespace

base::Status USMConfig::Validate() const {
  if (securityLevel == kNoAuthNoPriv) return {};
  if (securityLevel != kAuthNoPriv && securityLevel != kAuthPriv) {
    return base::Failf("snmp: unknown security level {} (use noAuthNoPriv, authNoPriv, authPriv)",
                       base::Quote(securityLevel));
  }
  if (userName.empty()) return base::Failf("snmp: v3 {} needs a \"user\"", securityLevel);
  if (authPassword.empty()) {
    return base::Failf("snmp: v3 {} needs an \"authPassword\"", securityLevel);
  }
  if (auto st = CheckPassPhraseLength(authPassword); !st) return st;
  const std::string auth = base::AsciiUpper(authProtocol);
  if (auth != "MD5" && auth != "SHA") {
    return base::Failf("snmp: unknown auth protocol {} (use MD5, SHA)", base::Quote(authProtocol));
  }
  if (securityLevel == kAuthNoPriv) return {};
  if (privPassword.empty()) return base::Fail("snmp: v3 authPriv needs a \"privPassword\"");
  if (auto st = CheckPassPhraseLength(privPassword); !st) return st;
  const std::string priv = base::AsciiUpper(privProtocol);
  if (priv != "AES" && priv != "DES") {
    return base::Failf("snmp: unknown privacy protocol {} (use DES, AES)",
                       base::Quote(privProtocol));
  }
  return {};
}

crypto::HashAlgorithm AuthHash(const USMConfig& user) {
  return base::AsciiUpper(user.authProtocol) == "MD5" ? crypto::HashAlgorithm::kMd5
                                                      : crypto::HashAlgorithm::kSha1;
}

Bytes PasswordToKey(crypto::HashAlgorithm hash, std::string_view passPhrase) {
  if (passPhrase.empty()) return {};
  // The stream is the pass phrase repeated; hash it in chunks of whole repetitions, so that every
  // chunk starts at the pass phrase's first octet.
  const std::size_t reps = std::max<std::size_t>(1, 65536 / passPhrase.size());
  std::string chunk;
  chunk.reserve(reps * passPhrase.size());
  for (std::size_t i = 0; i < reps; ++i) chunk.append(passPhrase);
  crypto::Hasher hasher(hash);
  for (std::size_t left = kPasswordStream; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    hasher.Update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  std::string ku = hasher.Finish();
  Bytes out = ToBytes(ku);
  std::fill(ku.begin(), ku.end(), '\0');
  std::fill(chunk.begin(), chunk.end(), '\0');
  return out;
}

Bytes LocalizeKey(crypto::HashAlgorithm hash, ByteView key, ByteView engineID) {
  crypto::Hasher hasher(hash);
  hasher.Update(AsText(key));
  hasher.Update(AsText(engineID));
  hasher.Update(AsText(key));
  return ToBytes(hasher.Finish());
}

UsmKeys EngineCache::KeysFor(ByteView engineID, const USMConfig& user) {
  std::lock_guard lock(mu_);
  const std::string_view id = AsText(engineID);
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  const crypto::HashAlgorithm hash = AuthHash(user);
  if (authKu_.empty() && !user.authPassword.empty()) {
    authKu_ = PasswordToKey(hash, user.authPassword);
  }
  if (privKu_.empty() && !user.privPassword.empty()) {
    privKu_ = PasswordToKey(hash, user.privPassword);
  }
  UsmKeys keys;
  if (!authKu_.empty()) keys.auth = LocalizeKey(hash, authKu_, engineID);
  if (!privKu_.empty()) keys.priv = LocalizeKey(hash, privKu_, engineID);
  keys_.emplace(std::string(id), keys);
  return keys;
}

EngineCache::Engine EngineCache::Get() const {
  std::lock_guard lock(mu_);
  return engine_;
}

void EngineCache::SetEngine(ByteView id, std::int32_t boots, std::int32_t time) {
  std::lock_guard lock(mu_);
  engine_ = Engine{.id = Bytes(id.begin(), id.end()), .boots = boots, .time = time};
}

void EngineCache::Forget() {
  std::lock_guard lock(mu_);
  engine_ = Engine{};
  keys_.clear();
}

void EngineCache::SetTime(std::int32_t boots, std::int32_t time) {
  std::lock_guard lock(mu_);
  engine_.boots = boots;
  engine_.time = time;
}

base::Result<Encrypted> EncryptScopedPDU(ByteView privKey, ByteView plaintext,
                                         const USMConfig& user, const UsmParams& params) {
  if (privKey.size() < kPrivKeyMin) {
    return base::Failf("snmp: privacy key is too short ({} bytes)", privKey.size());
  }
  const std::string protocol = base::AsciiUpper(user.privProtocol);
  Encrypted out;
  if (protocol == "DES") {
    PutBigEndian32(out.salt, params.boots);
    const std::string random = crypto::RandomBytes(4);
    out.salt.insert(out.salt.end(), random.begin(), random.end());
    std::string iv(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) iv[i] = static_cast<char>(privKey[8 + i] ^ out.salt[i]);
    std::string padded(AsText(plaintext));
    padded.resize((padded.size() + 7) / 8 * 8, '\0');
    auto data = crypto::DesCbcEncrypt(AsText(privKey.first(8)), iv, padded);
    if (!data) return base::Fail(base::Wrapf(data.error(), "snmp: DES key"));
    out.data = ToBytes(*data);
    return out;
  }
  if (protocol == "AES") {
    out.salt = ToBytes(crypto::RandomBytes(kPrivParamsSize));
    Bytes iv;
    PutBigEndian32(iv, params.boots);
    PutBigEndian32(iv, params.time);
    iv.insert(iv.end(), out.salt.begin(), out.salt.end());
    auto data = crypto::Aes128CfbEncrypt(AsText(privKey.first(16)), AsText(iv), AsText(plaintext));
    if (!data) return base::Fail(base::Wrapf(data.error(), "snmp: AES key"));
    out.data = ToBytes(*data);
    return out;
  }
  return base::Failf("snmp: unknown privacy protocol {}", base::Quote(user.privProtocol));
}

base::Result<Bytes> DecryptScopedPDU(ByteView privKey, ByteView ciphertext, const USMConfig& user,
                                     const UsmParams& params) {
  if (privKey.size() < kPrivKeyMin) return base::Fail("snmp: privacy key is too short");
  if (params.privParams.size() != kPrivParamsSize) {
    return base::Failf("snmp: privacy parameters must be 8 octets, got {}",
                       params.privParams.size());
  }
  const std::string protocol = base::AsciiUpper(user.privProtocol);
  if (protocol == "DES") {
    if (ciphertext.size() % 8 != 0) {
      return base::Fail("snmp: DES ciphertext is not a multiple of the block size");
    }
    std::string iv(8, '\0');
    for (std::size_t i = 0; i < 8; ++i) {
      iv[i] = static_cast<char>(privKey[8 + i] ^ params.privParams[i]);
    }
    auto plain = crypto::DesCbcDecrypt(AsText(privKey.first(8)), iv, AsText(ciphertext));
    if (!plain) return base::Fail(plain.error());
    return ToBytes(*plain);
  }
  if (protocol == "AES") {
    Bytes iv;
    PutBigEndian32(iv, params.boots);
    PutBigEndian32(iv, params.time);
    iv.insert(iv.end(), params.privParams.begin(), params.privParams.end());
    auto plain =
        crypto::Aes128CfbDecrypt(AsText(privKey.first(16)), AsText(iv), AsText(ciphertext));
    if (!plain) return base::Fail(plain.error());
    return ToBytes(*plain);
  }
  return base::Failf("snmp: unknown privacy protocol {}", base::Quote(user.privProtocol));
}

Bytes AuthenticationCode(crypto::HashAlgorithm hash, ByteView authKey, ByteView message) {
  const std::string mac = crypto::Hmac(hash, AsText(authKey), AsText(message));
  return Bytes(mac.begin(), mac.begin() + kAuthParamsSize);
}

base::Status VerifyAuth(ByteView authKey, ByteView message, ByteView authParams,
                        std::size_t authOffset, const USMConfig& user) {
  if (authParams.size() != kAuthParamsSize) {
    return base::Failf("snmp: authentication parameters must be {} octets, got {}", kAuthParamsSize,
                       authParams.size());
  }
  // The octets are zeroed where the message carries them, never where the same value happens to
  // occur first (an engine id or user name may hold it too).
  if (authOffset > message.size() || message.size() - authOffset < kAuthParamsSize ||
      !std::equal(authParams.begin(), authParams.end(), message.begin() + authOffset)) {
    return base::Fail("snmp: could not locate the authentication parameters in the message");
  }
  Bytes copy(message.begin(), message.end());
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(authOffset), kAuthParamsSize, 0);
  const Bytes code = AuthenticationCode(AuthHash(user), authKey, copy);
  if (!crypto::ConstantTimeEqual(AsText(code), AsText(authParams))) {
    return base::Fail(
        "snmp: authentication failed — the message digest does not match (wrong authPassword, "
        "auth protocol, or the message was altered)");
  }
  return {};
}

}  // namespace tarveloquin::protocols::snmp
