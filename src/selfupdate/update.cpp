#include "selfupdate/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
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

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool LoopbackHost(std::string_view host) {
  const std::string h = LowerAscii(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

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
  return std::pair{total, LowerHex(hasher.Finish())};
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
      !(parts->scheme == "https" || (parts->scheme == "http" && LoopbackHost(parts->host)))) {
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
  if (got->sha256 != LowerAscii(u.sha256)) {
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
    signedBuild = got && got->first == size && got->second == LowerAscii(sha256);
  }
  if (!signedBuild) {
    Remove(newFile);
    return fail("the fetched build is not the signed one, so nothing was changed");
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

}  // namespace tarveloquin::selfupdate
