#include "cmd/gateway/service_cmd.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/flags.hpp"
#include "cmd/gateway/common.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

constexpr std::string_view kUsage =
    "usage: tarveloquin-gateway service install|uninstall|start|stop|status|register-helper "
    "[--config FILE] [--listen ADDR] [--lan | --remote --tls-cert FILE --tls-key FILE]";

// The absolute form of a path, cleaned of "." and ".." and of a trailing slash.
base::Result<std::string> Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::ErrnoError(fmt::format("absolute path of {}", path), ec.value()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

service::ServiceManager& SystemService() {
  static const std::unique_ptr<service::ServiceManager> kManager = service::NewSystemd();
  return *kManager;
}

int ServiceCommand(const std::vector<std::string>& args, service::ServiceManager& manager) {
  if (args.empty()) return Failure(kUsage);
  const std::string& action = args.front();
  base::FlagSet fs("service");
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  std::string* config = fs.String("config", "", "install: run this project file headless");
  bool* activation = fs.Bool(
      "activation", false,
      "install: run the design installed through the UI from a design bundle; until a bundle "
      "is uploaded, the UI shows the upload page");
  std::string* listen = fs.String(
      "listen", "", "install: serve the management API at this address (loopback unless --remote)");
  bool* remote = fs.Bool(
      "remote", false,
      "install: allow management from other hosts over TLS (needs --tls-cert, --tls-key and a "
      "user)");
  std::string* tlsCert = fs.String("tls-cert", "", "install: TLS certificate file for --remote");
  std::string* tlsKey = fs.String("tls-key", "", "install: TLS private key file for --remote");
  bool* lan = fs.Bool(
      "lan", false,
      "install: serve the web view at a network --listen address over plain http; without sign-in "
      "callers can only view");
  if (auto rest = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !rest) {
    return rest.error();
  }

  // The paths are made absolute for every action, so a wrong one fails before anything is done.
  if (!config->empty()) {
    auto abs = Absolute(*config);
    if (!abs) return Failure(abs.error().Message());
    *config = *abs;
  }
  if (*remote && (tlsCert->empty() || tlsKey->empty())) {
    return Failure(
        "--remote requires --tls-cert and --tls-key: remote management is only offered over "
        "HTTPS");
  }
  for (std::string* file : {tlsCert, tlsKey}) {
    if (file->empty()) continue;
    auto abs = Absolute(*file);
    if (!abs) return Failure(abs.error().Message());
    *file = *abs;
  }

  if (action == "register-helper") {
    service::EnsureHelper();
    Print("ok\n");
    return kExitOk;
  }
  if (action == "status") {
    service::State s = manager.Query();
    Print(fmt::format("manager: {}\ninstalled: {}\nrunning: {}\n{}\n", s.manager, s.installed,
                      s.running, s.detail));
    return kExitOk;
  }
  service::Settings settings{.dataDir = *dataDir,
                             .config = *config,
                             .listen = *listen,
                             .remote = *remote,
                             .tlsCert = *tlsCert,
                             .tlsKey = *tlsKey,
                             .lan = *lan,
                             .activation = *activation};
  if (auto st = manager.Control(action, settings); !st) return Failure(st.error().Message());
  Print("ok\n");
  return kExitOk;
}

bool OsService::Running() { return manager_.Query().running; }

base::Status OsService::Start() { return manager_.Control("start", {}); }

base::Status OsService::Stop() { return manager_.Control("stop", {}); }

}  // namespace tarveloquin::cmd::gateway
