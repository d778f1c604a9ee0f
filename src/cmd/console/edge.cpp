#include "cmd/console/edge.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "cmd/console/status.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kListeningWait = std::chrono::milliseconds(1500);

}  // namespace

std::string EndedText(std::string_view program, int status, int signal) {
  return signal > 0 ? fmt::format("{} ended by signal {}", program, signal)
                    : fmt::format("{} ended with exit status {}", program, status);
}

EdgeResult Edge(const std::string& runtime, const std::string& dataDir,
                std::vector<std::string> args, std::optional<std::string> input) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 3);
  argv.push_back(runtime);
  for (auto& a : args) argv.push_back(std::move(a));
  argv.emplace_back("--data-dir");
  argv.push_back(dataDir);
  platform::ProgramOptions options;
  options.timeout = std::chrono::minutes(5);
  options.input = std::move(input);
  auto ran = platform::RunProgram(argv, options);
  EdgeResult r;
  if (!ran) {
    r.error = ran.error().Message();
    return r;
  }
  r.text = std::string(base::TrimSpace(ran->output));
  if (ran->status != 0) {
    r.error = !r.text.empty() ? r.text : EndedText(runtime, ran->status, ran->signal);
  }
  return r;
}

bool ServiceRunning(const EdgeResult& status) {
  return !status.error && TextHas(status.text, "running: true");
}

base::Status ReplaceExecutable(const std::string& path, std::string_view bytes) {
  const std::string fresh = path + ".new";
  const std::string old = path + ".old";
  if (auto st = base::WriteFileAtomic(fresh, bytes, kModeProgram, ".tmp"); !st) return st;
  std::error_code ec;
  fs::remove(old, ec);
  if (::rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    auto err = base::ErrnoError(fmt::format("rename {}", path), errno);
    fs::remove(fresh, ec);
    return base::Fail(err);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    auto err = base::ErrnoError(fmt::format("rename {}", fresh), errno);
    fs::remove(fresh, ec);
    return base::Fail(err);
  }
  return {};
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool WaitStatus(const std::string& runtime, const std::string& dataDir, std::string_view marker,
                bool present, base::Duration limit, base::Clock& clock) {
  const base::Instant start = clock.Steady();
  for (;;) {
    EdgeResult status = Edge(runtime, dataDir, {"service", "status"});
    if (present) {
      if (!status.error && TextHas(status.text, marker)) return true;
    } else if (status.error || !TextHas(status.text, marker)) {
      // A runtime that cannot answer cannot tell of a service either.
      return true;
    }
    if (clock.Steady() - start >= limit) return false;
    clock.Sleep(base::Context::Background(), std::chrono::seconds(1));
    if (clock.Steady() - start >= limit) return false;
  }
}

Came WaitServing(const std::string& runtime, const std::string& dataDir,
                 const std::function<Client()>& client,
                 const std::function<bool(const Client&)>& answers, base::Duration limit,
                 base::Clock& clock) {
  const base::Instant start = clock.Steady();
  bool ran = false;
  for (;;) {
    EdgeResult status = Edge(runtime, dataDir, {"service", "status"});
    if (ServiceRunning(status)) {
      ran = true;
      // The service's runtime: one run by hand in this data directory is not what was started.
      const Client c = client();
      if (c.serving && c.serving->service && GatewayRuns(c, true, answers)) return Came::kServing;
    } else if (ran) {
      return Came::kStopped;
    }
    if (clock.Steady() - start >= limit) break;
    clock.Sleep(base::Context::Background(), std::chrono::seconds(1));
    if (clock.Steady() - start >= limit) break;
  }
  return ran ? Came::kNotAnswering : Came::kNotRunning;
}

bool Listening(std::string_view listen) {
  auto parts = platform::SplitHostPort(ReachableAddress(listen));
  if (!parts) return false;
  auto port = platform::ParsePort(parts->second);
  if (!port || *port == 0) return false;
  auto conn =
      platform::TcpConn::Dial(base::Context::Background(), parts->first, *port, kListeningWait);
  return conn.has_value();
}

}  // namespace tarveloquin::cmd::console
