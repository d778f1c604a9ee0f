#include "crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

namespace tarveloquin::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* GcmFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

base::Error KeySizeError(std::size_t n) {
  return base::Errorf("crypto/aes: invalid key size {}", n);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) std::abort();
  return out;
}

base::Result<std::string> SealAesGcm(std::string_view key, std::string_view plaintext) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return base::Fail(KeySizeError(key.size()));
  std::string nonce = RandomBytes(kGcmNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(kGcmNonceSize + plaintext.size() + kGcmTagSize, '\0');
  out.replace(0, kGcmNonceSize, nonce);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(out) + kGcmNonceSize, &len, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(out) + kGcmNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          U(out) + kGcmNonceSize + plaintext.size()) != 1) {
    return base::Fail("crypto: AES-GCM encryption failed");
  }
  return out;
}

base::Result<std::string> OpenAesGcm(std::string_view key, std::string_view data) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return base::Fail(KeySizeError(key.size()));
  if (data.size() < kGcmNonceSize) return base::Fail("ciphertext too short");
  std::string_view nonce = data.substr(0, kGcmNonceSize);
  std::string_view sealed = data.substr(kGcmNonceSize);
  const base::Error auth("cipher: message authentication failed");
  if (sealed.size() < kGcmTagSize) return base::Fail(auth);
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, U(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(out) + len, &len) != 1) {
    return base::Fail(auth);
  }
  return out;
}

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t keyLength) {
  std::string out(keyLength, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(keyLength), U(out)) != 1) {
    std::abort();
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(U(data), data.size(), U(out));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), U(out), &len);
  out.resize(len);
  return out;
}

namespace {

const EVP_MD* MdOf(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      return EVP_md5();
    case HashAlgorithm::kSha1:
      return EVP_sha1();
    case HashAlgorithm::kSha256:
      break;
  }
  return EVP_sha256();
}

// HMAC refuses a null key pointer even with length 0; an empty key is still a key.
const unsigned char* KeyBytes(std::string_view key) {
  static const unsigned char kNoKey = 0;
  return key.empty() ? &kNoKey : U(key);
}

}  // namespace

std::size_t DigestSize(HashAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(MdOf(algorithm)));
}

std::string Digest(HashAlgorithm algorithm, std::string_view data) {
  Hasher h(algorithm);
  h.Update(data);
  return h.Finish();
}

std::string Hmac(HashAlgorithm algorithm, std::string_view key, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (HMAC(MdOf(algorithm), KeyBytes(key), static_cast<int>(key.size()), U(data), data.size(),
           U(out), &len) == nullptr) {
    std::abort();
  }
  out.resize(len);
  return out;
}

Hasher::Hasher(HashAlgorithm algorithm) : ctx_(EVP_MD_CTX_new()), algorithm_(algorithm) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), MdOf(algorithm), nullptr) != 1) {
    std::abort();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    std::abort();
  }
}

std::string Hasher::Finish() {
  std::string out(DigestSize(algorithm_), '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), U(out), &len) != 1) std::abort();
  out.resize(len);
  return out;
}

namespace {

// DES-CBC from a library context of its own that holds the legacy provider, fetched once. The
// context stays for the life of the process (it is reachable from here, so no leak is reported).
struct LegacyCiphers {
  OSSL_LIB_CTX* libctx = nullptr;
  EVP_CIPHER* desCbc = nullptr;

  LegacyCiphers() {
    libctx = OSSL_LIB_CTX_new();
    if (libctx != nullptr && OSSL_PROVIDER_load(libctx, "legacy") != nullptr) {
      desCbc = EVP_CIPHER_fetch(libctx, "DES-CBC", nullptr);
    }
    // A failed load queues errors on this thread, where a later TLS call would find them.
    if (desCbc == nullptr) ERR_clear_error();
  }
};

const EVP_CIPHER* DesCbc() {
  static const LegacyCiphers kLegacy;
  return kLegacy.desCbc;
}

// One pass of a block cipher without padding; `what` names it in the error.
base::Result<std::string> RunCipher(const EVP_CIPHER* cipher, bool encrypt, std::string_view key,
                                    std::string_view iv, std::string_view data,
                                    std::string_view what) {
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher))) {
    return base::Failf("crypto: {} needs a {}-byte key, got {}", what,
                       EVP_CIPHER_get_key_length(cipher), key.size());
  }
  if (iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    return base::Failf("crypto: {} needs a {}-byte initialization vector, got {}", what,
                       EVP_CIPHER_get_iv_length(cipher), iv.size());
  }
  const auto block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
  if (block > 1 && data.size() % block != 0) {
    return base::Failf("crypto: {} data is not a whole number of {}-byte blocks", what, block);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size() + block, '\0');
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, U(key), U(iv), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), U(out), &len, U(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U(out) + len, &tail) != 1) {
    ERR_clear_error();
    return base::Failf("crypto: {} failed", what);
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

base::Result<std::string> RunDes(bool encrypt, std::string_view key, std::string_view iv,
                                 std::string_view data) {
  const EVP_CIPHER* des = DesCbc();
  if (des == nullptr) {
    return base::Fail("crypto: DES-CBC is unavailable (OpenSSL's legacy provider did not load)");
  }
  return RunCipher(des, encrypt, key, iv, data, "DES-CBC");
}

}  // namespace

bool DesAvailable() { return DesCbc() != nullptr; }

base::Result<std::string> DesCbcEncrypt(std::string_view key, std::string_view iv,
                                        std::string_view data) {
  return RunDes(true, key, iv, data);
}

base::Result<std::string> DesCbcDecrypt(std::string_view key, std::string_view iv,
                                        std::string_view data) {
  return RunDes(false, key, iv, data);
}

base::Result<std::string> Aes128CfbEncrypt(std::string_view key, std::string_view iv,
                                           std::string_view data) {
  return RunCipher(EVP_aes_128_cfb128(), true, key, iv, data, "AES-128-CFB");
}

base::Result<std::string> Aes128CfbDecrypt(std::string_view key, std::string_view iv,
                                           std::string_view data) {
  return RunCipher(EVP_aes_128_cfb128(), false, key, iv, data, "AES-128-CFB");
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](std::size_t at) { return base::Failf("illegal base64 data at input byte {}", at); };
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        // Padding only at the very end, and nothing but padding after it.
        if (k == 2 && text[i + 3] != '=') return bad(i + k);
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return bad(i + k);
      v[k] = DecodeChar(c);
      if (v[k] < 0) return bad(i + k);
    }
    unsigned word = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                    (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // The bits under the padding must be zero.
    if ((pad == 2 && (word & 0xFFFF) != 0) || (pad == 1 && (word & 0xFF) != 0)) {
      return bad(i + 4 - pad - 1);
    }
    out.push_back(static_cast<char>((word >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((word >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(word & 0xFF));
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  constexpr std::size_t kKeySize = 32;
  constexpr std::size_t kSignatureSize = 64;
  if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) return false;
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(publicKey), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes inside the signature scheme: no digest is named, and the whole message is
  // given at once (EVP_DigestVerify, not Update/Final).
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  // A refused key or signature leaves entries in this thread's error queue; none are wanted.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tarveloquin::crypto
