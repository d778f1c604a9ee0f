#include "protocols/opcuasrv/certificate.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "crypto/x509.hpp"
#include "platform/host.hpp"
#include "protocols/opcuasrv/config.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace {

template <typename T, void (*kFree)(T*)>
struct Deleter {
  void operator()(T* p) const { kFree(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

constexpr mode_t kModeCertificate = 0644;

// Generation and loading of the own pair take this lock, so a load never sees a pair half
// replaced and two generations never interleave their files.
std::mutex& OwnPairMutex() {
  static std::mutex mu;
  return mu;
}

// The text of OpenSSL's newest queued error, and the queue cleared.
std::string SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return fmt::format("{}: {}", what, buf.data());
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The alternative names: the application URI, 127.0.0.1, then "localhost", the machine's name and
// the given hosts, each once, never the wildcard addresses.
std::vector<crypto::AltName> AltNames(const std::vector<std::string>& hosts) {
  using Kind = crypto::AltName::Kind;
  std::vector<crypto::AltName> names = {{Kind::kUri, ApplicationUri()}, {Kind::kIp, "127.0.0.1"}};
  std::vector<std::string> added = {"127.0.0.1"};
  std::vector<std::string> candidates = {"localhost", platform::HostName()};
  candidates.insert(candidates.end(), hosts.begin(), hosts.end());
  for (const auto& host : candidates) {
    if (host.empty() || host == "0.0.0.0" || host == "::") continue;
    if (std::find(added.begin(), added.end(), host) != added.end()) continue;
    added.push_back(host);
    in6_addr buf{};
    const bool ip =
        inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
    names.push_back({ip ? Kind::kIp : Kind::kDns, host});
  }
  return names;
}

base::Status GenerateLocked(const std::filesystem::path& dataDir,
                            const std::vector<std::string>& hosts) {
  crypto::CertificateFields fields;
  fields.key = crypto::KeyKind::kRsa2048;
  // A random serial number below 2^127.
  fields.serial = crypto::RandomBytes(16);
  fields.serial[0] = static_cast<char>(fields.serial[0] & 0x7f);
  const std::int64_t now = std::time(nullptr);
  fields.notBefore = now - 3600;
  fields.notAfter = crypto::YearsAfter(now, 5);
  // Organisation first, so that the RFC 2253 form (most specific first) reads CN=...,O=...
  fields.subject = {{"O", "Tarveloquin"}, {"CN", "Veltrane"}};
  fields.extensions = {
      {"basicConstraints", "critical,CA:FALSE"},
      {"keyUsage",
       "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign"},
      {"extendedKeyUsage", "serverAuth,clientAuth"},
      {"subjectKeyIdentifier", "hash"}};
  fields.altNames = AltNames(hosts);
  auto pair = crypto::MakeSelfSigned(fields);
  if (!pair) return base::Fail(pair.error());

  OwnFiles files = OwnFilesOf(dataDir);
  if (auto st = base::MakeDirs(files.cert.parent_path(), base::kModeSecretDir); !st) return st;
  // Key first: a pair cut short here leaves a key that does not match, which Load replaces.
  if (auto st = base::WriteFileAtomic(files.key, pair->keyPem, base::kModeSecret); !st) return st;
  return base::WriteFileAtomic(files.cert, pair->certPem, kModeCertificate);
}

base::Result<X509Ptr> ReadCertificate(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return base::Failf("{}: no PEM certificate found", path);
  }
  return cert;
}

base::Result<PkeyPtr> ReadKey(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  OPENSSL_cleanse(data->data(), data->size());
  if (!key) {
    ERR_clear_error();
    return base::Failf("{}: no PEM private key found", path);
  }
  return key;
}

enum class PairProblem { kNone, kUnreadable, kNotRsa, kMismatch };

struct Pair {
  std::string der;
  PkeyPtr key;
  PairProblem problem = PairProblem::kNone;
  base::Status status;
};

Pair ReadPair(const std::string& certPath, const std::string& keyPath) {
  Pair out;
  auto fail = [&out](PairProblem p, base::Error e) {
    out.problem = p;
    out.status = base::Fail(std::move(e));
    return std::move(out);
  };
  auto cert = ReadCertificate(certPath);
  if (!cert) return fail(PairProblem::kUnreadable, cert.error());
  auto key = ReadKey(keyPath);
  if (!key) return fail(PairProblem::kUnreadable, key.error());
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA)
    return fail(PairProblem::kNotRsa, base::Error("OPC UA needs an RSA private key"));
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  if (pub == nullptr || EVP_PKEY_eq(pub, key->get()) != 1) {
    ERR_clear_error();
    return fail(PairProblem::kMismatch,
                base::Error("the private key does not belong to the certificate"));
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return fail(PairProblem::kUnreadable, base::Error(SslError("encode certificate")));
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  out.key = std::move(*key);
  return out;
}

LoadedCertificate Loaded(Pair pair, std::string path) {
  LoadedCertificate out;
  out.path = std::move(path);
  if (!pair.status) {
    out.status = std::move(pair.status);
    return out;
  }
  out.der = std::move(pair.der);
  out.key = uastack::RsaKey(std::shared_ptr<EVP_PKEY>(pair.key.release(), EVP_PKEY_free));
  return out;
}

base::Time FromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromUnix(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  return BioText(bio.get());
}

}  // namespace

OwnFiles OwnFilesOf(const std::filesystem::path& dataDir) {
  auto dir = dataDir / "pki" / "opcua";
  return {dir / "server-cert.pem", dir / "server-key.pem"};
}

base::Status Generate(const std::filesystem::path& dataDir, const std::vector<std::string>& hosts) {
  std::lock_guard lock(OwnPairMutex());
  return GenerateLocked(dataDir, hosts);
}

LoadedCertificate Load(const std::filesystem::path& dataDir, const std::string& certFile,
                       const std::string& keyFile, const std::vector<std::string>& hosts) {
  if (!certFile.empty() || !keyFile.empty()) return Loaded(ReadPair(certFile, keyFile), certFile);
  LoadedCertificate out;
  if (dataDir.empty()) {
    out.status = base::Fail("no data directory for the generated certificate");
    return out;
  }
  std::lock_guard lock(OwnPairMutex());
  OwnFiles files = OwnFilesOf(dataDir);
  if (!std::filesystem::exists(files.cert)) {
    if (auto st = GenerateLocked(dataDir, hosts); !st) {
      out.status = base::Fail(base::Wrapf(st.error(), "generate certificate"));
      return out;
    }
  }
  Pair pair = ReadPair(files.cert.string(), files.key.string());
  if (pair.problem == PairProblem::kMismatch) {
    // A generation cut short between its two renames: the pair is made again.
    if (auto st = GenerateLocked(dataDir, hosts); !st) {
      out.status = base::Fail(base::Wrapf(st.error(), "generate certificate"));
      return out;
    }
    pair = ReadPair(files.cert.string(), files.key.string());
  }
  return Loaded(std::move(pair), files.cert.string());
}

base::Result<CertificateInfo> Describe(const std::string& der, const std::string& file) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(SslError("parse certificate"));
  CertificateInfo info;
  info.file = file;
  info.subject = NameText(X509_get_subject_name(cert.get()));
  info.selfSigned = NameText(X509_get_issuer_name(cert.get())) == info.subject;
  info.notBefore = FromAsn1(X509_get0_notBefore(cert.get()));
  info.notAfter = FromAsn1(X509_get0_notAfter(cert.get()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha1(), md.data(), &n) == 1)
    info.thumbprint = crypto::HexLower(std::span(md.data(), n));
  if (X509_digest(cert.get(), EVP_sha256(), md.data(), &n) == 1)
    info.sha256 = crypto::HexLower(std::span(md.data(), n));
  NamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> ips;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // Only these kinds hold a string; the others (other names, directory names, registered
    // ids) are structures of their own.
    if (gn->type != GEN_URI && gn->type != GEN_DNS && gn->type != GEN_IPADD) continue;
    const auto* s = gn->d.ia5;
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<std::size_t>(ASN1_STRING_length(s)));
    if (gn->type == GEN_URI && info.applicationUri.empty()) {
      info.applicationUri = value;
    } else if (gn->type == GEN_DNS) {
      info.hosts.push_back(value);
    } else if (gn->type == GEN_IPADD && (value.size() == 4 || value.size() == 16)) {
      std::array<char, INET6_ADDRSTRLEN> buf{};
      if (inet_ntop(value.size() == 4 ? AF_INET : AF_INET6, value.data(), buf.data(), buf.size()) !=
          nullptr) {
        ips.emplace_back(buf.data());
      }
    }
  }
  info.hosts.insert(info.hosts.end(), ips.begin(), ips.end());
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1) info.pem = BioText(bio.get());
  ERR_clear_error();
  return info;
}

DescribedCertificate Info(const std::filesystem::path& dataDir, const std::string& certFile,
                          const std::string& keyFile) {
  DescribedCertificate out;
  LoadedCertificate loaded = Load(dataDir, certFile, keyFile, {});
  out.info.file = loaded.path;
  if (!loaded.status) {
    out.status = std::move(loaded.status);
    return out;
  }
  auto info = Describe(loaded.der, loaded.path);
  if (!info) {
    out.status = base::Fail(info.error());
    return out;
  }
  out.info = std::move(*info);
  return out;
}

base::Json ToJson(const CertificateInfo& info) {
  base::Json j = base::Json::object();
  j["subject"] = info.subject;
  j["applicationUri"] = info.applicationUri;
  j["notBefore"] = base::FormatRfc3339(info.notBefore);
  j["notAfter"] = base::FormatRfc3339(info.notAfter);
  j["thumbprint"] = info.thumbprint;
  j["sha256"] = info.sha256;
  j["hosts"] = base::Json::array();
  for (const auto& h : info.hosts) j["hosts"].push_back(h);
  j["selfSigned"] = info.selfSigned;
  j["file"] = info.file;
  j["pem"] = info.pem;
  return j;
}

}  // namespace tarveloquin::protocols::opcuasrv
