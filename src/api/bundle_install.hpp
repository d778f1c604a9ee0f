// Installing an activation bundle: the one path shared by uploads, the inbox folder and the site
// updater. OpenBundle checks a bundle without changing anything; InstallBundle (a Server
// operation) writes the design, stores its credentials and link, starts it and records it. The
// functions here are the parts that need no server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "bundle/bundle.hpp"
#include "bundle/secrets.hpp"
#include "bundle/site_link.hpp"
#include "project/project.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::secrets {
class Store;
}

namespace tarveloquin::api {

// The largest bundle that is opened; an upload or inbox file is read up to one byte more.
inline constexpr std::size_t kMaxBundleBytes = std::size_t{32} << 20;
inline constexpr std::string_view kBundleTooLarge =
    "the file is larger than an activation bundle can be";

// One credential the design needs.
struct PasswordWanted {
  std::string ownerId;  // the destination or device that needs it
  std::string field;
  std::string what;       // a plain word for the kind of secret
  std::string name;       // the owner's name
  std::string server;     // where it is used
  std::string user;       // the user name that goes with it; may be empty
  bool included = false;  // the bundle carries a value for it
  bool stored = false;    // the credential store holds it already

  bool operator==(const PasswordWanted&) const = default;
};
base::Json ToJson(const PasswordWanted& v);

// What both bundle routes answer.
struct BundleView {
  std::string design;  // the manifest's design name, else the project's name
  std::string designId;
  std::int64_t flowVersion = 0;
  std::string runtimeVersion;  // left out when empty
  std::string replaces;        // left out when empty
  std::int64_t devices = 0;
  std::int64_t tags = 0;
  std::vector<std::string> warnings;
  std::vector<PasswordWanted> passwords;
  validation::Report report;
  bool installed = false;
};
base::Json ToJson(const BundleView& v);

// A bundle that opened: what OpenBundle hands to InstallBundle.
struct OpenedBundle {
  bundle::Manifest manifest;
  bundle::Files files;
  project::Project project;  // decoded and normalised
  std::optional<bundle::SiteLink> link;
  std::vector<bundle::Secret> secrets;
};

// The credentials `p` needs, in sign-in order, marked by what `secrets` carries (non-empty
// values) and what `store` holds (null: nothing).
std::vector<PasswordWanted> PasswordsWanted(const project::Project& p,
                                            const std::vector<bundle::Secret>& secrets,
                                            const secrets::Store* store);

// Writes the bundle's design files into the folder of `designPath`, one after another: the
// top-level project.json as the design path itself, every other member under the last element of
// its name. Members whose last element is secrets.json, update.json, installed.json or
// manifest.json are never written, nor a project.json inside a folder of the archive. The
// folder's old ".prev" copies go first, then each replaced file keeps a ".prev" copy; a copy that
// cannot be made ends the write before its file changes.
base::Status WriteDesign(const std::string& designPath, const bundle::Files& files);
// Puts back the ".prev" copies of the design folder (those of the last WriteDesign). An empty
// design path succeeds at once.
base::Status RevertDesign(const std::string& designPath);

}  // namespace tarveloquin::api
