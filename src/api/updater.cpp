// The site updater's state, its loop, the hub address and the bringing in line after installs.
// The portal exchanges themselves are in portal_client.cpp.
#include "api/updater.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "api/updater_impl.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "bundle/signed.hpp"
#include "diag/log_fn.hpp"
#include "diag/logger.hpp"
#include "health/sampler.hpp"
#include "platform/host.hpp"
#include "secrets/store.hpp"
#include "selfupdate/update.hpp"
#include "service/service.hpp"

namespace tarveloquin::api {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kFirstCheck = std::chrono::seconds(5);
constexpr std::int64_t kLeastEverySec = 30;

}  // namespace

base::Json ToJson(const UpdateInfo& v) {
  base::Json j = base::Json::object();
  j["enabled"] = v.enabled;
  if (!v.server.empty()) j["server"] = v.server;
  j["autoAccept"] = v.autoAccept;
  if (!v.designId.empty()) j["designId"] = v.designId;
  j["installedVersion"] = v.installedVersion;
  if (v.available) {
    base::Json a = base::Json::object();
    a["version"] = v.available->version;
    if (!v.available->name.empty()) a["name"] = v.available->name;
    if (!v.available->updatedAt.empty()) a["updatedAt"] = v.available->updatedAt;
    if (v.available->release != 0) a["release"] = v.available->release;
    if (v.available->rollback) a["rollback"] = true;
    j["available"] = std::move(a);
  }
  if (!v.latestRuntime.empty()) j["latestRuntime"] = v.latestRuntime;
  if (v.hub) j["hub"] = hublink::StatusJson(*v.hub);
  j["state"] = v.state;
  if (!v.lastCheckAt.empty()) j["lastCheckAt"] = v.lastCheckAt;
  if (!v.lastResult.empty()) j["lastResult"] = v.lastResult;
  if (!v.lastError.empty()) j["lastError"] = v.lastError;
  if (v.lastInstalledVersion != 0) j["lastInstalledVersion"] = v.lastInstalledVersion;
  if (!v.lastInstalledAt.empty()) j["lastInstalledAt"] = v.lastInstalledAt;
  j["unlinked"] = v.unlinked;
  if (v.failedVersion != 0) j["failedVersion"] = v.failedVersion;
  if (!v.failedError.empty()) j["failedError"] = v.failedError;
  if (v.software) {
    base::Json sw = base::Json::object();
    sw["version"] = v.software->version;
    sw["state"] = v.software->state;
    if (!v.software->error.empty()) sw["error"] = v.software->error;
    j["software"] = std::move(sw);
  }
  return j;
}

SiteUpdaterImpl::SiteUpdaterImpl(Server& s, SiteUpdaterOptions options)
    : s_(s),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : s.ClockOf()),
      rng_(options_.seed != 0 ? options_.seed : std::random_device{}()) {
  // 1. The client, the period, the sampler and the host name.
  client_ = options_.client;
  if (client_ == nullptr) {
    client_ = std::make_shared<platform::HttpClient>(
        platform::HttpClientOptions{.timeout = std::chrono::seconds(30),
                                    .caFile = options_.caFile,
                                    .maxBody = kPortalAnswerLimit});
  }
  bundleClient_ = std::make_shared<platform::HttpClient>(
      platform::HttpClientOptions{.timeout = std::chrono::seconds(30),
                                  .caFile = options_.caFile,
                                  .maxBody = kPortalBundleLimit + 1});
  sampler_ = options_.sampler;
  if (sampler_ == nullptr) sampler_ = health::NewSampler(s_.Opts().dataDir);
  host_ = platform::HostName();

  // 3. The side programs installed earlier run before any portal contact.
  services::ManagerOptions programs;
  programs.dir = fs::path(s_.Opts().dataDir) / "services";
  programs.design = [this] {
    std::lock_guard lock(mu_);
    return info_.designId;
  };
  programs.platform = bundle::BuildPlatform();
  programs.token = [this] { return Token(); };
  programs.portalOf = [this] {
    std::lock_guard lock(mu_);
    return info_.server;
  };
  programs.logf = s_.LogOf();
  programs.settle = options_.programSettle;
  programs.caFile = options_.caFile;
  programs_ = std::make_unique<services::Manager>(std::move(programs));
  programs_->Start();

  // 4. A self-update that did not take.
  ReadSoftwareResult();

  // 5. The portal link from the record (the loop starts once the hub agent it kicks exists).
  const bool linked = Reload();

  // 6. The fleet hub link.
  hublink::Config hub;
  hub.url = [this] { return HubURL(); };
  hub.token = [this] { return Token(); };
  hub.info = [this] {
    std::lock_guard lock(mu_);
    return std::tuple<std::string, std::int64_t, bool>(s_.Opts().version, info_.installedVersion,
                                                       info_.autoAccept);
  };
  hub.dataDir = s_.Opts().dataDir;
  hub.platform = bundle::BuildPlatform();
  hub.hostname = host_;
  hub.log =
      options_.logger != nullptr ? options_.logger : std::make_shared<diag::Logger>("", false);
  hub.onNudge = [this](const std::string& what) { Nudge(what); };
  hub.remote = s_.RemoteHandler();
  hub.remoteAllowed = [this] { return s_.RemoteAllowed(); };
  hub.clock = options_.hubClock != nullptr ? options_.hubClock : &clock_;
  hub.dial = options_.dial;
  hub.seed = options_.seed;
  agent_ = hublink::Agent::New(std::move(hub));
  agentTask_ = std::make_unique<base::Task>(
      "hub link", [this](const base::Context& ctx) { agent_->Run(ctx); }, s_.LogOf());
  if (linked) StartLoop();
}

SiteUpdaterImpl::~SiteUpdaterImpl() { Stop(); }

void SiteUpdaterImpl::Stop() {
  // Exchanges under way end first, then the loop (it may be asking the portal), the hub link
  // (with the tunnel's requests) and the side programs.
  stop_.Cancel();
  std::unique_ptr<base::Task> loop;
  {
    std::lock_guard lock(mu_);
    loop = std::move(loop_);
    stopping_ = true;
  }
  loop.reset();
  std::unique_ptr<base::Task> software;
  {
    std::lock_guard lock(mu_);
    software = std::move(software_);
  }
  software.reset();
  agentTask_->Stop();
  programs_->Stop();
}

std::string SiteUpdaterImpl::Token() const {
  secrets::Store* store = s_.Credentials();
  return store != nullptr ? store->Get(kSiteLinkCredential) : std::string();
}

bool SiteUpdaterImpl::Reload() {
  const InstalledNote note = s_.Installed().Read();
  const bool hasToken = !Token().empty();
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    info_.enabled = !note.updateServer.empty() && hasToken;
    info_.server = note.updateServer;
    info_.designId = note.designId;
    info_.installedVersion = note.flowVersion;
    info_.autoAccept = AutoAcceptOn(note);
    info_.failedVersion = note.failedVersion;
    info_.failedError = note.failedError;
    if (note.checkEverySec >= kLeastEverySec) every_ = std::chrono::seconds(note.checkEverySec);
    enabled = info_.enabled;
  }
  return enabled;
}

void SiteUpdaterImpl::StartLoop() {
  std::lock_guard lock(mu_);
  if (loop_ != nullptr || stopping_) return;
  loop_ = std::make_unique<base::Task>(
      "site updater", [this](const base::Context& ctx) { Loop(ctx); }, s_.LogOf());
}

void SiteUpdaterImpl::Wake() { wake_.Notify(); }

bool SiteUpdaterImpl::DueLocked() const {
  return info_.autoAccept && info_.available && info_.available->version != info_.failedVersion;
}

void SiteUpdaterImpl::Loop(const base::Context& ctx) {
  bool first = true;
  // The offered version whose automatic install failed last, and why: the same failure is logged
  // once, not again at each cycle while the portal keeps offering that version.
  std::pair<std::int64_t, std::string> failedOffer;
  while (!ctx.Done()) {
    base::Duration every;
    {
      std::lock_guard lock(mu_);
      every = every_;
    }
    base::Duration wait = kFirstCheck;
    if (!first) {
      std::uniform_real_distribution<double> factor(0.8, 1.2);
      wait = std::chrono::duration_cast<base::Duration>(every * factor(rng_));
    }
    first = false;
    if (clock_.Sleep(ctx, wait, &wake_) == base::Wake::kStopped) return;
    {
      std::lock_guard lock(mu_);
      if (!info_.enabled || info_.unlinked) continue;
    }
    checks_.fetch_add(1);
    auto checked = options_.loopCheck ? options_.loopCheck() : CheckWith(ctx);
    if (!checked) {
      diag::Logf(s_.LogOf(), "warning", "design update check: {}", checked.error().Message());
      continue;
    }
    bool due = false;
    std::int64_t offered = 0;
    {
      std::lock_guard lock(mu_);
      due = DueLocked();
      if (due) offered = info_.available->version;
    }
    if (!due) continue;
    if (auto st = Install("design update from the site"); !st) {
      std::pair<std::int64_t, std::string> failed(offered, st.error().Message());
      if (failed != failedOffer) {
        diag::Logf(s_.LogOf(), "error", "design update: {}", failed.second);
      }
      failedOffer = std::move(failed);
    } else {
      failedOffer = {};
    }
  }
}

base::Json SiteUpdaterImpl::Status() const {
  const hublink::Status hub = agent_->Status();
  std::lock_guard lock(mu_);
  UpdateInfo copy = info_;
  if (!hub.url.empty() || hub.connected) copy.hub = hub;
  return ToJson(copy);
}

base::Status SiteUpdaterImpl::SetAutoAccept(bool on) {
  if (auto st = s_.Installed().Update([&](InstalledNote& note) {
        note.autoAccept = on;
        note.autoAcceptSet = true;
        return true;
      });
      !st) {
    return st;
  }
  bool due = false;
  {
    std::lock_guard lock(mu_);
    info_.autoAccept = on;
    due = on && DueLocked();
  }
  if (due) Wake();
  return {};
}

void SiteUpdaterImpl::FollowUp() {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    due = DueLocked();
  }
  if (due) Wake();
}

void SiteUpdaterImpl::Nudge(const std::string& what) {
  if (what == "design") Wake();
}

void SiteUpdaterImpl::InstalledFromBundle(const OpenedBundle& b) {
  // 1. The record as the install has just written it, and whether the link still stands there.
  const InstalledNote note = s_.Installed().Read();
  const bool hasToken = !Token().empty();
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    info_.installedVersion = b.manifest.flowVersion;
    info_.lastInstalledVersion = b.manifest.flowVersion;
    info_.designId = b.project.id;
    info_.lastInstalledAt = base::FormatRfc3339(clock_.Now().Utc());
    info_.available.reset();
    info_.lastError.clear();
    info_.unlinked = false;
    info_.failedVersion = 0;
    info_.failedError.clear();
    info_.state = "idle";
    if (note.failedVersion != 0) {
      // The one record write made under the updater's lock; a failure changes nothing here.
      (void)s_.Installed().Update([](InstalledNote& n) {
        if (n.failedVersion == 0 && n.failedError.empty()) return false;
        n.failedVersion = 0;
        n.failedError.clear();
        return true;
      });
    }
    if (b.link) {
      info_.enabled = true;
      info_.server = b.link->server;
      if (b.link->checkEverySec >= kLeastEverySec) {
        every_ = std::chrono::seconds(b.link->checkEverySec);
      }
    } else if (note.updateServer.empty() || !hasToken) {
      // The install ended the link (a design of another identity came without one).
      info_.enabled = false;
      info_.server.clear();
    }
    info_.autoAccept = AutoAcceptOn(note);
    enabled = info_.enabled;
  }
  if (enabled) {
    StartLoop();
    Wake();
  }
}

std::string SiteUpdaterImpl::HubURL() {
  {
    std::lock_guard lock(mu_);
    if (!info_.enabled || info_.unlinked) return "";
  }
  if (const char* env = std::getenv(std::string(kHubUrlVariable).c_str()); env != nullptr) {
    std::string_view v = base::TrimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  std::lock_guard lock(mu_);
  return hub_;
}

base::Status SiteUpdaterImpl::EndInstall(std::string text) {
  {
    std::lock_guard lock(mu_);
    info_.state = "idle";
    info_.lastError = text;
  }
  return base::Fail(std::move(text));
}

void SiteUpdaterImpl::NoteFailure(std::int64_t version, const std::string& error) {
  if (version < 1) return;
  if (auto st = s_.Installed().Update([&](InstalledNote& note) {
        note.failedVersion = version;
        note.failedError = error;
        return true;
      });
      !st) {
    diag::Logf(s_.LogOf(), "warning", "cannot record the failed design update: {}",
               st.error().Message());
  }
  {
    std::lock_guard lock(mu_);
    info_.failedVersion = version;
    info_.failedError = error;
  }
  Wake();
}

bool SiteUpdaterImpl::PutBack(bool files, const std::string& previousDesign,
                              std::int64_t previousDeployment, std::int64_t version,
                              const std::string& why) {
  base::Status started;
  if (files) {
    // No design ran as files before: there is nothing to put back, and the design path the
    // install chose names a design that never ran, so the runtime has none again.
    if (previousDesign.empty()) {
      s_.SetConfig("");
      return false;
    }
    // The files the install replaced go back, then the design at the design path starts again.
    if (auto st = RevertDesign(s_.Config()); !st) {
      diag::Logf(s_.LogOf(), "error", "cannot put the previous design back: {}",
                 st.error().Message());
      return false;
    }
    started = s_.StartHeadless();
  } else {
    // Designs in the deployment store: the deployment that was active before runs again.
    if (previousDeployment < 1) return false;
    bool activated = false;
    started = s_.ReactivateDeployment(previousDeployment, activated);
    if (!activated) {
      diag::Logf(s_.LogOf(), "error", "cannot put the previous design back: {}",
                 started.error().Message());
      return false;
    }
  }
  if (!started) {
    diag::Logf(s_.LogOf(), "error",
               "design update to version {} did not start ({}), and the previous design did not "
               "start either: {}",
               version, why, started.error().Message());
  } else {
    diag::Logf(s_.LogOf(), "warning",
               "design update to version {} did not start ({}); the previous design is running "
               "again",
               version, why);
  }
  return true;
}

base::Status SiteUpdaterImpl::Install(std::string_view reason) {
  // 1. The link, and the version on offer (0: none).
  std::int64_t offered = 0;
  {
    std::lock_guard lock(mu_);
    if (!info_.enabled) return base::Fail(std::string(kNoSiteLink));
    info_.state = "downloading";
    offered = info_.available ? info_.available->version : 0;
  }
  // 2. The download; one too large for a bundle is refused as a bundle below.
  auto data = DownloadBundle();
  if (!data && data.error().Message() != kBundleTooLarge) {
    return EndInstall(data.error().Message());
  }
  // 3. to 5. One install at a time, uploads and the inbox included.
  std::lock_guard install(s_.InstallLock());
  {
    std::lock_guard lock(mu_);
    info_.state = "installing";
  }
  BundleView view;
  base::Result<OpenedBundle> opened =
      data ? s_.OpenBundle(*data, view) : base::Result<OpenedBundle>(base::Fail(data.error()));
  if (!opened) {
    std::string text = "the downloaded bundle was refused: " + opened.error().Message();
    NoteFailure(offered, text);
    return EndInstall(std::move(text));
  }
  // 6. The install; a design that does not start gives way to the one that ran before.
  const std::string previousDesign = s_.Config();
  const bool files = !previousDesign.empty() || s_.Opts().activation;
  std::int64_t previous = 0;
  if (!files) {
    if (auto active = s_.ActiveVersion(); active) previous = *active;
  }
  if (auto st = s_.InstallBundle(reason, *opened, view); !st) {
    const std::int64_t version = opened->manifest.flowVersion;
    const std::string why = st.error().Message();
    const bool putBack = PutBack(files, previousDesign, previous, version, why);
    std::string text =
        putBack ? fmt::format("version {} did not start and the previous design was put back: {}",
                              version, why)
                : fmt::format(
                      "version {} did not start and the previous design could not be put back: {}",
                      version, why);
    NoteFailure(version, text);
    return EndInstall(std::move(text));
  }
  // 7. The updater in line with what runs now.
  InstalledFromBundle(*opened);
  diag::Logf(s_.LogOf(), "info", "design update installed: {} version {} ({})", view.design,
             opened->manifest.flowVersion, reason);
  return {};
}

void SiteUpdaterImpl::ReadSoftwareResult() {
  const auto result = selfupdate::ReadResult(s_.Opts().dataDir);
  if (!result || result->ok || result->to == s_.Opts().version) return;
  {
    std::lock_guard lock(mu_);
    softwareFailed_ = result->to;
    softwareError_ = result->error;
    info_.software = SoftwareUpdate{result->to, "failed", result->error};
  }
  diag::Logf(s_.LogOf(), "warning", "the update of the edge software to {} failed: {}", result->to,
             result->error);
}

std::string SiteUpdaterImpl::RetryFailedSoftware(std::string_view by) {
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (softwareFailed_.empty()) return {};
    // The failure stays shown (and in the result file) until the next attempt replaces it.
    version = std::exchange(softwareFailed_, std::string());
    softwareError_.clear();
  }
  diag::Logf(s_.LogOf(), "info",
             "edge software {} is fetched again when the site offers it: {} asked for a check",
             version, by);
  return version;
}

void SiteUpdaterImpl::SoftwareOffered(const bundle::UpdateFile& offer) {
  const std::string version = offer.update.version;
  const bool ota = OtaAllowed(s_.Installed().Read());
  std::unique_ptr<base::Task> ended;  // the task of an earlier offer, over by now
  {
    std::lock_guard lock(mu_);
    if (stopping_ || softwareBusy_ || version.empty() || version == s_.Opts().version ||
        version == softwareFailed_ || version == softwareHanded_) {
      return;
    }
    if (!ota) {
      info_.software = SoftwareUpdate{
          version, "off",
          "updates of the edge software from the site are turned off at this gateway"};
      return;
    }
    softwareBusy_ = true;
    info_.software = SoftwareUpdate{version, "downloading", ""};
    ended = std::move(software_);
  }
  ended.reset();
  diag::Logf(s_.LogOf(), "info", "the site sent edge software {}; fetching it", version);
  auto task = std::make_unique<base::Task>(
      "edge software update",
      [this, offer, version](const base::Context& ctx) {
        const base::Status st = FetchAndLaunch(ctx, offer);
        {
          std::lock_guard lock(mu_);
          softwareBusy_ = false;
          if (!st && ctx.Done()) {
            // Cut short by the end of the updater: nothing is recorded against the version, so
            // the next start takes the offer afresh.
            info_.software.reset();
            return;
          }
          if (st) {
            softwareHanded_ = version;
            info_.software = SoftwareUpdate{version, "installing", ""};
          } else {
            softwareFailed_ = version;
            softwareError_ = st.error().Message();
            info_.software = SoftwareUpdate{version, "failed", st.error().Message()};
          }
        }
        if (st) return;
        selfupdate::NoteFailure(s_.Opts().dataDir, s_.Opts().version, version, st.error(), clock_);
        diag::Logf(s_.LogOf(), "error", "the update of the edge software to {} failed: {}", version,
                   st.error().Message());
        Wake();
      },
      s_.LogOf());
  {
    std::lock_guard lock(mu_);
    if (!stopping_) software_ = std::move(task);
  }
  task.reset();  // the updater stopped meanwhile: the fetch ends with it
}

base::Status SiteUpdaterImpl::FetchAndLaunch(const base::Context& ctx,
                                             const bundle::UpdateFile& offer) {
  // Only a newer build replaces the program: an older one is refused before anything is fetched,
  // whatever the portal offers.
  if (auto st = selfupdate::CheckNewer(offer.update.version, s_.Opts().version); !st) return st;
  // 1. Only an installed service can be stopped and started again on the new program.
  if (!s_.ServiceQuery().installed) {
    return base::Failf(
        "this gateway does not run as an installed service, so it cannot replace its own program; "
        "install edge software {} by hand",
        offer.update.version);
  }
  // 2. The running program.
  fs::path exe = options_.programPath;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Failf("cannot find the running program: {}", ec.message());
  }
  // 3. The build, fetched and checked beside it within 15 minutes.
  constexpr base::Duration kFetchLimit = std::chrono::minutes(15);
  platform::HttpClient client(
      platform::HttpClientOptions{.timeout = kFetchLimit, .caFile = options_.caFile});
  auto fetched = selfupdate::Fetch(ctx.WithTimeout(kFetchLimit), client, bundle::BuildPlatform(),
                                   exe.parent_path(), offer,
                                   options_.buildKey ? *options_.buildKey : bundle::BuildKey());
  if (!fetched) return base::Fail(fetched.error());
  // 4. and 5. The detached self-update takes over from here.
  diag::Logf(s_.LogOf(), "warning",
             "edge software {} is fetched and checked; the service restarts on it now, and goes "
             "back to {} if it does not start",
             offer.update.version, s_.Opts().version);
  const auto launch = options_.launch ? options_.launch : selfupdate::Launch;
  if (auto st = launch(exe, *fetched, s_.Opts().dataDir, s_.Opts().version, offer); !st) {
    std::error_code ec;
    fs::remove(*fetched, ec);  // nothing will use it
    return st;
  }
  return {};
}

std::unique_ptr<Updater> NewSiteUpdater(Server& s, SiteUpdaterOptions options) {
  return std::make_unique<SiteUpdaterImpl>(s, std::move(options));
}

}  // namespace tarveloquin::api
