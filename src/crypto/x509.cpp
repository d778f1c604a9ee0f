#include "crypto/x509.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

namespace tarveloquin::crypto {

namespace {

template <typename T, void (*kFree)(T*)>
struct X509Deleter {
  void operator()(T* p) const { kFree(p); }
};
using BioHandle = std::unique_ptr<BIO, X509Deleter<BIO, BIO_free_all>>;
using CertHandle = std::unique_ptr<X509, X509Deleter<X509, X509_free>>;
using KeyHandle = std::unique_ptr<EVP_PKEY, X509Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamesHandle = std::unique_ptr<GENERAL_NAMES, X509Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BignumHandle = std::unique_ptr<BIGNUM, X509Deleter<BIGNUM, BN_free>>;

// The text of OpenSSL's newest queued error, and the queue cleared.
base::Error X509Error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return base::Error(fmt::format("{}: {}", what, buf.data()));
}

// The 4 or 16 bytes of an IP address text; empty for any other text.
std::string AddressBytes(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1)
    return std::string(reinterpret_cast<char*>(buf.data()), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1)
    return std::string(reinterpret_cast<char*>(buf.data()), 16);
  return "";
}

base::Status PushName(GENERAL_NAMES* names, const AltName& alt) {
  int type = GEN_DNS;
  std::string value = alt.value;
  if (alt.kind == AltName::Kind::kUri) type = GEN_URI;
  if (alt.kind == AltName::Kind::kIp) {
    type = GEN_IPADD;
    value = AddressBytes(alt.value);
    if (value.empty())
      return base::Failf("alternative name: \"{}\" is not an IP address", alt.value);
  }
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* text = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(text);
    return base::Fail(X509Error("alternative name"));
  }
  GENERAL_NAME_set0_value(name, type, text);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return base::Fail(X509Error("alternative name"));
  }
  return {};
}

base::Status AddExtension(X509* cert, const std::string& shortName, const std::string& value) {
  const int nid = OBJ_sn2nid(shortName.c_str());
  if (nid == NID_undef) return base::Failf("certificate extension \"{}\" is unknown", shortName);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return base::Fail(X509Error("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(X509Error("certificate extension"));
  return {};
}

KeyHandle NewKey(KeyKind kind) {
  if (kind == KeyKind::kRsa2048) return KeyHandle(EVP_RSA_gen(2048));
  return KeyHandle(EVP_EC_gen("P-256"));
}

base::Result<std::string> KeyText(EVP_PKEY* key) {
  // "type-specific" is PKCS #1 for RSA and SEC 1 for EC keys.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                        "type-specific", nullptr);
  if (ctx == nullptr) return base::Fail(X509Error("key encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return base::Fail(X509Error("encode key"));
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_clear_free(data, len);
  return pem;
}

}  // namespace

std::int64_t YearsAfter(std::int64_t unixSeconds, int years) {
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

base::Result<CertificatePair> MakeSelfSigned(const CertificateFields& fields) {
  KeyHandle key = NewKey(fields.key);
  if (!key) return base::Fail(X509Error("generate key"));
  CertHandle cert(X509_new());
  if (!cert) return base::Fail(X509Error("new certificate"));
  X509_set_version(cert.get(), 2);

  const auto* serial = reinterpret_cast<const unsigned char*>(fields.serial.data());
  BignumHandle bn(BN_bin2bn(serial, static_cast<int>(fields.serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return base::Fail(X509Error("serial number"));

  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(fields.notBefore)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(fields.notAfter)) ==
          nullptr) {
    return base::Fail(X509Error("validity"));
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : fields.subject) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return base::Fail(X509Error("subject"));
    }
  }
  if (X509_set_issuer_name(cert.get(), name) != 1) return base::Fail(X509Error("issuer"));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return base::Fail(X509Error("public key"));
  for (const auto& [ext, value] : fields.extensions) {
    if (auto st = AddExtension(cert.get(), ext, value); !st) return base::Fail(st.error());
  }
  if (!fields.altNames.empty()) {
    NamesHandle names(sk_GENERAL_NAME_new_null());
    if (!names) return base::Fail(X509Error("alternative names"));
    for (const AltName& alt : fields.altNames) {
      if (auto st = PushName(names.get(), alt); !st) return base::Fail(st.error());
    }
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) !=
        1) {
      return base::Fail(X509Error("alternative names"));
    }
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return base::Fail(X509Error("sign certificate"));

  BioHandle bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    return base::Fail(X509Error("encode certificate"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  CertificatePair out;
  out.certPem.assign(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  auto keyPem = KeyText(key.get());
  if (!keyPem) return base::Fail(keyPem.error());
  out.keyPem = std::move(*keyPem);
  return out;
}

}  // namespace tarveloquin::crypto
