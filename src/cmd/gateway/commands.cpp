#include "cmd/gateway/commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/flags.hpp"
#include "cmd/gateway/admin.hpp"
#include "cmd/gateway/build_info.hpp"
#include "cmd/gateway/common.hpp"
#include "cmd/gateway/screen_helper_cmd.hpp"
#include "cmd/gateway/selfupdate_cmd.hpp"
#include "cmd/gateway/serve.hpp"
#include "cmd/gateway/service_cmd.hpp"
#include "cmd/gateway/usage.hpp"
#include "cmd/gateway/validate_cmd.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

using Command = std::function<int(const std::vector<std::string>&)>;

struct CommandWord {
  std::string_view word;
  Command run;
};

int VersionCommand(const std::vector<std::string>&) {
  std::string line = VersionLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

const CommandWord kCommands[] = {
    {"run", RunCommand},
    {"validate", ValidateCommand},
    {"script-test", ScriptTestCommand},
    {"service", [](const auto& args) { return ServiceCommand(args, SystemService()); }},
    {"secrets", SecretsCommand},
    {"user", UserCommand},
    {"template", TemplateCommand},
    {"screen-helper", ScreenHelperCommand},
    // Hidden: the script engine process the gateway starts for its own script runs.
    {protocols::sequence::kScriptEngineCommand,
     [](const auto&) { return protocols::sequence::ScriptEngineMain(); }},
    {selfupdate::kApplyCommand,
     [](const auto& args) {
       OsService service(SystemService());
       return SelfUpdateApplyCommand(args, service, base::SystemClock());
     }},
    {selfupdate::kRecoverCommand, SelfUpdateRecoverCommand},
    {selfupdate::kTrialCommand, SelfUpdateTrialCommand},
    {service::kUpdateStoppedCommand, SelfUpdateStoppedCommand},
    {"version", VersionCommand},
    {"--version", VersionCommand},
    {"-v", VersionCommand},
};

}  // namespace

std::string RuntimeVersion() { return base::BuildToolchain(); }

std::string VersionLine() {
  return fmt::format("Veltrane {} ({}/{}, {})\n", kProgramVersion, kOsWord, kArchWord,
                     RuntimeVersion());
}

int RunCommand(const std::vector<std::string>& args) {
  base::FlagSet fs("run");
  ServeOptions options;
  std::string* dataDir = fs.String("data-dir", DefaultDataDir(), "data directory");
  std::string* listen = fs.String("listen", "", "management address (default 127.0.0.1:8787)");
  std::string* config = fs.String("config", "", "headless: project file to run");
  bool* noUi = fs.Bool("no-ui", false, "do not serve the configuration UI");
  bool* open = fs.Bool("open", false, "open the UI in the browser");
  bool* remote =
      fs.Bool("remote", false, "allow remote management (requires TLS and a user account)");
  bool* lan = fs.Bool("lan", false,
                      "serve the web view at a network --listen address over plain http; without "
                      "sign-in callers can only view");
  std::string* tlsCert = fs.String("tls-cert", "", "TLS certificate (PEM)");
  std::string* tlsKey = fs.String("tls-key", "", "TLS private key (PEM)");
  std::string* devOrigin =
      fs.String("dev-origin", "", "extra allowed browser origin (development)");
  bool* service = fs.Bool("service", false, "started by the OS service manager");
  bool* activation = fs.Bool("activation", false,
                             "run the design installed from a design bundle uploaded to the UI; "
                             "until one arrives, serve the upload page");
  if (auto rest = fs.Parse(args); !rest) return rest.error();
  options.dataDir = *dataDir;
  options.listen = *listen;
  options.config = *config;
  options.noUi = *noUi;
  options.open = *open;
  options.remote = *remote;
  options.lan = *lan;
  options.tlsCert = *tlsCert;
  options.tlsKey = *tlsKey;
  options.devOrigin = *devOrigin;
  options.activation = *activation;
  options.interactive = !*service;
  return Run(options, *service);
}

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    for (const auto& command : kCommands) {
      if (args[0] != command.word) continue;
      return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  WriteStderr(UsageText());
  return kExitUsage;
}

}  // namespace tarveloquin::cmd::gateway
