#include "services/manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "services/package.hpp"

namespace tarveloquin::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMaxPackageSize = std::int64_t{200} << 20;
constexpr std::int64_t kMaxLogSize = std::int64_t{5} << 20;
constexpr base::Duration kLongRun = 60s;
constexpr base::Duration kMaxDoubling = 60s;

std::string StatusLine(int status) {
  return fmt::format("{} {}", status, platform::StatusText(status));
}

// Scheme, host and port of an address, the port filled in from the scheme.
std::optional<std::string> Origin(std::string_view url) {
  auto parts = platform::ParseUrl(url);
  if (!parts) return std::nullopt;
  std::string port = parts->port;
  if (port.empty()) port = parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "";
  return parts->scheme + "://" + base::AsciiLower(parts->host) + ":" + port;
}

// Owned by this process's user and writable by nobody else.
bool OwnedAndClosed(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

constexpr std::string_view kRunningFile = "running.json";
constexpr base::Duration kLeftoverWait = 5s;

struct ProcStat {
  pid_t pgrp = 0;
  std::uint64_t start = 0;  // clock ticks after boot
  uid_t uid = 0;
};

// What /proc says of a process: its group, when it started and whose it is; none once it is gone
// (a zombie counts as gone: it runs nothing).
std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  auto text = base::ReadFile(dir / "stat");
  struct stat st {};
  if (!text || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: the fields follow the last ')'.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = close + 1;
  while (at < text->size()) {
    while (at < text->size() && (*text)[at] == ' ') ++at;
    const std::size_t end = std::min(text->find(' ', at), text->size());
    if (end > at) fields.push_back(text->substr(at, end - at));
    at = end;
  }
  // fields[0] is the state (field 3 of proc(5)), [2] the group (5), [19] the start time (22).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  ProcStat out;
  out.uid = st.st_uid;
  try {
    out.pgrp = static_cast<pid_t>(std::stol(fields[2]));
    out.start = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// True when a running process of group `pgid` meets `test`.
template <typename Test>
bool AnyMember(pid_t pgid, Test test) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    auto member = ReadProcStat(static_cast<pid_t>(std::stol(name)));
    if (member && member->pgrp == pgid && test(*member)) return true;
  }
  return false;
}

// True when the group `pgid` still runs and is the one a program of ours led, started at `start`:
// its leader still runs with that start time, or, the leader gone, processes of this user remain
// in the group that started no earlier than the leader and no later than `until` (when the run
// that recorded it had ended). A number the system has given to another process since (a leader
// with another start time, members that started after the crash) is left alone.
bool OurGroupRuns(pid_t pgid, std::uint64_t start, std::uint64_t until) {
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  if (auto leader = ReadProcStat(pgid)) {
    return leader->pgrp == pgid && leader->start == start && leader->uid == ::geteuid();
  }
  return AnyMember(pgid, [&](const ProcStat& member) {
    return member.uid == ::geteuid() && member.start >= start && member.start <= until;
  });
}

// The kernel's identity of this boot; empty when it cannot be read.
std::string BootId() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

std::uint64_t TicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

base::Json ToJson(const Status& v) {
  base::Json j = base::Json::object();
  j["n"] = v.n;
  j["v"] = v.v;
  j["s"] = v.s;
  if (!v.e.empty()) j["e"] = v.e;
  return j;
}

struct Manager::Proc {
  std::mutex mu;
  pid_t pid = 0;         // the running process (it leads its group), 0 while none runs
  bool stopped = false;  // set once by StopProc
  int exits = 0;
  std::unique_ptr<base::Task> task;
};

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()),
      madeTicks_(TicksSinceBoot()),
      bootId_(BootId()) {
  if (options_.settle <= base::Duration::zero()) options_.settle = 30s;
  if (options_.backoff <= base::Duration::zero()) options_.backoff = 1s;
  if (!options_.client) {
    options_.client = std::make_shared<platform::HttpClient>(
        platform::HttpClientOptions{.timeout = 15min, .caFile = options_.caFile});
  }
  healthClient_ = std::make_shared<platform::HttpClient>(
      platform::HttpClientOptions{.timeout = 5s, .caFile = options_.caFile});
}

Manager::~Manager() { Stop(); }

void Manager::Log(std::string_view level, std::string message) const {
  if (options_.logf) options_.logf(level, message);
}

fs::path Manager::ProgramDir(std::string_view name) const { return options_.dir / SafeName(name); }

fs::path Manager::VersionDir(const bundle::Package& package) const {
  return ProgramDir(package.name) / SafeName(package.version);
}

void Manager::Save() {
  base::Json all = base::Json::object();
  for (const auto& [name, file] : installed_) all[name] = bundle::ToJson(file);
  (void)base::MakeDirs(options_.dir, 0755);
  (void)base::WriteFileAtomic(options_.dir / "installed.json",
                              base::WriteJson(all, {.indent = 2}) + "\n", 0600);
}

std::string Manager::NameRefusal(const bundle::Package& package) {
  const std::string safe = SafeName(package.name);
  bool taken = false;
  for (const auto& [name, file] : installed_) {
    if (name != package.name && SafeName(name) == safe) taken = true;
  }
  if (!UsableFolderName(safe) || taken) {
    return fmt::format("the package's name {} cannot be a folder here", base::Quote(package.name));
  }
  if (!UsableFolderName(SafeName(package.version))) {
    return fmt::format("the package's version {} cannot be a folder here",
                       base::Quote(package.version));
  }
  return {};
}

void Manager::Record(const std::string& name, pid_t pgid) {
  auto stat = ReadProcStat(pgid);
  std::lock_guard lock(runningMu_);
  running_[pgid] = {name, stat ? stat->start : 0};
  WriteRunning();
}

void Manager::Forget(pid_t pgid) {
  std::lock_guard lock(runningMu_);
  if (running_.erase(pgid) > 0) WriteRunning();
}

void Manager::WriteRunning() {
  base::Json all = base::Json::array();
  for (const auto& [pgid, run] : running_) {
    all.push_back(
        base::Json{{"name", run.first}, {"pgid", pgid}, {"start", run.second}, {"boot", bootId_}});
  }
  (void)base::MakeDirs(options_.dir, 0755);
  (void)base::WriteFileAtomic(options_.dir / kRunningFile, base::WriteJson(all) + "\n", 0600);
}

// A gateway killed outside systemd (kill -9, a crash, `run --foreground` ended hard) could not
// stop its programs. Their leaders die with it, but what they started in their group does not;
// and a record without such a tie may come from an older build. Each group of this boot still
// running is ended before anything starts again, so no old version runs beside a new one.
void Manager::EndLeftovers() {
  auto text = base::ReadFile(options_.dir / kRunningFile);
  if (!text) return;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_array()) return;
  for (const auto& value : *doc) {
    if (!value.is_object() || !value.contains("pgid") || !value.contains("start") ||
        !value["pgid"].is_number_integer() || !value["start"].is_number_unsigned()) {
      continue;
    }
    const std::string name =
        value.contains("name") && value["name"].is_string() ? value["name"].get<std::string>() : "";
    const auto pgid = value["pgid"].get<std::int64_t>();
    if (pgid <= 1 || pgid > std::numeric_limits<pid_t>::max()) continue;
    // Group numbers and start times mean nothing across a restart of the machine; a record
    // without its boot cannot be tied to this one.
    const auto boot = value.find("boot");
    if (bootId_.empty() || boot == value.end() || !boot->is_string() || *boot != bootId_) {
      continue;
    }
    const auto group = static_cast<pid_t>(pgid);
    if (!OurGroupRuns(group, value["start"].get<std::uint64_t>(), madeTicks_)) continue;
    Log("warning", fmt::format("program {} was still running from before the gateway last ended "
                               "(process group {}); it is ended",
                               name, group));
    ::kill(-group, SIGKILL);
    // Gone once no member runs (killed ones may linger as zombies until init reaps them); the
    // new version must not start beside the old one.
    const auto deadline = std::chrono::steady_clock::now() + kLeftoverWait;
    while (AnyMember(group, [](const ProcStat&) { return true; }) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::error_code ec;
  fs::remove(options_.dir / kRunningFile, ec);
}

void Manager::Start() {
  std::call_once(leftoversEnded_, [this] { EndLeftovers(); });
  auto text = base::ReadFile(options_.dir / "installed.json");
  if (!text) return;
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  for (const auto& [name, value] : doc->items()) {
    bundle::PackageFile file;
    if (!bundle::FromJson(value, name, file) || file.package.name != name) continue;
    if (installed_.contains(name)) continue;
    if (!NameRefusal(file.package).empty()) continue;
    installed_[name] = file;
    const fs::path dir = VersionDir(file.package);
    auto command = CommandPath(dir, file.package.command);
    if (!OwnedAndClosed(dir) || (command && !OwnedAndClosed(*command))) {
      failed_[name] = Status{name, file.package.version, "failed",
                             "the program's folder or command belongs to another user or others "
                             "may change it; it is not started"};
      continue;
    }
    procs_[name] = Run(file.package);
  }
}

void Manager::Reconcile(std::vector<bundle::PackageFile> packages) {
  std::lock_guard lock(mu_);
  if (busy_ || stopping_) return;
  busy_ = true;
  reconciler_.reset();  // the previous one has ended
  reconciler_ = std::make_unique<base::Task>(
      "side programs", [this, packages = std::move(packages)](const base::Context& ctx) {
        std::call_once(leftoversEnded_, [this] { EndLeftovers(); });
        ReconcileNow(ctx, packages);
        std::lock_guard done(mu_);
        busy_ = false;
      });
}

bool Manager::Busy() {
  std::lock_guard lock(mu_);
  return busy_;
}

void Manager::ReconcileNow(const base::Context& ctx,
                           const std::vector<bundle::PackageFile>& packages) {
  std::set<std::string> wanted;
  for (const auto& file : packages) {
    if (ctx.Done()) return;
    const auto& p = file.package;
    wanted.insert(p.name);
    {
      std::lock_guard lock(mu_);
      auto it = installed_.find(p.name);
      if (it != installed_.end() && it->second.package.version == p.version) continue;
      auto f = failed_.find(p.name);
      if (f != failed_.end() && f->second.v == p.version) continue;
    }
    if (auto done = Install(ctx, file); !done) {
      // Recorded before it is logged: a report asked for once the line is out shows the failure.
      {
        std::lock_guard lock(mu_);
        failed_[p.name] = Status{p.name, p.version, "failed", done.error().Message()};
      }
      Log("error",
          fmt::format("program {} {} could not be installed: {}", p.name, p.version, done.error()));
    }
  }
  if (ctx.Done()) return;
  std::lock_guard lock(mu_);
  for (auto it = installed_.begin(); it != installed_.end();) {
    const std::string name = it->first;
    if (wanted.contains(name)) {
      ++it;
      continue;
    }
    if (auto p = procs_.find(name); p != procs_.end()) {
      StopProc(*p->second);
      procs_.erase(p);
    }
    it = installed_.erase(it);
    if (UsableFolderName(SafeName(name))) {
      std::error_code ec;
      fs::remove_all(ProgramDir(name), ec);
    }
    Log("info", fmt::format("program {} is no longer wanted: stopped and removed", name));
  }
  std::erase_if(failed_, [&](const auto& f) { return !wanted.contains(f.first); });
  Save();
}

base::Status Manager::Install(const base::Context& ctx, const bundle::PackageFile& file) {
  const auto& p = file.package;
  if (auto ok = bundle::VerifyPackage(file, options_.key); !ok) return ok;
  if (p.design != (options_.design ? options_.design() : std::string())) {
    return base::Fail("the package is for another design than the one this gateway runs");
  }
  if (p.platform != options_.platform) {
    return base::Failf("the package is for {}; this gateway is {}", p.platform, options_.platform);
  }
  if (p.size > kMaxPackageSize) {
    return base::Failf("the package is {} MB, more than a gateway takes", p.size >> 20);
  }
  {
    std::lock_guard lock(mu_);
    if (auto refusal = NameRefusal(p); !refusal.empty()) return base::Fail(refusal);
    auto prev = installed_.find(p.name);
    if (prev != installed_.end() && SafeName(prev->second.package.version) == SafeName(p.version)) {
      return base::Failf("the package's version {} cannot be a folder here",
                         base::Quote(p.version));
    }
  }
  const fs::path dir = VersionDir(p);
  fs::path zip = dir;
  zip += ".zip";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto made = base::MakeDirs(dir, 0755); !made) return made;
  bool keep = false;
  struct Cleanup {
    const fs::path& dir;
    const fs::path& zip;
    const bool& keep;
    ~Cleanup() {
      std::error_code e;
      fs::remove(zip, e);
      if (!keep) {
        fs::remove_all(dir, e);
        fs::remove(dir.parent_path(), e);  // the program's folder, when nothing else is in it
      }
    }
  } cleanup{dir, zip, keep};

  if (auto got = Fetch(ctx, zip, p); !got) return got;
  if (auto unpacked = UnpackPackage(zip, dir); !unpacked) return unpacked;
  auto command = CommandPath(dir, p.command);
  if (!command) return base::Fail(std::move(command.error()));
  fs::permissions(*command, fs::perms(0755), ec);

  std::optional<bundle::PackageFile> previous;
  {
    std::lock_guard lock(mu_);
    if (auto it = installed_.find(p.name); it != installed_.end()) previous = it->second;
    if (auto it = procs_.find(p.name); it != procs_.end()) {
      StopProc(*it->second);
      procs_.erase(it);
    }
  }
  auto proc = Run(p);
  const std::string health = Healthy(ctx, *proc, p);
  if (health.empty()) {
    keep = true;
    {
      std::lock_guard lock(mu_);
      procs_[p.name] = proc;
      installed_[p.name] = file;
      failed_.erase(p.name);
      Save();
    }
    if (previous && previous->package.version != p.version) {
      fs::remove_all(VersionDir(previous->package), ec);
    }
    Log("info", fmt::format("program {} {} is installed and running", p.name, p.version));
    return {};
  }
  StopProc(*proc);
  if (previous) {
    std::lock_guard lock(mu_);
    if (!stopping_) procs_[p.name] = Run(previous->package);
    return base::Failf("version {} {}; version {} runs again", p.version, health,
                       previous->package.version);
  }
  return base::Failf("version {} {}", p.version, health);
}

base::Status Manager::Fetch(const base::Context& ctx, const fs::path& file,
                            const bundle::Package& package) {
  auto parts = platform::ParseUrl(package.url);
  if (!parts) return base::Failf("the package's address is not one: {}", parts.error());
  if (parts->scheme != "https" &&
      !(parts->scheme == "http" && platform::IsLoopbackHost(parts->host))) {
    return base::Failf("the package's address is not one: {} is not encrypted; only https is taken",
                       base::Quote(platform::RedactUrl(package.url)));
  }
  platform::HttpRequest request{.method = "GET", .url = package.url};
  if (options_.token) {
    const auto portal = Origin(options_.portalOf ? options_.portalOf() : options_.portal);
    const std::string token = options_.token();
    if (!token.empty() && portal && Origin(package.url) == portal) {
      request.headers.emplace_back("Authorization", "Bearer " + token);
    }
  }
  auto got = DownloadToFile(*options_.client, ctx, std::move(request), file, package.size + 1);
  if (!got) return base::Failf("the package could not be fetched: {}", got.error());
  if (got->status != 200) {
    return base::Failf("the package could not be fetched: the site answered {}",
                       StatusLine(got->status));
  }
  if (got->writeError) return base::Failf("the download stopped: {}", *got->writeError);
  if (!got->bodyError.empty() && got->bytes <= package.size) {
    return base::Failf("the download broke off: {}", got->bodyError);
  }
  if (got->bytes != package.size || got->sha256 != base::AsciiLower(package.sha256)) {
    return base::Fail("the download is not the package the site signed");
  }
  return {};
}

std::shared_ptr<Manager::Proc> Manager::Run(const bundle::Package& package) {
  auto proc = std::make_shared<Proc>();
  proc->task = std::make_unique<base::Task>(
      "side program " + package.name,
      [this, raw = proc.get(), package](const base::Context& ctx) {
        Supervise(ctx, *raw, package);
      },
      options_.logf);
  return proc;
}

void Manager::Supervise(const base::Context& ctx, Proc& proc, const bundle::Package& package) {
  const fs::path dir = VersionDir(package);
  const fs::path log = ProgramDir(package.name) / "output.log";
  base::Duration wait = options_.backoff;
  while (!ctx.Done()) {
    std::error_code ec;
    if (const auto size = fs::file_size(log, ec);
        !ec && size > static_cast<std::uintmax_t>(kMaxLogSize)) {
      fs::resize_file(log, 0, ec);
    }
    if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        fd >= 0) {
      ::close(fd);
    }
    std::vector<std::string> argv;
    auto command = CommandPath(dir, package.command);
    if (command) argv.push_back(command->string());
    argv.insert(argv.end(), package.args.begin(), package.args.end());

    std::optional<platform::Process> process;
    std::string exitError = "<nil>";
    base::Instant started;
    {
      std::lock_guard lock(proc.mu);
      if (proc.stopped) return;
      started = clock_.Steady();
      if (!command) {
        exitError = command.error().Message();
      } else if (auto p = platform::StartProcess(
                     argv, {.folder = dir.string(),
                            .outputFile = log.string(),
                            .ownGroup = true,
                            // This task lives as long as the program; the program goes when the
                            // gateway goes, however it ends.
                            .dieWithParent = true});
                 p) {
        proc.pid = p->Pid();
        process.emplace(std::move(*p));
      } else {
        exitError = p.error().Message();
      }
    }
    if (process) {
      Record(package.name, process->Pid());
      std::optional<int> status;
      while (!(status = process->Wait(std::chrono::steady_clock::now() + 100ms))) {
        if (ctx.Done()) {
          process->Signal(SIGKILL);
          status = process->Wait();
          break;
        }
      }
      if (*status != 0) exitError = fmt::format("exit status {}", *status);
    }
    if (process) Forget(process->Pid());
    {
      std::lock_guard lock(proc.mu);
      proc.pid = 0;
      ++proc.exits;
      if (proc.stopped) return;
    }
    if (clock_.Steady() - started > kLongRun) wait = options_.backoff;
    Log("warning", fmt::format("program {} {} stopped ({}); starting it again in {}", package.name,
                               package.version, exitError, base::FormatDuration(wait)));
    if (clock_.Sleep(ctx, wait) != base::Wake::kElapsed) return;
    if (wait < kMaxDoubling) wait *= 2;
  }
}

bool Manager::Alive(Proc& proc) {
  std::lock_guard lock(proc.mu);
  return proc.pid != 0 && !proc.stopped;
}

void Manager::StopProc(Proc& proc) {
  pid_t pid = 0;
  {
    std::lock_guard lock(proc.mu);
    proc.stopped = true;
    pid = proc.pid;
  }
  // The program leads its group: everything it started goes with it.
  if (pid > 0) ::kill(-pid, SIGKILL);
  if (proc.task) proc.task->Stop();
}

std::string Manager::Healthy(const base::Context& ctx, Proc& proc, const bundle::Package& package) {
  const base::Instant start = clock_.Steady();
  const base::Duration step = options_.settle / 30;
  while (clock_.Steady() - start < options_.settle) {
    if (clock_.Sleep(ctx, step) != base::Wake::kElapsed) return "was stopped while it was checked";
    std::lock_guard lock(proc.mu);
    if (proc.exits > 0) return "stopped soon after it was started";
  }
  if (!Alive(proc)) {
    return "was not running " + base::FormatDuration(options_.settle) + " after it was started";
  }
  if (package.healthUrl.empty()) return {};
  if (auto parts = platform::ParseUrl(package.healthUrl); !parts) {
    return "has a health address that is not one: " + parts.error().Message();
  }
  std::string last;
  for (int i = 0; i < 10; ++i) {
    auto response =
        healthClient_->Do(ctx.WithTimeout(5s), {.method = "GET", .url = package.healthUrl});
    if (response && response->status >= 200 && response->status <= 299) return {};
    last = response ? StatusLine(response->status) : response.error().Message();
    if (clock_.Sleep(ctx, options_.settle / 15) != base::Wake::kElapsed) {
      return "was stopped while it was checked";
    }
  }
  return "runs, but its health address " + package.healthUrl + " does not answer well (" + last +
         ")";
}

std::vector<Status> Manager::Statuses() {
  std::vector<Status> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, file] : installed_) {
      auto p = procs_.find(name);
      const bool running = p != procs_.end() && Alive(*p->second);
      out.push_back(Status{name, file.package.version, running ? "running" : "stopped", ""});
    }
    for (const auto& [name, status] : failed_) out.push_back(status);
  }
  std::sort(out.begin(), out.end(),
            [](const Status& a, const Status& b) { return a.n + a.s < b.n + b.s; });
  return out;
}

void Manager::Stop() {
  std::unique_ptr<base::Task> reconciler;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    reconciler = std::move(reconciler_);
  }
  if (reconciler) reconciler->Stop();
  std::lock_guard lock(mu_);
  for (auto& [name, proc] : procs_) StopProc(*proc);
  procs_.clear();
}

}  // namespace tarveloquin::services
