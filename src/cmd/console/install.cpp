#include "cmd/console/install.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "bundle/bundle.hpp"
#include "bundle/secrets.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/guards.hpp"
#include "cmd/console/listen_check.hpp"
#include "cmd/console/staged_design.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/uninstall.hpp"
#include "cmd/console/watch.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"
#include "project/normalize.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kServiceWait = std::chrono::seconds(30);
constexpr auto kQuickExit = std::chrono::milliseconds(1500);
constexpr auto kForegroundStop = std::chrono::seconds(5);
constexpr auto kServedPoll = std::chrono::milliseconds(100);

// The text with each line break followed by two blanks, for a failure's indented detail.
std::string IndentLines(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// The host of "host:port" or "[host]:port" where the port may be empty, as a user may type it.
std::optional<std::string> ListenHost(std::string_view listen) {
  if (auto parts = platform::SplitHostPort(listen)) return parts->first;
  if (!listen.ends_with(':')) return std::nullopt;
  auto parts = platform::SplitHostPort(std::string(listen) + "0");
  return parts ? std::optional<std::string>(parts->first) : std::nullopt;
}

}  // namespace

base::Status CheckListen(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  if (!parts) {
    return base::Failf(
        "the --listen address {} is not a host and a port; give one such as 127.0.0.1:8787",
        base::Quote(listen));
  }
  if (auto port = platform::ParsePort(parts->second); !port || *port == 0) {
    return base::Failf(
        "the --listen address {} has the port {}, which is not a number from 1 to 65535",
        base::Quote(listen), base::Quote(parts->second));
  }
  return {};
}

std::vector<project::SignIn> CredentialsWanted(std::string_view projectJson) {
  auto p = project::ParseFile("project.json", projectJson);
  if (!p) return {};
  return project::SignIns(*p);
}

std::string BundleShown(const std::string& path) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return path;
  const fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path rel = full.lexically_relative(fs::weakly_canonical(temp, ec));
  if (!rel.empty() && *rel.begin() != ".." && rel != ".") return full.filename().string();
  return path;
}

std::vector<std::string> ServiceListenArgs(std::string_view listen) {
  std::string host = "127.0.0.1";
  std::string port(kDefaultPort);
  if (auto parts = platform::SplitHostPort(listen); parts && !parts->second.empty()) {
    host = parts->first;
    port = parts->second;
  }
  std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  if (platform::IsLoopbackHost(host)) return {"--listen", address};
  return {"--listen", address, "--lan"};
}

std::vector<std::string> InstallListenArgs(const Options& o) {
  if (o.listenSet) {
    auto host = ListenHost(o.listen);
    if (host && platform::IsLoopbackHost(*host)) return {"--listen", o.listen};
  }
  return ServiceListenArgs(o.listenSet ? o.listen : std::string(kDefaultListen));
}

std::string LanWebUrl(const std::vector<std::string>& args) {
  if (args.size() <= 2 || args.back() != "--lan") return {};
  auto parts = platform::SplitHostPort(args[1]);
  std::string port = parts ? parts->second : std::string();
  std::string host = FirstLanAddress();
  if (host.empty()) host = platform::HostName();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port + "/";
}

InstallEnv DefaultInstallEnv() {
  InstallEnv env;
  env.portal = std::string(base::kDesignPortalUrl);
  env.shortcuts = [](const Options& o) { return InstallShortcut(o); };
  env.webView = [](const Client& client) { OpenWebView(false, client.o, client.st); };
  env.liveView = [](const Client& client, const base::Context& until) { Watch(client, until); };
  return env;
}

void StorePasswords(const std::string& runtime, const bundle::Files& files, const Options& o,
                    const InstallEnv& env) {
  auto projectDoc = files.find("project.json");
  std::vector<project::SignIn> wanted =
      CredentialsWanted(projectDoc == files.end() ? std::string_view() : projectDoc->second);
  auto secrets = files.find("secrets.json");
  if (wanted.empty() && secrets == files.end()) return;
  Step("Credentials (from the design; kept in the gateway's encrypted secret store)");

  std::set<std::string> fromDesign;
  if (secrets != files.end()) {
    auto parsed = bundle::ParseSecrets(secrets->second);
    if (!parsed) Fail("{}", parsed.error().Message());
    for (const auto& s : *parsed) {
      if (!s.value.empty()) fromDesign.insert(s.destination + "/" + s.field);
    }
    // Through standard input only: the values never stand on a command line.
    EdgeResult imported = Edge(runtime, o.dataDir, {"secrets", "import"}, secrets->second);
    if (imported.error) Fail("storing the credentials: {}", base::TrimSpace(*imported.error));
  }
  std::set<std::string> held;
  if (EdgeResult list = Edge(runtime, o.dataDir, {"secrets", "list"}); !list.error) {
    for (std::string_view rest = list.text; !rest.empty();) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (auto key = base::TrimSpace(line); !key.empty()) held.emplace(key);
    }
  }
  for (const auto& need : wanted) {
    const std::string key = need.ownerId + "/" + need.field;
    const std::string as = need.user.empty() ? std::string() : " as " + base::Quote(need.user);
    if (fromDesign.contains(key)) {
      Note("{}: {}{}, {} stored", need.name, need.server, as, need.what);
    } else if (held.contains(key)) {
      Note("{}: {}{}, no {} in the design; the one already on this device is kept", need.name,
           need.server, as, need.what);
    } else {
      Note("{}: {}{} has no {}. Enter it in the node on {} and install the new bundle.", need.name,
           need.server, as, need.what, env.portal);
    }
  }
}

void RunForeground(const std::string& runtime, const std::string& projectFile, const Options& o,
                   const InstallEnv& env) {
  Step("Starting the gateway in the foreground (no service)");
  // Taken before the runtime starts, so no thread of this process takes Ctrl-C meanwhile. The
  // runtime has a process group of its own: Ctrl-C reaches it only as this program sends it.
  auto interrupt = UntilInterrupt();
  const std::string listen = o.listen.empty() ? std::string(kDefaultListen) : o.listen;
  // A runtime run by hand moves to a free port when its own is taken, and says where it serves in
  // its serving file: only the file that names this run's process counts, so another gateway on
  // the asked port is never the one watched.
  platform::StartOptions start;
  start.ownGroup = true;
  auto child = platform::StartProcess({runtime, "run", "--config", projectFile, "--data-dir",
                                       o.dataDir, "--listen", listen, "--no-ui"},
                                      start);
  if (!child) Fail("cannot start the runtime: {}", child.error().Message());
  auto reason = [&](int status) {
    return child->TermSignal() > 0 ? fmt::format("ended by signal {}", child->TermSignal())
                                   : fmt::format("exit status {}", status);
  };
  auto stopChild = [&] {
    child->Signal(SIGINT);
    if (!child->Wait(std::chrono::steady_clock::now() + kForegroundStop)) {
      child->Signal(SIGKILL);
      child->Wait();
    }
  };
  std::optional<service::Serving> serving;
  const auto startWait = std::chrono::steady_clock::now();
  for (;;) {
    if (auto ended = child->Wait(std::chrono::steady_clock::now() + kServedPoll)) {
      Fail("the runtime stopped: {}", reason(*ended));
    }
    serving = service::LiveServing(o.dataDir, runtime);
    if (serving && serving->pid == child->Pid()) break;
    if (interrupt->Stopped().Done()) {
      stopChild();
      return;
    }
    if (std::chrono::steady_clock::now() - startWait >= env.servedWait) {
      stopChild();
      Fail("the runtime did not say where it serves within {}s; its log: {}",
           env.servedWait.count(), (fs::path(o.dataDir) / "logs" / "gateway.log").string());
    }
  }
  const std::string served = serving->address;
  // Still up once it serves: an end right after the start is the failure it is.
  if (auto ended = child->Wait(std::chrono::steady_clock::now() + kQuickExit)) {
    Fail("the runtime stopped: {}", reason(*ended));
  }
  // The runtime names the address in the system's words (the wildcard address for an empty
  // host, the number for a name): only another port is a move, and the asked address is dialled
  // otherwise.
  const auto asked = platform::SplitHostPort(listen);
  const auto named = platform::SplitHostPort(served);
  const bool moved = !asked || !named || asked->second != named->second;
  if (moved) Note("{} is taken: the gateway serves on {} instead", listen, served);

  Step("Live view (Ctrl-C stops the gateway)");
  ConsoleState st;
  st.listen = moved ? served : listen;
  // The view ends at the first of Ctrl-C and the runtime's end.
  base::CancelSource viewEnd;
  std::optional<int> ended;  // the runtime's status, when it ended by itself; read after the join
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested() && !interrupt->Stopped().Done()) {
      ended = child->Wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      if (ended) break;
    }
    viewEnd.Cancel();
  });
  if (env.liveView) {
    env.liveView(ApiClient(o, st), viewEnd.Get());
  } else {
    while (!viewEnd.Get().Done()) base::SystemClock().Sleep(viewEnd.Get(), std::chrono::hours(1));
  }
  watcher.request_stop();
  watcher.join();
  // A runtime that ended on its own after it came up is reported, as one that ends at once.
  if (ended) Fail("the runtime stopped: {}", reason(*ended));
  stopChild();
}

base::Status RefusedBeforeInstall(const Options& o, const InstallEnv& env) {
  // A gateway run by hand on this data directory holds it: the service could not start on it, and
  // the console cannot stop that process. A folder that is not the gateway's to take is refused
  // before its mode is set or anything is put in it.
  if (auto st = RefuseHandRun(o.dataDir, "nothing was installed"); !st) return st;
  if (auto st = CheckDataDir(o.dataDir); !st) return st;
  // The runtime refuses an address without a port or with one out of range and stops; nothing
  // is written for one.
  if (o.listenSet) {
    if (auto st = CheckListen(o.listen); !st) return st;
  }
  // A service cannot listen where another program does, nor on an address this machine does not
  // have: it would end at once, and whatever holds the address would answer in its place. Found
  // out here, before anything is stopped, written or registered.
  if (!o.foreground) {
    const std::string listen = o.listen.empty() ? std::string(kDefaultListen) : o.listen;
    const base::Status free =
        env.checkListen ? env.checkListen(o, listen) : CheckListenFree(o, listen);
    if (!free) return free;
  }
  return {};
}

int Install(const Options& o, const InstallEnv& env) {
  CurrentUi().Banner(fmt::format("{} {}", kTitle, base::kReleaseVersion));
  if (auto st = RefusedBeforeInstall(o, env); !st) Fail("{}", st.error().Message());

  Step("This device");
  auto payload = env.loadRuntime();
  if (!payload) Fail("{}", payload.error().Message());
  Note("Runtime:       {} for {}", payload->runtime.version, payload->runtime.target);

  Step("The activation bundle");
  auto found = env.findBundle(o.bundle);
  if (!found) Fail("{}", found.error().Message());
  std::string bundlePath = *found;
  if (bundlePath.empty()) {
    Note(
        "Download the bundle on the website, copy it to this device (a USB stick is fine), then "
        "give its path here.");
    auto asked = env.findBundle(Prompt("  Bundle file: "));
    if (!asked) Fail("{}", asked.error().Message());
    bundlePath = *asked;
    if (bundlePath.empty()) Fail("an activation bundle is needed");
  }
  auto read = ReadBundle(bundlePath);
  if (!read) Fail("{}", read.error().Message());
  const bundle::Bundle& b = *read;
  Note("Bundle:        {}", BundleShown(bundlePath));

  Step("Opening the bundle");
  auto projectDoc = b.files.find("project.json");
  if (projectDoc == b.files.end() || projectDoc->second.empty()) {
    Fail("the bundle carries no project.json");
  }
  Note("Design:        {} (flow version {})", b.manifest.designName, b.manifest.flowVersion);
  if (bundle::NewerVersion(b.manifest.runtimeVersion, payload->runtime.version)) {
    Fail(
        "this design needs runtime {} and this program carries {}. Download the current "
        "installer from the website.",
        b.manifest.runtimeVersion, payload->runtime.version);
  }

  // Every refusal the bundle allows comes before the running gateway is stopped or anything of
  // it replaced: the design folder's name, the credentials file, and the design checked by the
  // runtime this program carries.
  const std::string folderName = b.manifest.slug.empty() ? b.manifest.designId : b.manifest.slug;
  if (auto st = base::SafePathComponent(folderName); !st) {
    Fail("the bundle names the design folder {}, which is not one plain name",
         base::Quote(folderName));
  }
  if (auto secrets = b.files.find("secrets.json"); secrets != b.files.end()) {
    if (auto parsed = bundle::ParseSecrets(secrets->second); !parsed) {
      Fail("{}", parsed.error().Message());
    }
  }
  const std::string target = RuntimeProgram(o);
  const fs::path designDir = fs::path(o.dataDir) / "designs" / folderName;
  const StagedDesign staged = StageAndCheckDesign(b, *payload, o, designDir);

  PutBack putBack(target, o.dataDir, *env.clock);
  // The machine has one service: registered on another data directory, this install replaces it.
  if (!o.foreground) {
    const std::string serviceData =
        RegisteredDataDir(env.registered ? env.registered() : service::NewSystemd()->Installed());
    std::error_code ec;
    if (!serviceData.empty() &&
        fs::weakly_canonical(serviceData, ec) != fs::weakly_canonical(o.dataDir, ec)) {
      putBack.ServiceOf(serviceData);
    }
  }
  Step("Installing the runtime");
  if (!payload->runtimePath.empty() && SameFile(payload->runtimePath, target)) {
    Note("{} (already in place)", target);
  } else {
    if (auto st = base::MakeDirs(o.installDir, kModeProgram); !st) {
      Fail("cannot create {}: {} (run as administrator / root)", o.installDir,
           st.error().Message());
    }
    std::error_code ec;
    if (fs::exists(target, ec) && !o.foreground) {
      putBack.Stopped();
      (void)Edge(target, o.dataDir, {"service", "stop"});
      // The stop may return before the old runtime has ended.
      (void)WaitStatus(target, o.dataDir, "running: true", false, kServiceWait, *env.clock);
    }
    std::string bytes = payload->runtimeBytes;
    if (bytes.empty()) {
      auto file = base::ReadFile(payload->runtimePath);
      if (!file) Fail("cannot read the runtime: {}", file.error().Message());
      bytes = std::move(*file);
    }
    if (auto st = ReplaceExecutable(target, bytes); !st) {
      Fail("cannot write {}: {}", target, st.error().Message());
    }
    putBack.Replaced();
    Note("{}", target);
  }

  Step("Writing the design");
  if (auto st = PutStagedDesign(staged, designDir, putBack); !st) {
    Fail("{}", st.error().Message());
  }
  Note("{}", designDir.string());
  const std::string projectFile = (designDir / "project.json").string();

  StorePasswords(target, b.files, o, env);

  if (o.foreground) {
    RunForeground(target, projectFile, o, env);
    return kExitOk;
  }

  Step("Installing the service");
  if (EdgeResult status = Edge(target, o.dataDir, {"service", "status"}); !status.error) {
    putBack.Unregistered();
    (void)Edge(target, o.dataDir, {"service", "uninstall"});
    (void)WaitStatus(target, o.dataDir, "installed: true", false, kServiceWait, *env.clock);
  }
  const std::vector<std::string> listenArgs = InstallListenArgs(o);
  std::vector<std::string> installArgs = {"service", "install", "--config", projectFile};
  installArgs.insert(installArgs.end(), listenArgs.begin(), listenArgs.end());
  if (EdgeResult r = Edge(target, o.dataDir, installArgs); r.error) {
    std::string why(base::TrimSpace(*r.error));
    while (!why.empty() && why.back() == '.') why.pop_back();
    Fail(
        "service install: {}.\n  Run this program as administrator (Windows) or with sudo "
        "(Linux). To try the gateway without a service, add --foreground.",
        why);
  }
  if (EdgeResult r = Edge(target, o.dataDir, {"service", "start"});
      r.error && !TextHas(r.text, "already")) {
    Fail("service start: {}", *r.error);
  }
  Note("service installed and started");

  Step("Waiting for the gateway");
  ConsoleState st;
  st.config = projectFile;
  st.designDir = designDir.string();
  st.listen = o.listen.empty() ? std::string(kDefaultListen) : o.listen;
  // Running means this runtime answering where it says it serves: the service manager may report
  // a runtime running that ends a moment later, and another program may answer on the address.
  const Came came = WaitServing(
      target, o.dataDir, [&] { return ApiClient(o, st); },
      env.answers ? env.answers : [](const Client& c) { return Answers(c); }, kServiceWait,
      *env.clock);
  if (came != Came::kServing) {
    const std::string address = "http://" + ReachableAddress(st.listen);
    EdgeResult status = Edge(target, o.dataDir, {"service", "status"});
    const std::string text = status.text.empty() && status.error ? *status.error : status.text;
    const bool other = came != Came::kNotRunning &&
                       (env.listening ? env.listening(st.listen) : Listening(st.listen)) &&
                       !service::LiveServing(o.dataDir, target);
    const std::string what =
        came == Came::kNotRunning ? std::string("the service did not report running")
        : other                   ? fmt::format(
                                        "{} is taken by another program, which answers there: the gateway cannot "
                                                          "listen on it. Give another address with --listen",
                                        ReachableAddress(st.listen))
        : came == Came::kStopped
            ? fmt::format("the gateway stopped before it answered on {}", address)
            : fmt::format("the gateway does not answer on {}", address);
    Fail("{}:\n  {}\n  Its log: {}", what, IndentLines(text),
         (fs::path(o.dataDir) / "logs" / "gateway.log").string());
  }
  putBack.Done();
  Client client = ApiClient(o, st);
  SaveState(o, st);
  Note(
      "running. Run {} again at any time for the console: status, what to check, the web view, "
      "the log.",
      kProgramName);
  if (std::string lan = LanWebUrl(listenArgs); !lan.empty()) {
    Note("from other computers on the network the web view is at {} (http, no login)", lan);
  }
  if (env.shortcuts) {
    auto made = env.shortcuts(o);
    if (!made) {
      Note("no menu entry was made ({}); run {} from a terminal", made.error().Message(),
           kProgramName);
    } else if (!made->empty()) {
      Note("{}", *made);
    }
  }
  if (CurrentUi().Finished(client.WebUrl())) return kExitOk;
  if (env.webView) {
    Step("Web view");
    env.webView(client);
  }
  if (env.liveView) {
    Step("Live view (Ctrl-C leaves the gateway running)");
    auto interrupt = UntilInterrupt();
    env.liveView(client, interrupt->Stopped());
  }
  return kExitOk;
}

}  // namespace tarveloquin::cmd::console