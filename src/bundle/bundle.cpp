#include "bundle/bundle.hpp"

#include <charconv>
#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "bundle/document.hpp"

namespace tarveloquin::bundle {
namespace {

namespace record = base::record;

constexpr auto kManifestFields = std::tuple{
    record::Always("format", &Manifest::format),
    record::Always("version", &Manifest::version),
    record::Always("designId", &Manifest::designId),
    record::Always("designName", &Manifest::designName),
    record::Always("slug", &Manifest::slug),
    record::Always("flowVersion", &Manifest::flowVersion),
    record::Always("runtimeVersion", &Manifest::runtimeVersion),
    record::Always("issuedAt", &Manifest::issuedAt),
    record::Always("server", &Manifest::server),
    record::Always("files", &Manifest::files),
};

constexpr auto kInstalledFields = std::tuple{
    record::Always("designId", &Installed::designId),
    record::Always("flowVersion", &Installed::flowVersion),
};

// A version part: decimal digits only, within 64 bits; anything else counts 0.
std::int64_t VersionNumber(std::string_view part) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < 0) return 0;
  return n;
}

}  // namespace

base::Json ToJson(const Manifest& v) { return record::Write(v, kManifestFields); }
base::Status FromJson(const base::Json& j, std::string path, Manifest& out) {
  return record::Read(j, std::move(path), out, kManifestFields);
}

base::Json ToJson(const Installed& v) { return record::Write(v, kInstalledFields); }
base::Status FromJson(const base::Json& j, std::string path, Installed& out) {
  return record::Read(j, std::move(path), out, kInstalledFields);
}

base::Result<Bundle> Read(std::string_view data, const UnzipLimits& limits) {
  auto files = Unzip(data, limits);
  if (!files) return base::Fail(base::Wrapf(files.error(), "this is not an activation bundle"));
  auto manifestMember = files->find(std::string(kManifestName));
  if (manifestMember == files->end()) {
    return base::Fail(
        "this zip has no manifest.json: it is not an activation bundle from the website");
  }
  Bundle out;
  if (base::Status read =
          detail::ReadDocument(manifestMember->second, out.manifest, kManifestFields);
      !read) {
    return base::Fail(base::Wrapf(read.error(), "manifest.json is not valid JSON"));
  }
  const Manifest& m = out.manifest;
  if (m.format != kActivationFormat || m.version < 1 || m.version > kActivationVersion) {
    return base::Failf(
        "manifest.json is {} version {}; this program reads {} versions 1 to {} (download the "
        "current installer)",
        base::Quote(m.format), m.version, base::Quote(kActivationFormat), kActivationVersion);
  }
  files->erase(manifestMember);
  out.files = std::move(*files);
  return out;
}

std::array<std::int64_t, 3> VersionParts(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+ "));
  std::array<std::int64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size() && !text.empty(); ++i) {
    // The third part keeps any further dots, and then does not read.
    const std::size_t dot = i + 1 < parts.size() ? text.find('.') : std::string_view::npos;
    parts[i] = VersionNumber(text.substr(0, dot));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return parts;
}

bool NewerVersion(std::string_view a, std::string_view b) {
  return VersionParts(a) > VersionParts(b);
}

}  // namespace tarveloquin::bundle
