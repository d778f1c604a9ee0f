// The user-based security model of SNMP version 3: a user's settings and their check, keys from
// pass phrases (password-to-key and localization), a client's cache of the agent's engine values
// and keys, the 96-bit HMAC check of a received message, and privacy of the scoped PDU with
// DES-CBC or AES-128-CFB.
//
// Pass phrases and keys are secrets: no function here logs them or puts them in an error text.
// Every function but the cache's is free of state and may run on any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/names.hpp"

namespace tarveloquin::protocols::snmp {

// Pass phrases shorter than this are refused by Validate (RFC 3414 asks for at least eight).
inline constexpr std::size_t kMinPassPhrase = 8;
// The octets of a message authentication code as carried in a message.
inline constexpr std::size_t kAuthParamsSize = 12;
// The octets of a privacy salt as carried in a message.
inline constexpr std::size_t kPrivParamsSize = 8;

// The security settings of one user. The security level is compared exactly; the protocols in
// any case ("MD5"/"SHA", "DES"/"AES"). The context engine id's text octets are used as they are;
// empty means the discovered engine id.
struct USMConfig {
  std::string userName;
  std::string securityLevel;
  std::string authProtocol;
  std::string authPassword;
  std::string privProtocol;
  std::string privPassword;
  std::string contextName;
  std::string contextEngineID;

  // Nothing, or the first problem found. Error texts never hold a pass phrase.
  base::Status Validate() const;
};

// The security parameters of one message, in wire order.
struct UsmParams {
  Bytes engineID;
  std::int32_t boots = 0;
  std::int32_t time = 0;
  std::string userName;
  Bytes authParams;  // empty, or the 12 octets of the authentication code
  Bytes privParams;  // empty, or the 8-octet salt
};

// The localized keys of one user for one engine; empty without the matching pass phrase.
struct UsmKeys {
  Bytes auth;
  Bytes priv;
};

// MD5 when the upper-cased authentication protocol is exactly "MD5", SHA-1 in every other case.
crypto::HashAlgorithm AuthHash(const USMConfig& user);

// The user's key Ku (RFC 3414 A.2): the digest of 1 MiB of the pass phrase repeated; empty for an
// empty pass phrase.
Bytes PasswordToKey(crypto::HashAlgorithm hash, std::string_view passPhrase);
// The key localized to an engine: digest(Ku, engine id, Ku).
Bytes LocalizeKey(crypto::HashAlgorithm hash, ByteView key, ByteView engineID);

// The engine values a client learned from its agent, and the keys derived for it. One per client,
// owned by it. One mutex guards every member, so any task may call; a caller that holds a lock of
// its own takes it before calling here.
class EngineCache {
 public:
  struct Engine {
    Bytes id;  // empty until discovery succeeded
    std::int32_t boots = 0;
    std::int32_t time = 0;
  };

  // The keys for `engineID`, derived on the first call for that engine and kept. The user's
  // non-localized keys are derived once for the cache's life, from the pass phrases of the first
  // call that has them; later settings do not change them. Holds the lock for the whole
  // derivation (1 MiB of hashing per pass phrase on the first call).
  UsmKeys KeysFor(ByteView engineID, const USMConfig& user);

  Engine Get() const;
  // After discovery: all three values.
  void SetEngine(ByteView id, std::int32_t boots, std::int32_t time);
  // After a Report: boots and time.
  void SetTime(std::int32_t boots, std::int32_t time);
  // The agent answers as another engine (it was restarted with a new id): the engine values and
  // the keys localized to the old id go, and the next request discovers the engine again. The
  // user's non-localized keys stay.
  void Forget();

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  Engine engine_;
  std::map<std::string, UsmKeys, std::less<>> keys_;  // by the engine id's octets
  Bytes authKu_;
  Bytes privKu_;
};

// The ciphertext of a scoped PDU and the salt to send as msgPrivacyParameters.
struct Encrypted {
  Bytes data;
  Bytes salt;
};

// Encrypts a scoped PDU by the user's privacy protocol with a fresh random salt. DES pads the
// plaintext with zero octets to whole blocks; AES keeps its length. The outgoing parameters'
// boots (DES salt, AES vector) and time (AES vector) enter the cipher.
base::Result<Encrypted> EncryptScopedPDU(ByteView privKey, ByteView plaintext,
                                         const USMConfig& user, const UsmParams& params);
// The reverse, with the received parameters' salt, boots and time. DES padding stays (the BER
// reader ignores what follows the scoped PDU).
base::Result<Bytes> DecryptScopedPDU(ByteView privKey, ByteView ciphertext, const USMConfig& user,
                                     const UsmParams& params);

// The HMAC-96 of a whole message in which the 12 authentication octets are zero.
Bytes AuthenticationCode(crypto::HashAlgorithm hash, ByteView authKey, ByteView message);

// Checks a received message's authentication code. `authOffset` is where the content of
// msgAuthenticationParameters lies in `message` (as ParseV3Message found it); those octets are
// zeroed for the check, wherever else the same octets occur. The codes are compared in constant
// time.
base::Status VerifyAuth(ByteView authKey, ByteView message, ByteView authParams,
                        std::size_t authOffset, const USMConfig& user);

}  // namespace tarveloquin::protocols::snmp
