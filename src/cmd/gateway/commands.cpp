#include "cmd/gateway/commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "cmd/gateway/build_info.hpp"
#include "cmd/gateway/common.hpp"
#include "cmd/gateway/flags.hpp"
#include "cmd/gateway/usage.hpp"

namespace tarveloquin::cmd::gateway {

namespace {

void writeStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void notInThisBuild(std::string_view command) {
  fail("the {} command is not available in this build yet", command);
}

using Command = std::function<void(const std::vector<std::string>&)>;

struct CommandWord {
  std::string_view word;
  Command run;
};

void versionCmd(const std::vector<std::string>&) {
  std::string line = VersionLine();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

const CommandWord kCommands[] = {
    {"run", runCmd},
    {"validate", [](const auto&) { notInThisBuild("validate"); }},
    {"script-test", [](const auto&) { notInThisBuild("script-test"); }},
    {"service", [](const auto&) { notInThisBuild("service"); }},
    {"secrets", [](const auto&) { notInThisBuild("secrets"); }},
    {"user", [](const auto&) { notInThisBuild("user"); }},
    {"template", [](const auto&) { notInThisBuild("template"); }},
    {"screen-helper", [](const auto&) { notInThisBuild("screen-helper"); }},
    {"selfupdate-apply", [](const auto&) { notInThisBuild("selfupdate-apply"); }},
    {"version", versionCmd},
    {"--version", versionCmd},
    {"-v", versionCmd},
};

}  // namespace

std::string RuntimeVersion() { return base::BuildToolchain(); }

std::string VersionLine() {
  return fmt::format("Veltrane {} ({}/{}, {})\n", kProgramVersion, kOsWord, kArchWord,
                     RuntimeVersion());
}

void runCmd(const std::vector<std::string>& args) {
  FlagSet fs("run");
  fs.String("data-dir", defaultDataDir(), "data directory");
  fs.String("listen", "", "management address (default 127.0.0.1:8787)");
  fs.String("config", "", "headless: project file to run");
  fs.Bool("no-ui", false, "do not serve the configuration UI");
  fs.Bool("open", false, "open the UI in the browser");
  fs.Bool("remote", false, "allow remote management (requires TLS and a user account)");
  fs.Bool("lan", false,
          "serve the web view at a network --listen address over plain http, with no login: "
          "anyone who reaches it has full control");
  fs.String("tls-cert", "", "TLS certificate (PEM)");
  fs.String("tls-key", "", "TLS private key (PEM)");
  fs.String("dev-origin", "", "extra allowed browser origin (development)");
  fs.Bool("service", false, "started by the OS service manager");
  fs.Bool("activation", false,
          "run the design installed from a design bundle uploaded to the UI; until one arrives, "
          "serve the upload page");
  fs.Parse(args);
  notInThisBuild("run");
}

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    for (const auto& command : kCommands) {
      if (args[0] != command.word) continue;
      command.run(std::vector<std::string>(args.begin() + 1, args.end()));
      return 0;
    }
  }
  writeStderr(UsageText());
  return 2;
}

}  // namespace tarveloquin::cmd::gateway
