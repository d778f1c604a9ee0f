// Installing an activation bundle: the one path shared by uploads, the inbox folder and the site
// updater. OpenBundle checks a bundle without changing anything; InstallBundle (a Server
// operation) writes the design, stores its credentials and link, starts it and records it. The
// functions here are the parts that need no server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/installed.hpp"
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

// The design files a bundle's members become, by file name in the design folder: the top-level
// project.json as `designName`, every other member under the last element of its name. Members
// whose last element is secrets.json, update.json, installed.json or manifest.json are never
// written, nor a project.json inside a folder of the archive, nor another member named like the
// design file. A member whose last element is no plain file name or ends in ".prev", and two
// members on one file, refuse the whole bundle.
base::Result<std::map<std::string, std::string>> DesignMembers(const bundle::Files& files,
                                                               std::string_view designName);

// The installed-design record before an install and as the install will write it.
using DesignRecord = std::optional<std::pair<InstalledNote, InstalledNote>>;

// Writes the bundle's design files (DesignMembers) into the folder of `designPath`. The new
// design is put together in a sibling folder from the old folder's files and the members, and
// takes the folder's name by rename; the folder it replaces stays beside it (".<name>.old") until
// ConfirmDesign, so that a kill at any point leaves either the old design or the new one, and
// RecoverDesign at the next start puts the old one back when the new one was not confirmed.
// With `record`, the record's design keys before and after the install are written beside the
// folder (".<name>.record.json") before the switch, as part of that journal.
// `step`, when set, is asked before each change and a false answer stops the write there, as a
// kill would (tests).
base::Status WriteDesign(const std::string& designPath, const bundle::Files& files,
                         const std::function<bool()>& step = {}, const DesignRecord& record = {});
// Ends the last WriteDesign for good: the design it replaced (and the journal) is removed.
base::Status ConfirmDesign(const std::string& designPath);
// Puts back the design the last unconfirmed WriteDesign replaced (none: nothing happens; the
// first design of a folder: the folder goes). An empty design path succeeds at once.
base::Status RevertDesign(const std::string& designPath);
// At start, before the design at `designPath` is read: settles the last unconfirmed WriteDesign
// and removes every folder a write left. With `records` and a journal that holds the record:
// when the record already names the new design (the install wrote it, then was cut short), the
// new design is kept and confirmed; otherwise the record's design keys are written back as they
// were before the install and the old design is put back. Without them the old design is always
// put back. Gives whether an unconfirmed design was put back.
// With `store`, the site-link token goes back with the design put back (the token journal the
// install kept in it), and the journal's token is dropped in every case.
base::Result<bool> RecoverDesign(const std::string& designPath, InstalledRecords* records = nullptr,
                                 secrets::Store* store = nullptr);

// The one check of a design before it is run or installed, shared by the bundle routes, both
// install modes and start-up: validation, and every credential the design cannot run without
// held by `store` (null: none) or carried non-empty in `carried`.
validation::Report CheckDesign(const project::Project& p, const secrets::Store* store,
                               const std::vector<bundle::Secret>& carried = {});

}  // namespace tarveloquin::api
