// The side-program manager: keeps the programs the portal assigns to the installed design
// installed, running and reported, each in a folder of its own under the data directory's
// "services" folder.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "bundle/signed.hpp"
#include "platform/http_client.hpp"

namespace tarveloquin::services {

// One line of the report.
struct Status {
  std::string n;  // program name
  std::string v;  // version
  std::string s;  // "running", "stopped" or "failed"
  std::string e;  // the error sentence; left out when empty

  bool operator==(const Status&) const = default;
};
base::Json ToJson(const Status& v);

// Now, in the clock ticks after boot in which /proc gives the start times of processes.
std::uint64_t TicksSinceBoot();

struct ManagerOptions {
  std::filesystem::path dir;                     // the folder of all side programs
  std::function<std::string()> design;           // the design the gateway runs
  std::string platform;                          // bundle::BuildPlatform() in the runtime
  std::shared_ptr<platform::HttpClient> client;  // none: one with a time-out of 15 minutes
  std::function<std::string()> token;            // the portal token; may be absent
  // The portal's address: the token goes only to package addresses of its scheme, host and port.
  std::string portal;
  // When set, asked at each download in place of `portal` (the portal may change while it runs).
  std::function<std::string()> portalOf;
  std::function<void(std::string_view level, std::string_view message)> logf;
  base::Duration settle{0};      // how long a new program must stay up; 30 s when not positive
  base::Duration backoff{0};     // the first restart wait; 1 s when not positive
  base::Clock* clock = nullptr;  // none: the system clock
  // Trusted authorities for downloads and health checks; empty: the system's.
  std::string caFile;
  // The key packages are checked with: the build's. Only tests give another.
  bundle::SigningKey key = bundle::BuildKey();
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();  // Stop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every program "installed.json" lists, without checking or downloading it again. The
  // first Start or Reconcile first ends the programs an earlier run of the gateway left running
  // (it was killed before it could stop them), as "running.json" records them.
  void Start();
  // Makes the installed programs the listed ones, on a task of its own; dropped while an earlier
  // call still runs.
  void Reconcile(std::vector<bundle::PackageFile> packages);
  std::vector<Status> Statuses();
  // Ends the running reconciliation and every program (with everything it started).
  void Stop();

  // True while a reconciliation runs.
  bool Busy();

 private:
  struct Proc;

  void ReconcileNow(const base::Context& ctx, const std::vector<bundle::PackageFile>& packages);
  base::Status Install(const base::Context& ctx, const bundle::PackageFile& file);
  base::Status Fetch(const base::Context& ctx, const std::filesystem::path& file,
                     const bundle::Package& package);
  std::shared_ptr<Proc> Run(const bundle::Package& package);
  void Supervise(const base::Context& ctx, Proc& proc, const bundle::Package& package);
  std::string Healthy(const base::Context& ctx, Proc& proc, const bundle::Package& package);
  std::filesystem::path VersionDir(const bundle::Package& package) const;
  std::filesystem::path ProgramDir(std::string_view name) const;
  void Save();  // with mu_
  // The running record, "running.json": the process group each running program leads, when its
  // leader started and the boot it started in, so that a start after a crash can end what the
  // crashed run left behind.
  void Record(const std::string& name, pid_t pgid);
  void Forget(pid_t pgid);
  void WriteRunning();  // with runningMu_
  void EndLeftovers();
  void Log(std::string_view level, std::string message) const;
  static void StopProc(Proc& proc);
  static bool Alive(Proc& proc);
  std::string NameRefusal(const bundle::Package& package);  // with mu_

  ManagerOptions options_;
  base::Clock& clock_;
  std::shared_ptr<platform::HttpClient> healthClient_;

  std::mutex mu_;
  std::map<std::string, bundle::PackageFile> installed_;
  std::unordered_map<std::string, std::shared_ptr<Proc>> procs_;
  std::map<std::string, Status> failed_;
  bool busy_ = false;
  bool stopping_ = false;
  std::unique_ptr<base::Task> reconciler_;
  std::once_flag leftoversEnded_;

  // When this manager was made, in clock ticks after boot: a run that crashed had ended by then,
  // so nothing started later is what it left.
  std::uint64_t madeTicks_ = 0;
  // This boot's identity; a record of another boot names groups that no longer exist.
  std::string bootId_;

  std::mutex runningMu_;
  // Guarded by runningMu_: what "running.json" holds: by group, the program's name and the
  // leader's start time (clock ticks after boot).
  std::map<pid_t, std::pair<std::string, std::uint64_t>> running_;
};

}  // namespace tarveloquin::services
