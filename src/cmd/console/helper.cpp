#include "cmd/console/helper.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cmd/console/app_window.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/window.hpp"
#include "platform/process.hpp"

namespace tarveloquin::cmd::console {

namespace {

constexpr auto kHelperWatchdog = std::chrono::seconds(90);

// "http://127.0.0.1:" and a port, then "/" or the end: a user part ("http://127.0.0.1:@host/")
// would name another host.
bool PointsAtThisMachine(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return false;
  address.remove_prefix(kPrefix.size());
  const std::size_t digits = address.find_first_not_of("0123456789");
  const std::size_t n = digits == std::string_view::npos ? address.size() : digits;
  return n >= 1 && n <= 5 && (n == address.size() || address[n] == '/');
}

std::string NotGivenText(std::string_view why) {
  return fmt::format(
      "Installing the gateway as a service needs administrator rights, and they were not given "
      "({}). Choose Install again and authenticate at the system's prompt.",
      why);
}

}  // namespace

base::Status RunElevated(const std::vector<std::string>& args, std::function<void(int)> ended) {
  if (platform::FindOnPath("pkexec").empty()) {
    return base::Fail("pkexec is not installed, so administrator rights cannot be asked for");
  }
  // The path is this program's own file: pkexec would read /proc/self/exe as itself.
  auto self = OwnProgramPath();
  if (!self) return base::Fail(self.error());
  std::vector<std::string> argv = {"pkexec", *self};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::StartProcess(argv);
  if (!child) return base::Fail(child.error());
  ReapInBackground(std::make_shared<platform::Process>(std::move(*child)), std::move(ended));
  return {};
}

void StartHelper(WindowServer& server, const std::string& path) {
  const Options& o = server.Opts();
  // pkexec starts the helper in root's home folder: relative paths are made whole here, so they
  // name what they name in this process.
  auto whole = [](const std::string& p) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return ec || p.empty() ? p : abs.string();
  };
  const std::vector<std::string> args = {
      "--ui-helper",    server.HelperUrl(), "--bundle",          whole(path), "--data-dir",
      whole(o.dataDir), "--install-dir",    whole(o.installDir), "--listen",  o.listen};
  InstallJob& job = server.Job();
  // Only this install is failed by what follows: a later one has its own.
  const std::uint64_t generation = job.Generation();
  // pkexec ends with 126 or 127 when the rights were not given; the helper never ran then.
  auto ended = [weak = server.WeakJob(), generation](int status) {
    if (status != 126 && status != 127) return;
    if (auto alive = weak.lock()) {
      (void)alive->FailUnlessHeard(generation, NotGivenText(EndedText("pkexec", status)));
    }
  };
  if (auto started = server.Env().runElevated(args, ended); !started) {
    job.Add("fail", NotGivenText(started.error().Message()));
    return;
  }
  base::Clock& clock = *server.Env().clock;
  server.Spawn([&clock, &job, generation](const base::Context& ctx) {
    if (clock.Sleep(ctx, kHelperWatchdog) != base::Wake::kElapsed) return;
    (void)job.FailUnlessHeard(generation, kHelperSilent);
  });
}

int RunHelper(const Options& o) {
  if (!PointsAtThisMachine(o.uiHelper)) {
    std::fputs("--ui-helper must point at the window on this machine\n", stderr);
    return kExitUsage;
  }
  SetUi(std::make_unique<HelperUi>(o.uiHelper));
  Options run;
  run.bundle = o.bundle;
  run.dataDir = o.dataDir;
  run.installDir = o.installDir;
  run.listen = o.listen;
  run.listenSet = o.listenSet;
  return RunCommand([&] { return Install(run, DefaultInstallEnv()); });
}

}  // namespace tarveloquin::cmd::console
