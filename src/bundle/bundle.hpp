// The activation bundle: a ZIP archive from the design portal with a manifest and the documents
// of one design. Its readers check a document whole and give the sentence the user sees.
//
// Members looked up by exact name at the top of the archive: manifest.json (taken out of the
// files by Read), project.json, secrets.json (ParseSecrets), update.json (ParseUpdate); any other
// member is a further design file. Design files on disk are read with base::ReadFile.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "bundle/zip.hpp"

namespace tarveloquin::bundle {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kActivationFormat = "tarveloquin-activation";
inline constexpr std::int64_t kActivationVersion = 2;  // versions 1 and 2 are read alike

// manifest.json. Unknown keys are ignored; missing keys read as empty, 0 or an empty list.
struct Manifest {
  std::string format;
  std::int64_t version = 0;
  std::string designId;
  std::string designName;        // empty: the project's name is shown
  std::string slug;              // names the design's folder; empty: the design's identifier does
  std::int64_t flowVersion = 0;  // the design's version on the portal
  std::string runtimeVersion;    // the lowest runtime the design needs (NewerVersion)
  std::string issuedAt;          // shown as it stands
  std::string server;            // the portal that issued the bundle, shown as it stands
  std::vector<std::string> files;

  bool operator==(const Manifest&) const = default;
};

base::Json ToJson(const Manifest& v);
base::Status FromJson(const base::Json& j, std::string path, Manifest& out);

struct Bundle {
  Manifest manifest;
  Files files;  // every member but manifest.json
};

// Reads a whole bundle held in memory: unpacks it within `limits` and checks its manifest (the
// format word, versions 1 to 2). The design's documents are checked by their users.
base::Result<Bundle> Read(std::string_view data, const UnzipLimits& limits = kBundleLimits);

// installed.json: left by the console beside a design it installed as files, read and removed by
// the runtime at its next start.
struct Installed {
  std::string designId;
  std::int64_t flowVersion = 0;

  bool operator==(const Installed&) const = default;
};

base::Json ToJson(const Installed& v);
base::Status FromJson(const base::Json& j, std::string path, Installed& out);

// The three numbers of a version text ("v2.5.2", "2.6.0-rc1"): one leading "v" dropped, the text
// cut at the first "-", "+" or blank, at most three parts split at "."; a part that does not read
// as a decimal number counts 0, as do missing parts.
std::array<std::int64_t, 3> VersionParts(std::string_view text);

// True when version text `a` is greater than `b`, number by number. An empty text is never newer.
bool NewerVersion(std::string_view a, std::string_view b);

}  // namespace tarveloquin::bundle
