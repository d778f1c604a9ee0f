// The site updater's state, its loop, the hub address and the bringing in line after installs.
// The portal exchanges themselves are in portal_client.cpp.
#include "api/updater.hpp"

#include <unistd.h>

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
#include "secrets/store.hpp"

namespace tarveloquin::api {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kFirstCheck = std::chrono::seconds(5);
constexpr std::int64_t kLeastEverySec = 30;

std::string OwnHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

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
  host_ = OwnHostName();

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

base::Status SiteUpdaterImpl::Install(std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (!info_.enabled) return base::Fail(std::string(kNoSiteLink));
  }
  (void)reason;
  return base::Fail("installing a design from the site is not part of this runtime yet");
}

std::unique_ptr<Updater> NewSiteUpdater(Server& s, SiteUpdaterOptions options) {
  return std::make_unique<SiteUpdaterImpl>(s, std::move(options));
}

}  // namespace tarveloquin::api
