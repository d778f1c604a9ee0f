// The cryptography the security policies need, on OpenSSL 3: RSA encryption and signatures,
// AES-CBC, HMAC-SHA-256, the P_SHA256 key derivation, certificates and their thumbprints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;  // NOLINT: OpenSSL's own declaration

namespace tarveloquin::protocols::uastack {

// An RSA key, public or private (shared; immutable once loaded).
class RsaKey {
 public:
  RsaKey() = default;
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  bool Valid() const { return key_ != nullptr; }
  EVP_PKEY* Get() const { return key_.get(); }
  // The modulus length in bytes.
  int Bytes() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

enum class RsaPadding { kOaepSha1, kOaepSha256, kPkcs1v15 };
enum class RsaSignature { kPkcs1v15Sha256, kPssSha256 };

struct Certificate {
  std::string der;
  RsaKey publicKey;
  std::string applicationUri;  // the first URI alternative name, if any
  std::string subject;         // one line, most specific first: "CN=pump,O=Plant"
  std::int64_t notBefore = 0;  // validity period, Unix seconds
  std::int64_t notAfter = 0;
};

// A certificate from DER bytes; only RSA certificates serve the policies here.
base::Result<Certificate> ParseCertificate(std::string_view der);
// The first certificate of a PEM file (one or more CERTIFICATE blocks) or a DER file.
base::Result<Certificate> LoadCertificateFile(const std::string& path);
// An RSA private key from PEM ("RSA PRIVATE KEY" or "PRIVATE KEY") or DER.
base::Result<RsaKey> LoadPrivateKeyFile(const std::string& path);
base::Result<RsaKey> ParsePrivateKey(std::string_view pemOrDer);

std::string Sha1(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// P_SHA256 of the TLS pseudo-random function: `length` bytes from secret and seed.
std::string PSha256(std::string_view secret, std::string_view seed, std::size_t length);

base::Result<std::string> RsaSign(const RsaKey& key, std::string_view data, RsaSignature kind);
bool RsaVerify(const RsaKey& key, std::string_view data, std::string_view signature,
               RsaSignature kind);
// Encrypts block by block: each plain block is at most the key size less the padding overhead.
base::Result<std::string> RsaEncrypt(const RsaKey& key, std::string_view plain, RsaPadding pad);
base::Result<std::string> RsaDecrypt(const RsaKey& key, std::string_view cipher, RsaPadding pad);
// The largest plain block for one RSA block with `pad`.
int RsaPlainBlock(const RsaKey& key, RsaPadding pad);

// AES-CBC without padding; the data must be a whole number of 16-byte blocks.
base::Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                                 std::string_view data);

}  // namespace tarveloquin::protocols::uastack
