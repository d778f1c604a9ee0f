#include "protocols/uastack/uacrypto.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tarveloquin::protocols::uastack {

namespace {

std::string OpensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

struct BioDel {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
struct CtxDel {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdDel {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherDel {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool IsRsa(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

base::Status SetPadding(EVP_PKEY_CTX* ctx, RsaPadding pad) {
  int ok = 1;
  switch (pad) {
    case RsaPadding::kPkcs1v15:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      break;
    case RsaPadding::kOaepSha1:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0;
      break;
    case RsaPadding::kOaepSha256:
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
      break;
  }
  if (ok <= 0) return base::Fail("rsa padding: " + OpensslError());
  return {};
}

// The subject as one line ("CN=pump, O=Plant"), most specific entry first.
std::string SubjectLine(const X509_NAME* name) {
  std::unique_ptr<BIO, BioDel> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
}

}  // namespace

int RsaKey::Bytes() const { return key_ ? EVP_PKEY_get_size(key_.get()) : 0; }

base::Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Del> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail("certificate: " + OpensslError());
  EVP_PKEY* pk = X509_get_pubkey(x.get());
  if (pk == nullptr) return base::Fail("certificate: no public key");
  Certificate c;
  c.publicKey = RsaKey(Own(pk));
  if (!IsRsa(pk)) return base::Fail("certificate: the key is not an RSA key");
  // Only the certificate itself, without trailing bytes a chain would add.
  c.der = std::string(der.substr(
      0, static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der.data()))));
  auto unixTime = [](const ASN1_TIME* t, std::int64_t& out) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
  };
  if (!unixTime(X509_get0_notBefore(x.get()), c.notBefore) ||
      !unixTime(X509_get0_notAfter(x.get()), c.notAfter)) {
    return base::Fail("certificate: its validity period cannot be read");
  }
  c.subject = SubjectLine(X509_get_subject_name(x.get()));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_URI) {
        const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
        c.applicationUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
        break;
      }
    }
    GENERAL_NAMES_free(names);
  }
  return c;
}

base::Result<Certificate> LoadCertificateFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (data->find("-----BEGIN") == std::string::npos) return ParseCertificate(*data);
  std::unique_ptr<BIO, BioDel> bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  std::unique_ptr<X509, X509Del> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) return base::Fail(path + ": no PEM certificate: " + OpensslError());
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return base::Fail(path + ": " + OpensslError());
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return ParseCertificate(out);
}

base::Result<RsaKey> ParsePrivateKey(std::string_view data) {
  EVP_PKEY* pk = nullptr;
  if (data.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioDel> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    pk = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    pk = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  if (pk == nullptr) return base::Fail("private key: " + OpensslError());
  auto key = Own(pk);
  if (!IsRsa(pk)) return base::Fail("private key: not an RSA key");
  return RsaKey(key);
}

base::Result<RsaKey> LoadPrivateKeyFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  auto key = ParsePrivateKey(*data);
  if (!key) return base::Fail(path + ": " + key.error().Message());
  return key;
}

std::string Sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string PSha256(std::string_view secret, std::string_view seed, std::size_t length) {
  std::string out;
  std::string a = HmacSha256(secret, seed);  // A(1)
  while (out.size() < length) {
    out += HmacSha256(secret, a + std::string(seed));
    a = HmacSha256(secret, a);
  }
  out.resize(length);
  return out;
}

base::Result<std::string> RsaSign(const RsaKey& key, std::string_view data, RsaSignature kind) {
  std::unique_ptr<EVP_MD_CTX, MdDel> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.Get()) <= 0) {
    return base::Fail("sign: " + OpensslError());
  }
  if (kind == RsaSignature::kPssSha256) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t n = 0;
  if (EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) <= 0) {
    return base::Fail("sign: " + OpensslError());
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
    return base::Fail("sign: " + OpensslError());
  }
  sig.resize(n);
  return sig;
}

bool RsaVerify(const RsaKey& key, std::string_view data, std::string_view signature,
               RsaSignature kind) {
  if (!key.Valid()) return false;
  std::unique_ptr<EVP_MD_CTX, MdDel> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.Get()) <= 0) {
    ERR_clear_error();
    return false;
  }
  if (kind == RsaSignature::kPssSha256) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
  ERR_clear_error();
  return ok == 1;
}

int RsaPlainBlock(const RsaKey& key, RsaPadding pad) {
  switch (pad) {
    case RsaPadding::kOaepSha1:
      return key.Bytes() - 42;
    case RsaPadding::kOaepSha256:
      return key.Bytes() - 66;
    case RsaPadding::kPkcs1v15:
      return key.Bytes() - 11;
  }
  return 0;
}

base::Result<std::string> RsaEncrypt(const RsaKey& key, std::string_view plain, RsaPadding pad) {
  if (!key.Valid()) return base::Fail("encrypt: no key");
  std::size_t block = static_cast<std::size_t>(RsaPlainBlock(key, pad));
  std::string out;
  for (std::size_t at = 0; at < plain.size() || (at == 0 && plain.empty()); at += block) {
    std::unique_ptr<EVP_PKEY_CTX, CtxDel> ctx(EVP_PKEY_CTX_new(key.Get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0)
      return base::Fail("encrypt: " + OpensslError());
    if (auto st = SetPadding(ctx.get(), pad); !st) return base::Fail(st.error());
    std::string_view part = plain.substr(at, block);
    std::size_t n = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(part.data()),
                     part.size());
    std::string c(n, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(c.data()), &n,
                         reinterpret_cast<const unsigned char*>(part.data()), part.size()) <= 0) {
      return base::Fail("encrypt: " + OpensslError());
    }
    c.resize(n);
    out += c;
    if (plain.empty()) break;
  }
  return out;
}

base::Result<std::string> RsaDecrypt(const RsaKey& key, std::string_view cipher, RsaPadding pad) {
  if (!key.Valid()) return base::Fail("decrypt: no key");
  std::size_t block = static_cast<std::size_t>(key.Bytes());
  if (block == 0 || cipher.size() % block != 0) {
    return base::Fail("decrypt: length is not a whole number of blocks");
  }
  std::string out;
  for (std::size_t at = 0; at < cipher.size(); at += block) {
    std::unique_ptr<EVP_PKEY_CTX, CtxDel> ctx(EVP_PKEY_CTX_new(key.Get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0)
      return base::Fail("decrypt: " + OpensslError());
    if (auto st = SetPadding(ctx.get(), pad); !st) return base::Fail(st.error());
    std::string p(block, '\0');
    std::size_t n = block;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(p.data()), &n,
                         reinterpret_cast<const unsigned char*>(cipher.data() + at), block) <= 0) {
      return base::Fail("decrypt: " + OpensslError());
    }
    p.resize(n);
    out += p;
  }
  return out;
}

base::Result<std::string> AesCbc(bool encrypt, std::string_view key, std::string_view iv,
                                 std::string_view data) {
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cbc()
                             : key.size() == 16 ? EVP_aes_128_cbc()
                                                : nullptr;
  if (cipher == nullptr || iv.size() != 16) return base::Fail("aes: bad key or iv length");
  if (data.size() % 16 != 0) return base::Fail("aes: length is not a whole number of blocks");
  std::unique_ptr<EVP_CIPHER_CTX, CipherDel> ctx(EVP_CIPHER_CTX_new());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) <= 0) {
    return base::Fail("aes: " + OpensslError());
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) <= 0) {
    return base::Fail("aes: " + OpensslError());
  }
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

}  // namespace tarveloquin::protocols::uastack
