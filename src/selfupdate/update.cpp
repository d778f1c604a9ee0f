#include "selfupdate/update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/url.hpp"
#include "selfupdate/boot_note.hpp"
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
// The transient unit the applier runs in where systemd manages the service.
constexpr const char* kApplierUnit = "tarveloquin-gateway-update";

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

base::Status CopyProgram(const fs::path& from, const fs::path& to) {
  auto bytes = base::ReadFile(from);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  Remove(to);
  const int fd =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kApplierMode);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + to.string(), errno));
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + to.string(), err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, kApplierMode);
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + to.string(), errno));
  return {};
}

// The pending-update note: what the next start needs to settle an update whose applier died.
struct Pending {
  std::string from;
  std::string to;
  fs::path exe;
  fs::path newFile;
  std::string sha256;     // of the new build, lower case
  std::string startedAt;  // a result at or after this is this update's outcome
};

base::Status WritePending(const fs::path& dataDir, const Pending& p) {
  base::Json doc = base::Json::object();
  doc["from"] = p.from;
  doc["to"] = p.to;
  doc["exe"] = p.exe.string();
  doc["new"] = p.newFile.string();
  doc["sha256"] = p.sha256;
  doc["startedAt"] = p.startedAt;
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

base::Status Launch(const fs::path& exeGiven, const fs::path& newGiven, const fs::path& dataGiven,
                    std::string_view from, const bundle::UpdateFile& offer) {
  // The applier does not start in this process's folder (a transient unit starts in "/"), so it
  // is handed whole paths.
  auto whole = [](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
  };
  const fs::path exe = whole(exeGiven);
  const fs::path newFile = whole(newGiven);
  const fs::path dataDir = whole(dataGiven);
  const fs::path applier = dataDir / kApplierFile;
  if (auto c = CopyProgram(exe, applier); !c) {
    return base::Failf("the updater could not be prepared: {}", c.error());
  }
  const bundle::Update& u = offer.update;
  std::vector<std::string> argv = {
      applier.string(), "selfupdate-apply", "--exe",      exe.string(),
      "--new",          newFile.string(),   "--data-dir", dataDir.string(),
      "--from",         std::string(from),  "--to",       u.version,
      "--sha256",       u.sha256,           "--size",     std::to_string(u.size),
      "--signature",    offer.signature};
  if (auto s = platform::StartDetached(argv, {.unit = kApplierUnit}); !s) {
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
  const fs::path failed = exe.string() + ".failed";
  auto logf = [&](const std::string& line) {
    if (log) log(line);
  };
  auto fail = [&](std::string sentence) {
    result.error = std::move(sentence);
    logf(fmt::format("edge software update to {} failed: {}", to, result.error));
    WriteResult(dataDir, result, c);
    // The outcome is written first: a kill between the two leaves a note the next start only
    // clears.
    Remove(dataDir / kPendingFile);
    return result;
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
    Remove(newFile);
    return fail("the fetched build is not the signed one, so nothing was changed");
  }

  // From the stop on, a kill of this process leaves the note for the next start to settle; the
  // lock, held until this process ends, tells that start whether the update still runs.
  const int lockFd = LockUpdate(dataDir, true);
  if (lockFd < 0) {
    const base::Error e = base::ErrnoError("lock " + (dataDir / kUpdateLockFile).string(), errno);
    Remove(newFile);
    return fail(fmt::format("the update could not be recorded, so nothing was changed: {}", e));
  }
  const FdCloser unlock(lockFd);
  const Pending pending{.from = from,
                        .to = to,
                        .exe = exe,
                        .newFile = newFile,
                        .sha256 = base::AsciiLower(sha256),
                        .startedAt = base::FormatRfc3339(c.Now().Utc())};
  if (auto w = WritePending(dataDir, pending); !w) {
    Remove(newFile);
    return fail(
        fmt::format("the update could not be recorded, so nothing was changed: {}", w.error()));
  }

  if (auto s = service->Stop(); !s) {
    Remove(newFile);
    return fail(
        fmt::format("the service could not be stopped, so nothing was changed: {}", s.error()));
  }
  if (!waitStopped()) {
    // It may still get there: asked to start again, it runs on whatever happens.
    (void)service->Start();
    Remove(newFile);
    return fail(fmt::format(
        "the service could not be stopped, so nothing was changed: it still runs after {}",
        base::FormatDuration(stopFor)));
  }
  Remove(prev);
  if (auto r = Rename(exe, prev); !r) {
    (void)service->Start();
    Remove(newFile);
    return fail(
        fmt::format("the program could not be set aside, so nothing was changed: {}", r.error()));
  }
  if (auto r = Rename(newFile, exe); !r) {
    (void)Rename(prev, exe);
    (void)service->Start();
    return fail(
        fmt::format("the new program could not be put in place; the one before runs "
                    "again: {}",
                    r.error()));
  }
  Remove(dataDir / kBootNoteFile);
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
    WriteResult(dataDir, result, c);
    Remove(dataDir / kPendingFile);
    return result;
  }

  std::string reason = "it did not say it had started within " + base::FormatDuration(limit);
  if (!started) {
    reason = fmt::format("the service did not start with it: {}", started.error());
  } else if (ReadBootNote(dataDir).version == to) {
    reason = "it started and then stopped";
  }
  (void)service->Stop();
  (void)waitStopped();
  Remove(failed);
  (void)Rename(exe, failed);
  if (auto r = Rename(prev, exe); !r) {
    return fail(
        fmt::format("version {} did not start ({}), and the program before could not be "
                    "put back: {}",
                    to, reason, r.error()));
  }
  Remove(failed);
  if (auto s = service->Start(); !s) {
    return fail(
        fmt::format("version {} did not start ({}); the program before was put back, but "
                    "the service did not start: {}",
                    to, reason, s.error()));
  }
  return fail(fmt::format("version {} did not start ({}); version {} was put back and runs again",
                          to, reason, from));
}

Recovery RecoverUpdate(const fs::path& dataDir, const base::Clock& clock) {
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
  // Stopped between setting the program before aside and putting the new one in place, or
  // between taking the new one out and putting the one before back.
  const bool exeMissing = !fs::exists(fs::symlink_status(exe, ec));
  // The fetched build still waits beside the program: nothing was put in place yet.
  const bool notSwapped = !note->newFile.empty() && fs::exists(note->newFile, ec);
  std::string error;
  bool putBack = false;
  if (exeMissing) {
    if (auto r = Rename(prev, exe); !r) {
      error = fmt::format(
          "the update to {} was interrupted, and the program before could not be put back: {}",
          note->to, r.error());
    } else {
      putBack = true;
    }
  } else if (auto got = HashFile(exe); got && got->second == note->sha256) {
    Remove(failed);
    (void)Rename(exe, failed);
    if (auto r = Rename(prev, exe); !r) {
      (void)Rename(failed, exe);
      error = fmt::format(
          "the update to {} was interrupted before version {} confirmed it had started, and the "
          "program before could not be put back: {}",
          note->to, note->to, r.error());
    } else {
      putBack = true;
      out.programReplaced = true;
    }
  }
  if (error.empty()) {
    error = notSwapped && !putBack
                ? fmt::format(
                      "the update to {} was interrupted before the program was replaced, so "
                      "nothing was changed",
                      note->to)
                : fmt::format(
                      "the update to {} was interrupted before version {} confirmed it had "
                      "started; version {} was put back",
                      note->to, note->to, note->from);
  }
  // A build taken out is kept only while nothing stands under the program's name.
  if (fs::exists(exe, ec)) Remove(failed);
  if (!note->newFile.empty()) Remove(note->newFile);

  out.kind = Recovery::Kind::kRolledBack;
  out.result = Result{.from = note->from, .to = note->to, .ok = false, .error = error};
  WriteResult(dataDir, out.result, clock);
  Remove(notePath);
  return out;
}

}  // namespace tarveloquin::selfupdate
