// The site updater's inside, shared by its state (updater.cpp) and its portal client
// (portal_client.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "api/updater.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "services/manager.hpp"

namespace tarveloquin::api {

struct AvailableDesign {
  std::int64_t version = 0;
  std::string name;
  std::string updatedAt;
  std::int64_t release = 0;
  bool rollback = false;
};

// A runtime build the portal offered, as the UI is shown it.
struct SoftwareUpdate {
  std::string version;
  std::string state;  // "downloading", "installing", "failed" or "off"
  std::string error;  // left out when empty
};

// The state document (GET /api/update), keys in this order.
struct UpdateInfo {
  bool enabled = false;
  std::string server;
  bool autoAccept = true;
  std::string designId;
  std::int64_t installedVersion = 0;
  std::optional<AvailableDesign> available;
  std::string latestRuntime;
  std::optional<hublink::Status> hub;
  std::string state = "idle";
  std::string lastCheckAt;
  std::string lastResult;
  std::string lastError;
  std::int64_t lastInstalledVersion = 0;
  std::string lastInstalledAt;
  bool unlinked = false;
  std::int64_t failedVersion = 0;
  std::string failedError;
  std::optional<SoftwareUpdate> software;
};
base::Json ToJson(const UpdateInfo& v);

class SiteUpdaterImpl final : public SiteUpdater {
 public:
  SiteUpdaterImpl(Server& s, SiteUpdaterOptions options);
  ~SiteUpdaterImpl() override;

  base::Json Status() const override;
  void InstalledFromBundle(const OpenedBundle& b) override;
  base::Status Check() override { return CheckWith(stop_.Get()); }
  std::string RetryFailedSoftware(std::string_view by) override;
  base::Status Install(std::string_view reason) override;
  base::Status SetAutoAccept(bool on) override;
  void FollowUp() override;
  void Stop() override;
  std::string HubURL() override;
  void Nudge(const std::string& what) override;
  std::int64_t Checks() const override { return checks_.load(); }
  base::Result<platform::HttpRequest> PortalRequest(std::string_view path) override;
  base::Result<std::string> DownloadBundle() override;
  void SoftwareOffered(const bundle::UpdateFile& offer) override;

 private:
  // Records a design version whose install failed, so that it is not installed again by itself,
  // and wakes the loop so that the portal hears of it at once.
  void NoteFailure(std::int64_t version, const std::string& error);
  // Ends an install with a failure text.
  base::Status EndInstall(std::string text);
  // Puts the design that ran before a failed install back and starts it: as files, the design
  // at `previousDesign` (empty: none ran as files); else the deployment `previousDeployment`
  // (0: none). True when it was put back, whether or not it started.
  bool PutBack(bool files, const std::string& previousDesign, std::int64_t previousDeployment,
               std::int64_t version, const std::string& why);
  // Fetches an offered runtime build and starts the detached self-update on it.
  base::Status FetchAndLaunch(const base::Context& ctx, const bundle::UpdateFile& offer);
  // Picks up the outcome of a self-update that did not take.
  void ReadSoftwareResult();
  std::string Token() const;
  // Loads the portal link from the record; true when it is enabled.
  bool Reload();
  void StartLoop();
  void Wake();
  void Loop(const base::Context& ctx);
  bool DueLocked() const;
  base::Status CheckWith(const base::Context& ctx);
  // Ends a check begun at generation `gen`.
  void FinishCheck(std::uint64_t gen, std::string result, std::string error);
  // Learns the hub address from a 200 or 304 answer.
  void LearnHub(const platform::HttpResponse& resp);
  // Marks the link as ended by the portal; with `gen`, only when no design was installed since the
  // check that heard it began (the install may have brought a new link and token).
  void SetUnlinked(std::optional<std::uint64_t> gen = std::nullopt);

  Server& s_;
  const SiteUpdaterOptions options_;
  base::Clock& clock_;
  std::shared_ptr<platform::HttpClient> client_;
  std::shared_ptr<platform::HttpClient> bundleClient_;
  std::shared_ptr<health::Sampler> sampler_;
  std::string host_;
  std::mt19937_64 rng_;  // the loop's only
  base::Signal wake_;    // the wake queue: one pending wake at most, sending never waits
  std::atomic<std::int64_t> checks_{0};
  // Ends the exchanges of route checks and downloads when the updater stops.
  base::CancelSource stop_;

  mutable std::mutex mu_;
  UpdateInfo info_;                                  // guarded by mu_
  std::uint64_t gen_ = 0;                            // guarded by mu_
  base::Duration every_ = std::chrono::seconds(60);  // guarded by mu_
  std::string hub_;                                  // guarded by mu_
  std::string softwareFailed_;                       // guarded by mu_
  std::string softwareError_;                        // guarded by mu_
  std::string softwareHanded_;                       // guarded by mu_
  bool softwareBusy_ = false;                        // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::unique_ptr<base::Task> loop_;                 // guarded by mu_
  std::unique_ptr<base::Task> software_;             // guarded by mu_; the offer's fetch

  std::unique_ptr<services::Manager> programs_;
  std::unique_ptr<hublink::Agent> agent_;
  std::unique_ptr<base::Task> agentTask_;  // last: stopped before the agent goes
};

}  // namespace tarveloquin::api
