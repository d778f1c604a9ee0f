#include "bundle/signed.hpp"

#include <tuple>

#include "base/build_info.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::bundle {
namespace {

namespace record = base::record;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kDigestTextSize = 64;

constexpr auto kUpdateFields = std::tuple{
    record::Always("version", &Update::version), record::Always("platform", &Update::platform),
    record::Always("sha256", &Update::sha256),   record::Always("size", &Update::size),
    record::IfSet("url", &Update::url),
};

constexpr auto kUpdateFileFields = std::tuple{
    record::Always("update", &UpdateFile::update),
    record::Always("signature", &UpdateFile::signature),
};

constexpr auto kPackageFields = std::tuple{
    record::Always("design", &Package::design),      record::Always("name", &Package::name),
    record::Always("version", &Package::version),    record::Always("platform", &Package::platform),
    record::Always("sha256", &Package::sha256),      record::Always("size", &Package::size),
    record::Always("command", &Package::command),    record::IfSet("args", &Package::args),
    record::IfSet("healthUrl", &Package::healthUrl), record::IfSet("url", &Package::url),
};

constexpr auto kPackageFileFields = std::tuple{
    record::Always("package", &PackageFile::package),
    record::Always("signature", &PackageFile::signature),
};

void AddLine(std::string& text, std::string_view line) {
  text.push_back('\n');
  text.append(line);
}

// The signature must be strict standard Base64 of a signature that verifies; every way of
// failing gives the one refusal.
bool SignatureHolds(const SigningKey& key, const std::string& text, std::string_view signature) {
  auto bytes = crypto::Base64Decode(signature);
  return bytes && crypto::VerifyEd25519(key.Bytes(), text, *bytes);
}

}  // namespace

base::Json ToJson(const Update& v) { return record::Write(v, kUpdateFields); }
base::Status FromJson(const base::Json& j, std::string path, Update& out) {
  return record::Read(j, std::move(path), out, kUpdateFields);
}
base::Json ToJson(const UpdateFile& v) { return record::Write(v, kUpdateFileFields); }
base::Status FromJson(const base::Json& j, std::string path, UpdateFile& out) {
  return record::Read(j, std::move(path), out, kUpdateFileFields);
}
base::Json ToJson(const Package& v) { return record::Write(v, kPackageFields); }
base::Status FromJson(const base::Json& j, std::string path, Package& out) {
  return record::Read(j, std::move(path), out, kPackageFields);
}
base::Json ToJson(const PackageFile& v) { return record::Write(v, kPackageFileFields); }
base::Status FromJson(const base::Json& j, std::string path, PackageFile& out) {
  return record::Read(j, std::move(path), out, kPackageFileFields);
}

std::string BuildPlatform() {
  return std::string(base::kBuildOs) + "/" + std::string(base::kBuildArch);
}

std::string SignedText(const Update& update) {
  std::string text = "tarveloquin-update";
  AddLine(text, update.version);
  AddLine(text, update.platform);
  AddLine(text, base::AsciiLower(update.sha256));
  AddLine(text, std::to_string(update.size));
  return text;
}

std::string SignedText(const Package& package) {
  std::string text = "tarveloquin-package";
  AddLine(text, package.design);
  AddLine(text, package.name);
  AddLine(text, package.version);
  AddLine(text, package.platform);
  AddLine(text, base::AsciiLower(package.sha256));
  AddLine(text, std::to_string(package.size));
  AddLine(text, package.command);
  text.push_back('\n');
  for (std::size_t i = 0; i < package.args.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text.append(package.args[i]);
  }
  AddLine(text, package.healthUrl);
  return text;
}

SigningKey MustKey(std::string_view text) {
  SigningKey key;
  auto bytes = crypto::Base64Decode(base::TrimSpace(text));
  if (bytes && bytes->size() == kKeySize) key.key_ = std::move(*bytes);
  return key;
}

const SigningKey& BuildKey() {
  static const SigningKey kKey = MustKey(kSigningPublicKey);
  return kKey;
}

base::Status VerifyUpdate(const UpdateFile& file, const SigningKey& key) {
  if (!key.Present()) return base::Fail("this program carries no key to check an update with");
  const Update& u = file.update;
  if (u.version.empty() || u.platform.empty() || u.sha256.size() != kDigestTextSize ||
      u.size <= 0) {
    return base::Fail("the update does not say which build it is");
  }
  if (!SignatureHolds(key, SignedText(u), file.signature)) {
    return base::Fail("the update's signature is not the maker's");
  }
  return {};
}

base::Status VerifyPackage(const PackageFile& file, const SigningKey& key) {
  if (!key.Present()) return base::Fail("this program carries no key to check a package with");
  const Package& p = file.package;
  if (p.design.empty() || p.name.empty() || p.version.empty() || p.platform.empty() ||
      p.command.empty() || p.sha256.size() != kDigestTextSize || p.size <= 0) {
    return base::Fail("the package does not say what it is");
  }
  if (!SignatureHolds(key, SignedText(p), file.signature)) {
    return base::Fail("the package's signature is not the site's");
  }
  return {};
}

}  // namespace tarveloquin::bundle
