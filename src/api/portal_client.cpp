// The design portal's device interface as the gateway uses it: the design-state request, which
// also reports the gateway's state in its headers, and the bundle download.
#include <fmt/format.h>

#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "api/updater.hpp"
#include "api/updater_impl.hpp"
#include "base/build_info.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "health/sampler.hpp"
#include "hublink/frames.hpp"
#include "platform/host.hpp"
#include "platform/url.hpp"

namespace tarveloquin::api {

namespace {

// The portal's host with its port, as the "cannot reach" sentence names it.
std::string HostPort(std::string_view url) {
  auto parts = platform::ParseUrl(url);
  if (!parts) return std::string(url);
  std::string host =
      parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  return parts->port.empty() ? host : host + ":" + parts->port;
}

std::string Percent1(double v) { return fmt::format("{:.1f}", v); }

// The sentence under "error" of an error body, when it has one.
std::string ErrorSentence(std::string_view body) {
  base::Json j;
  std::string err;
  if (!base::ReadJsonValue(body, true, j, err) || !j.is_object()) return "";
  const base::Json* e = base::FindKey(j, "error", base::KeyMatch::kIgnoreCase);
  return e != nullptr && e->is_string() ? e->get<std::string>() : "";
}

std::string Cut(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

const std::string kUnlinkedText =
    "this device is no longer linked to its design on the site; download Ostrovel for it again "
    "to link it";
const std::string kRemovedText =
    "the design was removed on the site; the gateway keeps running what it has";

}  // namespace

std::string PercentEncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<DesignState> DecodeDesignState(std::string_view body) {
  base::Json j;
  std::string err;
  if (!base::ReadJsonValue(body, true, j, err)) return base::Fail(err);
  if (!j.is_object()) return base::Fail("the answer is not a JSON object");
  DesignState out;
  constexpr auto kCase = base::KeyMatch::kIgnoreCase;
  if (const base::Json* d = base::FindKey(j, "design", kCase); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return base::Fail("design is not an object");
    base::ObjectReader r(*d, "design", kCase);
    std::string id;
    r.Get("id", id);
    r.Get("name", out.name);
    r.Get("version", out.version);
    r.Get("updatedAt", out.updatedAt);
    r.Get("release", out.release);
    r.Get("target", out.target);
    if (auto st = r.Finish(); !st) return base::Fail(st.error());
  }
  if (const base::Json* rt = base::FindKey(j, "runtime", kCase); rt != nullptr && !rt->is_null()) {
    if (!rt->is_object()) return base::Fail("runtime is not an object");
    base::ObjectReader r(*rt, "runtime", kCase);
    r.Get("latest", out.latestRuntime);
    if (auto st = r.Finish(); !st) return base::Fail(st.error());
    if (const base::Json* u = r.Find("update"); u != nullptr && !u->is_null()) {
      bundle::UpdateFile file;
      if (auto st = FromJson(*u, "runtime.update", file); !st) return base::Fail(st.error());
      out.hasUpdate = true;
      out.update = std::move(file);
    }
  }
  if (const base::Json* sv = base::FindKey(j, "services", kCase); sv != nullptr && !sv->is_null()) {
    if (!sv->is_array()) return base::Fail("services is not a list");
    out.hasServices = true;
    for (std::size_t i = 0; i < sv->size(); ++i) {
      bundle::PackageFile file;
      if (auto st = FromJson((*sv)[i], fmt::format("services[{}]", i), file); !st) {
        return base::Fail(st.error());
      }
      out.services.push_back(std::move(file));
    }
  }
  return out;
}

base::Result<platform::HttpRequest> SiteUpdaterImpl::PortalRequest(std::string_view path) {
  std::string server;
  std::int64_t installed = 0;
  std::int64_t failedVersion = 0;
  std::string failedError;
  std::string softwareFailed;
  std::string softwareError;
  bool autoAccept = false;
  {
    std::lock_guard lock(mu_);
    server = info_.server;
    installed = info_.installedVersion;
    failedVersion = info_.failedVersion;
    failedError = info_.failedError;
    softwareFailed = softwareFailed_;
    softwareError = softwareError_;
    autoAccept = info_.autoAccept;
  }
  auto parts = platform::ParseUrl(server);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return base::Failf("the site's address {} is not a URL",
                       base::Quote(platform::RedactUrl(server)));
  }
  // The token goes with every request: only over https, or to this machine.
  if (parts->scheme == "http" && !platform::IsLoopbackHost(parts->host)) {
    return base::Failf("the site's address {} is not encrypted; only https is asked",
                       base::Quote(platform::RedactUrl(server)));
  }
  platform::HttpRequest req{.method = "GET", .url = server + std::string(path)};
  const std::string& version = s_.Opts().version;
  auto add = [&](std::string name, std::string value) {
    req.headers.emplace_back(std::move(name), std::move(value));
  };
  add("Authorization", "Bearer " + Token());
  add("Accept", "application/json");
  add("User-Agent", "Tarveloquin-Gateway/" + version);
  add("X-Installed-Version", std::to_string(installed));
  add("X-Runtime-Version", version);
  add("X-Auto-Accept", autoAccept ? "true" : "false");
  add("X-Ota", OtaAllowed(s_.Installed().Read()) ? "on" : "off");
  base::Json list = base::Json::array();
  for (const auto& st : options_.statuses ? options_.statuses() : programs_->Statuses()) {
    list.push_back(services::ToJson(st));
  }
  if (!list.empty()) {
    const std::string text = base::WriteJson(list);
    if (text.size() <= kServicesHeaderLimit) add("X-Services", PercentEncodeSegment(text));
  }
  if (!softwareFailed.empty()) {
    add("X-Software-Update-Failed", softwareFailed);
    add("X-Software-Update-Error", PercentEncodeSegment(Cut(softwareError, kReportedErrorBytes)));
  }
  if (failedVersion > 0) {
    add("X-Update-Failed-Version", std::to_string(failedVersion));
    add("X-Update-Error", PercentEncodeSegment(Cut(failedError, kReportedErrorBytes)));
  }
  const health::Resources sample = sampler_->Sample();
  if (sample.diskTotalMb > 0) add("X-Disk-Used-Pct", Percent1(sample.diskUsedPercent));
  if (sample.hostKnown) {
    add("X-Cpu-Pct", Percent1(sample.hostCpuPercent));
    add("X-Mem-Used-Pct", Percent1(sample.hostMemUsedPercent));
  }
  add("X-Uptime-Sec", std::to_string(sample.uptimeSec));
  add("X-Platform", fmt::format("{}/{}", base::kBuildOs, base::kBuildArch));
  if (!host_.empty()) add("X-Hostname", PercentEncodeSegment(host_));
  return req;
}

void SiteUpdaterImpl::FinishCheck(std::uint64_t gen, std::string result, std::string error) {
  std::lock_guard lock(mu_);
  info_.state = "idle";
  if (gen_ != gen) return;
  info_.lastCheckAt = base::FormatRfc3339(clock_.Now().Utc());
  info_.lastResult = std::move(result);
  info_.lastError = std::move(error);
}

void SiteUpdaterImpl::LearnHub(const platform::HttpResponse& resp) {
  std::string hub(base::TrimSpace(resp.Header("X-Hub-Url")));
  if (!hub.empty() && !hublink::CheckURL(hub)) hub.clear();
  bool kick = false;
  {
    std::lock_guard lock(mu_);
    kick = hub != hub_ && !hub.empty();
    hub_ = hub;
  }
  if (kick) agent_->Kick();
}

void SiteUpdaterImpl::SetUnlinked(std::optional<std::uint64_t> gen) {
  std::lock_guard lock(mu_);
  if (gen && *gen != gen_) return;
  info_.unlinked = true;
  info_.available.reset();
}

base::Status SiteUpdaterImpl::CheckWith(const base::Context& ctx) {
  std::int64_t installed = 0;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (!info_.enabled) return base::Fail(std::string(kNoSiteLink));
    info_.state = "checking";
    installed = info_.installedVersion;
    gen = gen_;
  }
  auto req = PortalRequest("/api/device/design/");
  if (!req) {
    FinishCheck(gen, "", req.error().Message());
    return base::Fail(req.error());
  }
  req->headers.emplace_back("If-None-Match", fmt::format("\"v{}\"", installed));
  auto resp = client_->Do(ctx, *req);
  if (!resp) {
    FinishCheck(gen, "",
                fmt::format("cannot reach {}: {}", HostPort(req->url), resp.error().Message()));
    return base::Fail(resp.error());
  }
  if (resp->status == 200 || resp->status == 304) LearnHub(*resp);
  switch (resp->status) {
    case 200: {
      auto state = DecodeDesignState(resp->body);
      if (!state) {
        FinishCheck(gen, "", "the site's answer is not readable");
        return base::Fail(state.error());
      }
      if (state->hasUpdate) SoftwareOffered(state->update);
      if (state->hasServices && OtaAllowed(s_.Installed().Read())) {
        programs_->Reconcile(state->services);
      }
      std::string result;
      {
        std::lock_guard lock(mu_);
        info_.latestRuntime = state->latestRuntime;
        if (gen_ == gen) {
          const std::int64_t v = state->version;
          const bool offer = v > installed || (state->target && v > 0 && v != installed);
          if (offer) {
            info_.available = AvailableDesign{.version = v,
                                              .name = state->name,
                                              .updatedAt = state->updatedAt,
                                              .release = state->release,
                                              .rollback = v < installed};
            result = v < installed
                         ? fmt::format("the site sends this gateway back to design version {}", v)
                         : fmt::format("design version {} is available", v);
          } else {
            info_.available.reset();
            result = "up to date";
          }
        }
      }
      FinishCheck(gen, std::move(result), "");
      return {};
    }
    case 304: {
      {
        std::lock_guard lock(mu_);
        if (gen_ == gen) info_.available.reset();
      }
      FinishCheck(gen, "up to date", "");
      return {};
    }
    case 401:
    case 410: {
      SetUnlinked(gen);
      std::string text = kUnlinkedText;
      if (resp->status == 410) {
        text = ErrorSentence(resp->body);
        if (text.empty()) text = kRemovedText;
      }
      FinishCheck(gen, "", text);
      return base::Fail(text);
    }
    case 429:
      FinishCheck(gen, "asked too soon", "");
      return {};
    default: {
      std::string text = ErrorSentence(resp->body);
      if (text.empty()) text = fmt::format("the site answered {}", resp->status);
      FinishCheck(gen, "", text);
      return base::Fail(text);
    }
  }
}

base::Result<std::string> SiteUpdaterImpl::DownloadBundle() {
  auto req = PortalRequest("/api/device/design/bundle/");
  if (!req) return base::Fail(req.error());
  auto resp = bundleClient_->Do(stop_.Get(), *req);
  if (!resp) {
    return base::Failf("cannot reach {}: {}", HostPort(req->url), resp.error().Message());
  }
  if (resp->status == 200) {
    // A download that broke off is the network's failure, not a bundle to refuse.
    if (!resp->bodyError.empty()) {
      return base::Failf("the download from {} broke off: {}", HostPort(req->url), resp->bodyError);
    }
    if (resp->body.size() > kPortalBundleLimit) {
      return base::Fail(std::string(kBundleTooLarge));
    }
    return std::move(resp->body);
  }
  if (resp->status == 401 || resp->status == 410) SetUnlinked();
  std::string text = ErrorSentence(resp->body);
  if (text.empty()) text = fmt::format("the site answered {}", resp->status);
  return base::Fail(text);
}

}  // namespace tarveloquin::api
