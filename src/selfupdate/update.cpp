#include "selfupdate/update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bundle/bundle.hpp"
#include "crypto/crypto.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "selfupdate/boot_note.hpp"
#include "service/systemd.hpp"
#include "services/package.hpp"

namespace tarveloquin::selfupdate {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The result and the applier's files are readable by everyone; the applier may run as another
// account than the runtime. The copy of the program is the service account's own.
constexpr mode_t kResultMode = 0644;
constexpr mode_t kApplierMode = 0700;
constexpr mode_t kBuildMode = 0755;
// The transient unit the applier runs in where systemd manages the service, and the service's.
constexpr const char* kApplierUnit = "tarveloquin-gateway-update";
constexpr const char* kServiceUnit = "tarveloquin-gateway";

void WriteResult(const fs::path& dataDir, Result& result, const base::Clock& clock) {
  result.at = base::FormatRfc3339(clock.Now().Utc());
  base::Json doc = base::Json::object();
  doc["from"] = result.from;
  doc["to"] = result.to;
  doc["ok"] = result.ok;
  if (!result.error.empty()) doc["error"] = result.error;
  doc["at"] = result.at;
  (void)base::WriteFileAtomic(dataDir / kResultFile, base::WriteJson(doc, {.indent = 2}),
                              kResultMode);
}

void Remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(
        base::ErrnoError(fmt::format("rename {} {}", from.string(), to.string()), errno));
  }
  return {};
}

// The size and lower-case SHA-256 digest of a file, read piece by piece.
base::Result<std::pair<std::int64_t, std::string>> HashFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  crypto::Hasher hasher(crypto::HashAlgorithm::kSha256);
  std::int64_t total = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path.string(), err));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += n;
  }
  ::close(fd);
  return std::pair{total, crypto::HexLower(hasher.Finish())};
}

base::Status Link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return base::Fail(
        base::ErrnoError(fmt::format("link {} {}", from.string(), to.string()), errno));
  }
  return {};
}

// Written through a temporary file and a rename: the copy under the name is always whole.
base::Status CopyProgram(const fs::path& from, const fs::path& to) {
  auto bytes = base::ReadFile(from);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  return base::WriteFileAtomic(to, *bytes, kApplierMode);
}

// The pending-update note: what the next start needs to settle an update whose applier died.
struct Pending {
  std::string from;
  std::string to;
  fs::path exe;
  fs::path newFile;
  std::string sha256;     // of the new build, lower case
  std::string startedAt;  // a result at or after this is this update's outcome
  // Set by the applier once it found the new build failing, before it puts the previous one
  // back: why. A start after its death then never keeps the new build.
  std::string failing;
  // Starts the new build was given after its applier died, once it had come up.
  int trials = 0;
  // The start the trial was granted for (the service manager's identifier of that start): the
  // trial is that start and no other.
  std::string trialStart;
  // The trial start was told to stop (a stop or restart of the service) before it was settled: it
  // proved nothing either way, so the next start gets the trial.
  bool trialStopped = false;
};

base::Status WritePending(const fs::path& dataDir, const Pending& p) {
  base::Json doc = base::Json::object();
  doc["from"] = p.from;
  doc["to"] = p.to;
  doc["exe"] = p.exe.string();
  doc["new"] = p.newFile.string();
  doc["sha256"] = p.sha256;
  doc["startedAt"] = p.startedAt;
  if (!p.failing.empty()) doc["failing"] = p.failing;
  if (p.trials > 0) doc["trials"] = p.trials;
  if (!p.trialStart.empty()) doc["trialStart"] = p.trialStart;
  if (p.trialStopped) doc["trialStopped"] = true;
  return base::WriteFileAtomic(dataDir / kPendingFile, base::WriteJson(doc, {.indent = 2}),
                               kResultMode);
}

// The note, none when there is no file; a note without its program or version has empty texts.
std::optional<Pending> ReadPending(const fs::path& dataDir) {
  auto text = base::ReadFile(dataDir / kPendingFile);
  if (!text) return std::nullopt;
  Pending p;
  base::Json doc = base::Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return p;
  auto str = [&](const char* key) {
    auto v = doc.find(key);
    return v != doc.end() && v->is_string() ? v->get<std::string>() : std::string();
  };
  p.from = str("from");
  p.to = str("to");
  p.exe = str("exe");
  p.newFile = str("new");
  p.sha256 = str("sha256");
  p.startedAt = str("startedAt");
  p.failing = str("failing");
  p.trialStart = str("trialStart");
  if (auto v = doc.find("trials"); v != doc.end() && v->is_number_integer()) p.trials = *v;
  if (auto v = doc.find("trialStopped"); v != doc.end() && v->is_boolean()) p.trialStopped = *v;
  return p;
}

// Opens the update lock and locks it; waits for it or not. A descriptor, or -1 with errno set.
int LockUpdate(const fs::path& dataDir, bool wait) {
  const fs::path path = dataDir / kUpdateLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kResultMode);
  // The runtime may run as another account than the applier that made the file.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string SafeVersion(std::string_view version) { return services::SafeName(version); }

base::Result<fs::path> Fetch(const base::Context& ctx, platform::HttpClient& client,
                             std::string_view platform, const fs::path& folder,
                             const bundle::UpdateFile& offer, const bundle::SigningKey& key) {
  if (auto v = bundle::VerifyUpdate(offer, key); !v) return base::Fail(std::move(v.error()));
  const bundle::Update& u = offer.update;
  if (u.platform != platform) {
    return base::Failf("the update is a build for {}; this gateway is {}", u.platform, platform);
  }
  if (u.size > kMaxBuildBytes) {
    return base::Failf("the update is {} MB, more than a gateway's program can be", u.size >> 20);
  }
  auto parts = platform::ParseUrl(u.url);
  if (!parts || parts->host.empty() ||
      !(parts->scheme == "https" ||
        (parts->scheme == "http" && platform::IsLoopbackHost(parts->host)))) {
    return base::Failf("the update's address {} is not one a gateway fetches from (https)",
                       base::Quote(u.url));
  }
  std::string hostPort =
      parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (!parts->port.empty()) hostPort += ":" + parts->port;

  const fs::path file = folder / ("edge-update-" + SafeVersion(u.version) + ".new");
  platform::HttpRequest request{.method = "GET", .url = u.url};
  auto got = services::DownloadToFile(client, ctx, std::move(request), file, u.size + 1);
  if (!got) {
    Remove(file);
    const auto& e = got.error();
    if (e.Message().starts_with("cannot create ")) {
      return base::Failf("the update cannot be written beside the program: {}", e);
    }
    return base::Failf("the update could not be fetched: {}", e);
  }
  if (got->status != 200) {
    Remove(file);
    return base::Failf("the update could not be fetched: {} answered {} {}", hostPort, got->status,
                       platform::StatusText(got->status));
  }
  if (got->writeError) {
    Remove(file);
    return base::Failf("the download stopped: {}", *got->writeError);
  }
  if (!got->bodyError.empty() && got->bytes <= u.size) {
    Remove(file);
    return base::Failf("the download from {} broke off: {}", hostPort, got->bodyError);
  }
  if (got->bytes != u.size) {
    Remove(file);
    return base::Failf("the download is {} bytes; the signed build is {}", got->bytes, u.size);
  }
  if (got->sha256 != base::AsciiLower(u.sha256)) {
    Remove(file);
    return base::Fail("the download is not the signed build (its hash differs)");
  }
  ::chmod(file.c_str(), kBuildMode);
  return file;
}

namespace {

fs::path Whole(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

}  // namespace

base::Status Prepare(const fs::path& exeGiven, const fs::path& newGiven, const fs::path& dataGiven,
                     std::string_view from, const bundle::UpdateFile& offer) {
  // The applier does not start in this process's folder (a transient unit starts in "/"), so it
  // is handed whole paths.
  const fs::path exe = Whole(exeGiven);
  const fs::path dataDir = Whole(dataGiven);
  if (auto c = CopyProgram(exe, dataDir / kApplierFile); !c) {
    return base::Failf("the updater could not be prepared: {}", c.error());
  }
  const Pending pending{.from = std::string(from),
                        .to = offer.update.version,
                        .exe = exe,
                        .newFile = Whole(newGiven),
                        .sha256 = base::AsciiLower(offer.update.sha256),
                        .startedAt = base::FormatRfc3339(base::SystemClock().Now().Utc())};
  if (auto w = WritePending(dataDir, pending); !w) {
    return base::Failf("the updater could not be prepared: {}", w.error());
  }
  return {};
}

std::vector<std::string> ApplierUnitProperties(const fs::path& dataDir) {
  // However the applier ended (its outcome written, killed, or stopped with SIGTERM, which systemd
  // counts as a clean end), the service must not stay stopped. While the pending note is there
  // the update is not settled: the service is restarted, whatever it runs (stopped, a hung new
  // build, a healthy one in its steady wait), and its pre-start step settles it. Once the note is
  // gone the service is started, which leaves a running one as it is. "$$" is one "$" for the
  // shell; the note's path is the script's first argument.
  return {
      fmt::format("ExecStopPost=/bin/sh -c 'if [ -e \"$$1\" ]; then exec systemctl restart "
                  "--no-block {0}.service; fi; exec systemctl start --no-block {0}.service' "
                  "sh {1}",
                  kServiceUnit, service::QuoteExecWord((dataDir / kPendingFile).string(), false))};
}

base::Status CheckNewer(std::string_view to, std::string_view from) {
  if (bundle::NewerVersion(to, from)) return {};
  return base::Failf(
      "edge software {} is not newer than version {}, which runs here; only a newer build "
      "replaces it",
      to, from);
}

base::Status Launch(const fs::path& exeGiven, const fs::path& newGiven, const fs::path& dataGiven,
                    std::string_view from, const bundle::UpdateFile& offer) {
  if (auto n = CheckNewer(offer.update.version, from); !n) {
    Remove(newGiven);
    return n;
  }
  if (auto p = Prepare(exeGiven, newGiven, dataGiven, from, offer); !p) return p;
  const fs::path dataDir = Whole(dataGiven);
  const bundle::Update& u = offer.update;
  std::vector<std::string> argv = {(dataDir / kApplierFile).string(),
                                   std::string(kApplyCommand),
                                   "--exe",
                                   Whole(exeGiven).string(),
                                   "--new",
                                   Whole(newGiven).string(),
                                   "--data-dir",
                                   dataDir.string(),
                                   "--from",
                                   std::string(from),
                                   "--to",
                                   u.version,
                                   "--sha256",
                                   u.sha256,
                                   "--size",
                                   std::to_string(u.size),
                                   "--signature",
                                   offer.signature};
  if (auto s = platform::StartDetached(
          argv, {.unit = kApplierUnit, .properties = ApplierUnitProperties(dataDir)});
      !s) {
    Remove(dataDir / kPendingFile);
    return base::Failf("the updater could not be started: {}", s.error());
  }
  return {};
}

std::optional<Result> ReadResult(const fs::path& dataDir) {
  auto text = base::ReadFile(dataDir / kResultFile);
  if (!text) return std::nullopt;
  base::Json doc = base::Json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  Result r;
  auto str = [&](const char* key, std::string& out) {
    if (auto v = doc.find(key); v != doc.end() && v->is_string()) out = *v;
  };
  str("from", r.from);
  str("to", r.to);
  str("error", r.error);
  str("at", r.at);
  if (auto v = doc.find("ok"); v != doc.end() && v->is_boolean()) r.ok = *v;
  if (r.to.empty()) return std::nullopt;
  return r;
}

void NoteFailure(const fs::path& dataDir, std::string_view from, std::string_view to,
                 const base::Error& error, const base::Clock& clock) {
  Result r{.from = std::string(from), .to = std::string(to), .ok = false, .error = error.Message()};
  WriteResult(dataDir, r, clock);
}

Result Applier::Run(const base::Context& ctx) {
  base::Clock& c = clock ? *clock : base::SystemClock();
  const base::Duration limit = waitLimit > base::Duration::zero() ? waitLimit : 90s;
  const base::Duration steadyFor = steady > base::Duration::zero() ? steady : 20s;
  const base::Duration every = poll > base::Duration::zero() ? poll : 1s;
  const base::Duration stopFor = stopWait > base::Duration::zero() ? stopWait : 30s;
  Result result{.from = from, .to = to};
  const fs::path prev = exe.string() + ".prev";
  auto logf = [&](const std::string& line) {
    if (log) log(line);
  };
  auto change = [&] {
    if (beforeChange) beforeChange();
  };
  auto fail = [&](std::string sentence) {
    result.error = std::move(sentence);
    logf(fmt::format("edge software update to {} failed: {}", to, result.error));
    change();
    WriteResult(dataDir, result, c);
    // The outcome is written first: a kill between the two leaves a note the next start only
    // clears.
    change();
    Remove(dataDir / kPendingFile);
    return result;
  };
  auto dropDownload = [&] {
    change();
    Remove(newFile);
  };
  // Waits until the service manager no longer reports the service as running.
  auto waitStopped = [&] {
    const base::Instant start = c.Steady();
    while (service->Running()) {
      if (c.Steady() - start >= stopFor) return false;
      if (c.Sleep(ctx, every) == base::Wake::kStopped) return false;
    }
    return true;
  };

  // The file waited in the program folder since the gateway checked it: it must still be the
  // signed build.
  bundle::UpdateFile offer{{to, platform, sha256, size, ""}, signature};
  bool signedBuild = static_cast<bool>(bundle::VerifyUpdate(offer, key));
  if (signedBuild) {
    auto got = HashFile(newFile);
    signedBuild = got && got->first == size && got->second == base::AsciiLower(sha256);
  }
  if (!signedBuild) {
    dropDownload();
    return fail("the fetched build is not the signed one, so nothing was changed");
  }
  if (auto n = CheckNewer(to, from); !n) {
    dropDownload();
    return fail(n.error().Message() + ", so nothing was changed");
  }

  // The lock, held until this process ends, tells a start whether the update still runs; the
  // note (Launch wrote it already) tells it what to settle when it does not.
  const int lockFd = LockUpdate(dataDir, true);
  if (lockFd < 0) {
    const base::Error e = base::ErrnoError("lock " + (dataDir / kUpdateLockFile).string(), errno);
    dropDownload();
    return fail(fmt::format("the update could not be recorded, so nothing was changed: {}", e));
  }
  const FdCloser unlock(lockFd);
  Pending pending{.from = from,
                  .to = to,
                  .exe = exe,
                  .newFile = newFile,
                  .sha256 = base::AsciiLower(sha256),
                  .startedAt = base::FormatRfc3339(c.Now().Utc())};
  change();
  if (auto w = WritePending(dataDir, pending); !w) {
    dropDownload();
    return fail(
        fmt::format("the update could not be recorded, so nothing was changed: {}", w.error()));
  }

  change();
  if (auto s = service->Stop(); !s) {
    dropDownload();
    return fail(
        fmt::format("the service could not be stopped, so nothing was changed: {}", s.error()));
  }
  if (!waitStopped()) {
    // It may still get there: asked to start again, it runs on whatever happens.
    change();
    (void)service->Start();
    dropDownload();
    return fail(fmt::format(
        "the service could not be stopped, so nothing was changed: it still runs after {}",
        base::FormatDuration(stopFor)));
  }
  // From here a boot note naming the new version can only come from the new build.
  change();
  Remove(dataDir / kBootNoteFile);
  change();
  Remove(prev);
  // The program's name never stands empty: the program gets a second name, then the new build
  // takes the first one in one rename.
  change();
  if (auto r = Link(exe, prev); !r) {
    change();
    (void)service->Start();
    dropDownload();
    return fail(
        fmt::format("the program could not be set aside, so nothing was changed: {}", r.error()));
  }
  change();
  if (auto r = Rename(newFile, exe); !r) {
    change();
    Remove(prev);
    change();
    (void)service->Start();
    return fail(
        fmt::format("the new program could not be put in place; the one before runs "
                    "again: {}",
                    r.error()));
  }
  change();
  auto started = service->Start();
  bool healthy = false;
  if (started) {
    const base::Instant begin = c.Steady();
    bool up = false;
    while (c.Steady() - begin < limit) {
      if (ReadBootNote(dataDir).version == to && service->Running()) {
        up = true;
        break;
      }
      if (c.Sleep(ctx, every) == base::Wake::kStopped) break;
    }
    if (up) {
      healthy = true;
      const base::Instant steadyFrom = c.Steady();
      while (c.Steady() - steadyFrom < steadyFor) {
        if (c.Sleep(ctx, every) == base::Wake::kStopped || !service->Running()) {
          healthy = false;
          break;
        }
      }
    }
  }
  if (healthy) {
    result.ok = true;
    logf(fmt::format("edge software updated from {} to {}", from, to));
    change();
    WriteResult(dataDir, result, c);
    change();
    Remove(dataDir / kPendingFile);
    return result;
  }

  std::string reason = "it did not say it had started within " + base::FormatDuration(limit);
  if (!started) {
    reason = fmt::format("the service did not start with it: {}", started.error());
  } else if (ReadBootNote(dataDir).version == to) {
    reason = "it started and then stopped";
  }
  // Noted before anything is undone: should this process die from here, the next start puts the
  // previous build back even though the new one wrote its boot note.
  pending.failing = reason;
  change();
  (void)WritePending(dataDir, pending);
  change();
  (void)service->Stop();
  (void)waitStopped();
  change();
  if (auto r = Rename(prev, exe); !r) {
    return fail(
        fmt::format("version {} did not start ({}), and the program before could not be "
                    "put back: {}",
                    to, reason, r.error()));
  }
  change();
  if (auto s = service->Start(); !s) {
    return fail(
        fmt::format("version {} did not start ({}); the program before was put back, but "
                    "the service did not start: {}",
                    to, reason, s.error()));
  }
  return fail(fmt::format("version {} did not start ({}); version {} was put back and runs again",
                          to, reason, from));
}

Recovery RecoverUpdate(const fs::path& dataDir, std::string_view start, const base::Clock& clock) {
  Recovery out;
  if (!ReadPending(dataDir)) return out;
  const int lockFd = LockUpdate(dataDir, false);
  if (lockFd < 0) {
    // The applier runs (this may be the new build it started and waits for).
    if (errno == EWOULDBLOCK) out.kind = Recovery::Kind::kInProgress;
    return out;
  }
  const FdCloser unlock(lockFd);
  // The applier may have finished between the first look and the lock.
  const std::optional<Pending> note = ReadPending(dataDir);
  if (!note) return out;
  const fs::path notePath = dataDir / kPendingFile;
  if (note->to.empty() || note->exe.empty()) {
    Remove(notePath);
    return out;
  }

  // The outcome was written: the files are as the applier left them.
  if (auto stored = ReadResult(dataDir); stored && stored->from == note->from &&
                                         stored->to == note->to && stored->at >= note->startedAt) {
    Remove(notePath);
    out.kind = Recovery::Kind::kSettled;
    out.result = *stored;
    return out;
  }

  const fs::path& exe = note->exe;
  const fs::path prev = exe.string() + ".prev";
  const fs::path failed = exe.string() + ".failed";
  std::error_code ec;
  // An older applier renamed the program aside before it put the new one in place, and took the
  // new one out before it put the previous one back: either leaves no program.
  const bool exeMissing = !fs::exists(fs::symlink_status(exe, ec));
  auto got =
      exeMissing
          ? base::Result<std::pair<std::int64_t, std::string>>(base::Fail("the program is missing"))
          : HashFile(exe);
  const bool newInPlace = got && got->second == note->sha256;
  const auto dropDownload = [&] {
    if (!note->newFile.empty()) Remove(note->newFile);
  };

  // The start the trial was granted for: already settled, by the step before it or by itself.
  if (newInPlace && note->failing.empty() && note->trials > 0 && !start.empty() &&
      note->trialStart == start) {
    out.kind = Recovery::Kind::kOnTrial;
    return out;
  }
  // The trial start was stopped by the service manager or an operator before it was settled: the
  // trial passes to this start, which has to come up in its turn (its boot note goes, as at the
  // first grant).
  if (newInPlace && note->failing.empty() && note->trials > 0 && note->trialStopped) {
    Pending trial = *note;
    trial.trials = note->trials + 1;
    trial.trialStart = std::string(start);
    trial.trialStopped = false;
    if (WritePending(dataDir, trial)) {
      Remove(dataDir / kBootNoteFile);
      out.kind = Recovery::Kind::kOnTrial;
      return out;
    }
  }

  // The new build came up while the applier waited: its boot note names the new version and was
  // written after the update began (the applier removed the note before the swap). Unless the
  // applier had already found it failing, it starts once more, and keeps its place when that
  // start runs steadily; a start after that one means it did not. The boot note goes, so that
  // what the trial start writes tells whether it came up again.
  const BootNote boot = ReadBootNote(dataDir);
  const bool cameUp = newInPlace && note->failing.empty() && boot.version == note->to &&
                      boot.startedAt >= note->startedAt;
  if (cameUp && note->trials == 0) {
    dropDownload();
    Pending trial = *note;
    trial.trials = 1;
    trial.trialStart = std::string(start);
    if (WritePending(dataDir, trial)) {
      Remove(dataDir / kBootNoteFile);
      out.kind = Recovery::Kind::kOnTrial;
      return out;
    }
  }
  // The trial start is over: it came up again and stopped, or it ended before it said it had.
  const bool trialOver = newInPlace && note->failing.empty() && note->trials > 0;

  std::string error;
  bool putBack = false;
  if (exeMissing || newInPlace) {
    // One rename: the program's name holds the new build or the previous one, never nothing.
    if (auto r = Rename(prev, exe); !r) {
      error = fmt::format(
          "the update to {} was interrupted before version {} confirmed it had started, and the "
          "program before could not be put back: {}",
          note->to, note->to, r.error());
    } else {
      putBack = true;
      out.programReplaced = newInPlace;
    }
  }
  const bool touched = putBack || (!note->newFile.empty() && !fs::exists(note->newFile, ec));
  if (!error.empty()) {
    // Kept as it is: the message says what stands.
  } else if (!note->failing.empty()) {
    error = fmt::format("version {} did not start ({}); version {} was put back", note->to,
                        note->failing, note->from);
  } else if (cameUp || (trialOver && boot.version == note->to)) {
    error = fmt::format(
        "version {} did not start (it started and then stopped); version {} was put back", note->to,
        note->from);
  } else if (trialOver) {
    error = fmt::format(
        "version {} did not start (it came up, but its next start ended before it said it had "
        "started); version {} was put back",
        note->to, note->from);
  } else if (!touched) {
    error = fmt::format(
        "the update to {} was interrupted before the program was replaced, so nothing was "
        "changed",
        note->to);
  } else {
    error = fmt::format(
        "the update to {} was interrupted before version {} confirmed it had started; version {} "
        "was put back",
        note->to, note->to, note->from);
  }
  // A build taken out by an older applier is kept only while nothing stands under the program's
  // name.
  if (fs::exists(exe, ec)) Remove(failed);
  dropDownload();

  out.kind = Recovery::Kind::kRolledBack;
  out.result = Result{.from = note->from, .to = note->to, .ok = false, .error = error};
  WriteResult(dataDir, out.result, clock);
  Remove(notePath);
  return out;
}

bool BoundTrial(const fs::path& dataDir, std::string_view start, int mainPid, base::Duration limit,
                base::Clock& clock, const base::Context& ctx) {
  const base::Duration bound = limit > base::Duration::zero() ? limit : 3min;
  auto onTrial = [&]() -> std::optional<Pending> {
    std::optional<Pending> note = ReadPending(dataDir);
    if (!note || note->trials == 0 || start.empty() || note->trialStart != start ||
        !note->failing.empty()) {
      return std::nullopt;
    }
    return note;
  };
  std::optional<Pending> note = onTrial();
  if (!note) return false;
  // The trial's grant removed the boot note: one naming the new version is this start's.
  auto cameUp = [&] { return ReadBootNote(dataDir).version == note->to; };
  auto mainEnded = [&] { return mainPid > 1 && ::kill(mainPid, 0) != 0 && errno == ESRCH; };
  const base::Instant begin = clock.Steady();
  for (;;) {
    if (cameUp() || mainEnded()) return false;
    if (clock.Steady() - begin >= bound) break;
    if (clock.Sleep(ctx, std::min<base::Duration>(1s, bound)) == base::Wake::kStopped) {
      return false;
    }
    if (!onTrial()) return false;
  }
  const int lockFd = LockUpdate(dataDir, false);
  if (lockFd < 0) return false;
  const FdCloser unlock(lockFd);
  note = onTrial();
  if (!note || cameUp()) return false;
  note->failing = "it did not say it had started within " + base::FormatDuration(bound);
  if (!WritePending(dataDir, *note)) return false;
  if (mainPid > 1) ::kill(mainPid, SIGKILL);
  return true;
}

bool KeepTrialOpen(const fs::path& dataDir, std::string_view start) {
  auto onTrial = [&]() -> std::optional<Pending> {
    std::optional<Pending> note = ReadPending(dataDir);
    if (!note || note->trials == 0 || start.empty() || note->trialStart != start ||
        !note->failing.empty() || note->trialStopped) {
      return std::nullopt;
    }
    return note;
  };
  if (!onTrial()) return false;
  const int lockFd = LockUpdate(dataDir, false);
  if (lockFd < 0) return false;
  const FdCloser unlock(lockFd);
  std::optional<Pending> note = onTrial();  // a confirmation may have settled it meanwhile
  if (!note) return false;
  note->trialStopped = true;
  return static_cast<bool>(WritePending(dataDir, *note));
}

std::string ThisStart() {
  if (const char* id = std::getenv("INVOCATION_ID"); id != nullptr && *id != '\0') return id;
  return fmt::format("process-{}-{}", ::getpid(),
                     std::chrono::system_clock::now().time_since_epoch().count());
}

std::optional<Result> ConfirmWhenSteady(const base::Context& ctx, const fs::path& dataDir,
                                        std::string_view version, base::Duration steady,
                                        base::Clock& clock) {
  auto named = [&] {
    const std::optional<Pending> note = ReadPending(dataDir);
    return note && note->to == version && note->failing.empty() && !note->exe.empty()
               ? note
               : std::nullopt;
  };
  if (!named()) return std::nullopt;
  if (clock.Sleep(ctx, steady > base::Duration::zero() ? steady : 20s) == base::Wake::kStopped) {
    return std::nullopt;
  }
  // While an applier runs it sees the update through itself; should it end without a word (killed
  // in its last wait), this build, still running, is what it was waiting for.
  int lockFd = -1;
  for (;;) {
    if (!named()) return std::nullopt;
    lockFd = LockUpdate(dataDir, false);
    if (lockFd >= 0 || errno != EWOULDBLOCK) break;
    if (clock.Sleep(ctx, 1s) == base::Wake::kStopped) return std::nullopt;
  }
  if (lockFd < 0) return std::nullopt;
  const FdCloser unlock(lockFd);
  const std::optional<Pending> note = named();
  if (!note) return std::nullopt;
  auto got = HashFile(note->exe);
  if (!got || got->second != note->sha256) return std::nullopt;
  if (!note->newFile.empty()) Remove(note->newFile);
  Result result{.from = note->from, .to = note->to, .ok = true};
  WriteResult(dataDir, result, clock);
  Remove(dataDir / kPendingFile);
  return result;
}

}  // namespace tarveloquin::selfupdate
