// The site updater: keeps the installed design in step with the design portal its bundle linked
// it to. A loop asks the portal for the design's state at a period (first 5 s after it starts,
// then the period times a random factor between 0.8 and 1.2), and wakes early when an install,
// a nudge from the fleet hub or a user asks for it. The updater also owns the fleet hub link and
// the side-program manager, starts both when it is made and stops both, with its loop, when it
// goes.
//
// An install downloads the design the portal holds and installs it on the one install path;
// when it does not start, the design that ran before is put back and started, and the version is
// recorded as failed so that it is not installed again by itself. A runtime build the portal
// offers is fetched on a task of the updater and handed to the detached self-update, only while
// the gateway runs as an installed service and the owner allows such updates.
//
// Every portal request goes to the portal's own address over https (plain http only to this
// machine), follows no redirect and carries the device's token; answers are read up to 1 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "bundle/signed.hpp"
#include "hublink/agent.hpp"
#include "platform/http_client.hpp"
#include "services/manager.hpp"

namespace tarveloquin::diag {
class Logger;
}
namespace tarveloquin::health {
class Sampler;
}

namespace tarveloquin::api {

// The environment variable that names a fleet hub in place of the portal's.
inline constexpr std::string_view kHubUrlVariable = "TARVELOQUIN_HUB_URL";
// The largest design-state answer that is read, and the largest bundle (one byte more is read to
// tell a larger one apart).
inline constexpr std::size_t kPortalAnswerLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPortalBundleLimit = std::size_t{32} << 20;
// The side-program report is sent only while its JSON is this long or shorter; error texts are
// cut to kReportedErrorBytes before they are encoded.
inline constexpr std::size_t kServicesHeaderLimit = 3000;
inline constexpr std::size_t kReportedErrorBytes = 300;

// Percent-encoding of a URL path segment: letters, digits, "-", "_", ".", "~", "$", "&", "+",
// ":", "=" and "@" stay; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncodeSegment(std::string_view text);

// What the portal answered to a design-state request with status 200.
struct DesignState {
  std::string name;
  std::int64_t version = 0;
  std::string updatedAt;
  std::int64_t release = 0;
  bool target = false;
  std::string latestRuntime;
  bool hasUpdate = false;  // runtime.update was present and not null
  bundle::UpdateFile update;
  bool hasServices = false;
  std::vector<bundle::PackageFile> services;
};
// Decodes a design-state answer, keys matched regardless of case; fails on text that is not a
// JSON object or a member of the wrong type.
base::Result<DesignState> DecodeDesignState(std::string_view body);

struct SiteUpdaterOptions {
  // The program's logger; the hub link streams and tails it. None: a logger of the link's own.
  std::shared_ptr<diag::Logger> logger;
  // Every wait of the loop; null: the server's clock.
  base::Clock* clock = nullptr;
  // Seeds the generator of the period's factor; 0 takes one from the system.
  std::uint64_t seed = 0;
  // Trusted authorities for the portal, the hub and side-program downloads; empty: the system's.
  std::string caFile;
  // The client of portal requests; none: one with a time-out of 30 s.
  std::shared_ptr<platform::HttpClient> client;
  // The resource sampler of the reported figures; none: one over the data directory.
  std::shared_ptr<health::Sampler> sampler;
  // How the hub agent dials; DialWebSocket when empty.
  hublink::Dialer dial;
  // The hub link's clock; null: the loop's.
  base::Clock* hubClock = nullptr;
  // The side-program report sent to the portal; empty: the manager's.
  std::function<std::vector<services::Status>()> statuses;
  // Replaces the check of the loop (not of the routes); tests use it to hold a cycle.
  std::function<base::Status()> loopCheck;
  // The side programs' settings that tests shorten; zero: the manager's defaults.
  base::Duration programSettle{0};
  // The running program, which a runtime build replaces; empty: /proc/self/exe.
  std::string programPath;
  // The key runtime builds are checked with; none: the build's own.
  std::optional<bundle::SigningKey> buildKey;
  // Starts the detached self-update (program, fetched build, data directory, running version,
  // offer); empty: selfupdate::Launch.
  std::function<base::Status(const std::filesystem::path&, const std::filesystem::path&,
                             const std::filesystem::path&, std::string_view,
                             const bundle::UpdateFile&)>
      launch;
};

// The updater of the server `s`, which must outlive it.
std::unique_ptr<Updater> NewSiteUpdater(Server& s, SiteUpdaterOptions options);

// The real updater's extra face, for tests of the loop and of the hub address.
class SiteUpdater : public Updater {
 public:
  // The address the hub agent is given now; empty while there is no link or it ended.
  virtual std::string HubURL() = 0;
  // What a nudge from the hub does.
  virtual void Nudge(const std::string& what) = 0;
  // Number of loop cycles that reached the check.
  virtual std::int64_t Checks() const = 0;
  // The request headers a portal request carries now.
  virtual base::Result<platform::HttpRequest> PortalRequest(std::string_view path) = 0;
  // Downloads the design bundle: its bytes (at most kPortalBundleLimit + 1) or the failure text
  // the install ends with.
  virtual base::Result<std::string> DownloadBundle() = 0;
  // What a runtime build in a portal answer does: returns at once, the fetch runs on a task of
  // the updater.
  virtual void SoftwareOffered(const bundle::UpdateFile& offer) = 0;
};

}  // namespace tarveloquin::api
