#include "cmd/console/existing.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/terminal.hpp"
#include "platform/process.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kHealthWait = std::chrono::milliseconds(1500);
constexpr auto kVersionWait = std::chrono::seconds(10);
constexpr std::string_view kRecordFile = "current-design.json";

bool FileThere(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The word after the one-word title of the runtime's `version` line; empty when it fails.
std::string RuntimeVersion(const std::string& runtime) {
  auto out = platform::RunProgram({runtime, "version"}, {.timeout = kVersionWait});
  if (!out || out->status != 0) return {};
  std::istringstream words(out->output);
  std::string title;
  std::string version;
  words >> title >> version;
  return version;
}

}  // namespace

base::Json ToJson(const Existing& e) {
  base::Json j = base::Json::object();
  if (!e.design.empty()) j["design"] = e.design;
  if (!e.version.empty()) j["version"] = e.version;
  j["runtime"] = e.runtime;
  j["dataDir"] = e.dataDir;
  j["service"] = e.service;
  j["running"] = e.running;
  return j;
}

ExistingEnv DefaultExistingEnv() {
  return {.manager = service::NewSystemd(), .refuseInstall = [](const Options& o) {
            return RefusedBeforeInstall(o, DefaultInstallEnv());
          }};
}

std::optional<Existing> FindExisting(const Options& o, const ExistingEnv& env) {
  Existing e;
  e.runtime = RuntimeProgram(o);
  e.dataDir = o.dataDir;
  std::string projectFile;
  bool serviceRuns = false;
  if (service::Installation inst = env.manager->Installed(); inst.exists) {
    e.service = true;
    if (!inst.program.empty()) e.runtime = inst.program;
    for (std::size_t i = 0; i + 1 < inst.args.size(); i++) {
      if (inst.args[i] == "--config") projectFile = inst.args[i + 1];
      if (inst.args[i] == "--data-dir") e.dataDir = inst.args[i + 1];
    }
    serviceRuns = env.manager->Query().running;
  }
  e.runtimeFound = FileThere(e.runtime);
  Options here = o;
  here.dataDir = e.dataDir;
  // The runtime the service runs is the one whose serving file counts.
  if (fs::path(e.runtime).filename() == kRuntimeFileName) {
    here.installDir = fs::path(e.runtime).parent_path().string();
  }
  const ConsoleState st = LoadState(here);
  if (!e.service && !e.runtimeFound && !FileThere(fs::path(e.dataDir) / kStateFileName)) {
    return std::nullopt;
  }
  if (projectFile.empty()) projectFile = st.config;
  if (projectFile.empty()) projectFile = InstalledDesignNote(e.dataDir);
  e.running = GatewayRuns(ApiClient(here, st), serviceRuns);
  if (!projectFile.empty()) {
    ConsoleState named = st;
    named.config = projectFile;
    if (named.designDir.empty() || projectFile != st.config) {
      named.designDir = fs::path(projectFile).parent_path().string();
    }
    e.design = InstalledDesign(named).name;
  }
  if (e.runtimeFound) e.version = RuntimeVersion(e.runtime);
  return e;
}

void Describe(const Existing& e) {
  if (!e.design.empty()) Note("Design:        {}", e.design);
  if (!e.service) {
    Note("Service:       not installed");
  } else {
    Note("Service:       {}, {}", service::kServiceName, e.running ? "running" : "stopped");
  }
  if (e.runtimeFound) {
    Note("Runtime:       {} ({})", e.runtime, e.version.empty() ? "version unknown" : e.version);
  }
  Note("Data:          {}", e.dataDir);
}

std::optional<int> ConfirmExisting(const std::string& command, const Options& o,
                                   const ExistingEnv& env) {
  if (o.yes) return std::nullopt;
  std::optional<Existing> e = FindExisting(o, env);
  if (!e) return std::nullopt;
  CurrentUi().Banner(fmt::format("{} {}", kTitle, base::kReleaseVersion));
  Step("Veltrane is already installed on this machine");
  Describe(*e);
  if (command == "install") {
    if (env.refuseInstall) {
      if (auto st = env.refuseInstall(o); !st) Fail("{}", st.error().Message());
    }
    const std::string bundle = o.bundle.empty()
                                   ? std::string("the activation bundle")
                                   : fs::path(TrimQuotes(o.bundle)).filename().string();
    if (!IsTerminal(stdin)) {
      Fail("installing {} would replace it. Run again with --yes to go ahead.", bundle);
    }
    Note("Going on installs {}: the design is replaced and the service restarted.", bundle);
    if (Confirm("  Proceed? [y/N] ", false)) return std::nullopt;
    Note("Nothing was changed.");
    return kExitOk;
  }
  if (!IsTerminal(stdin)) return std::nullopt;
  Note("Going on opens its console: status, what to check, the web view and the live log.");
  Note(
      "To install a new or updated design, run this program with the bundle; to remove it, run "
      "the uninstaller.");
  if (Confirm("  Proceed? [Y/n] ", true)) return std::nullopt;
  return kExitOk;
}

bool Answers(const Client& client) {
  const base::Context ctx = base::Context::Background().WithTimeout(kHealthWait);
  platform::HttpRequest request{.method = "GET", .url = "/healthz"};
  auto answer = client.Do(ctx, std::move(request));
  return answer && answer->status == 200;
}

bool GatewayRuns(const Client& client, bool serviceRuns,
                 const std::function<bool(const Client&)>& answers) {
  if (!client.serving || !service::StillRuns(*client.serving)) return false;
  if (client.serving->service && !serviceRuns) return false;
  return answers(client);
}

bool GatewayRunsNow(const Client& client) {
  const std::string runtime = RuntimeProgram(client.o);
  bool serviceRuns = false;
  if (FileThere(runtime)) {
    serviceRuns = ServiceRunning(Edge(runtime, client.o.dataDir, {"service", "status"}));
  }
  return GatewayRuns(client, serviceRuns);
}

std::string InstalledDesignNote(const std::string& dataDir) {
  auto text = base::ReadFile(fs::path(dataDir) / kRecordFile);
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("config");
  if (it == j->end() || !it->is_string()) return {};
  std::string config = it->get<std::string>();
  return !config.empty() && FileThere(config) ? config : std::string();
}

InstalledDesignInfo InstalledDesign(const ConsoleState& st) {
  InstalledDesignInfo out;
  out.name = fs::path(st.designDir).filename().string();
  if (st.config.empty()) return out;
  auto text = base::ReadFile(st.config);
  if (!text) return out;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return out;
  if (auto devices = j->find("devices"); devices != j->end() && devices->is_array()) {
    for (const auto& d : *devices) {
      if (!d.is_object()) continue;
      auto id = d.find("id");
      auto name = d.find("name");
      if (id != d.end() && id->is_string() && name != d.end() && name->is_string()) {
        out.devices[id->get<std::string>()] = name->get<std::string>();
      }
    }
  }
  if (auto name = j->find("name");
      name != j->end() && name->is_string() && !name->get<std::string>().empty()) {
    out.name = name->get<std::string>();
  }
  return out;
}

}  // namespace tarveloquin::cmd::console
