#include "cmd/console/remote.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/guards.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/listen_check.hpp"
#include "cmd/console/terminal.hpp"
#include "crypto/crypto.hpp"
#include "crypto/x509.hpp"
#include "platform/host.hpp"
#include "platform/secret_prompt.hpp"
#include "platform/udp.hpp"
#include "service/systemd.hpp"

namespace tarveloquin::cmd::console {

namespace fs = std::filesystem;

namespace {

constexpr auto kRemoteServiceWait = std::chrono::seconds(30);
constexpr std::size_t kPasswordMin = 10;
constexpr mode_t kModeCertificateFile = 0644;

std::string PortOrDefault(std::string_view listen) {
  auto parts = platform::SplitHostPort(listen);
  if (!parts || parts->second.empty()) return std::string(kDefaultPort);
  return parts->second;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string EdgeText(const EdgeResult& r) {
  std::string text(base::TrimSpace(r.text));
  if (text.empty() && r.error) text = *r.error;
  return text;
}

// `service uninstall` (its result ignored, then its end awaited), `service install` with `args`,
// `service start`.
void Reinstall(const std::string& runtime, const Options& o,
               const std::vector<std::string>& installArgs, const RemoteEnv& env) {
  (void)Edge(runtime, o.dataDir, {"service", "uninstall"});
  (void)WaitStatus(runtime, o.dataDir, "installed: true", false, kRemoteServiceWait, *env.clock);
  std::vector<std::string> args = {"service", "install"};
  args.insert(args.end(), installArgs.begin(), installArgs.end());
  if (EdgeResult r = Edge(runtime, o.dataDir, args); r.error) {
    Fail("service install: {}", EdgeText(r));
  }
  if (EdgeResult r = Edge(runtime, o.dataDir, {"service", "start"});
      r.error && !Contains(r.text, "already")) {
    Fail("service start: {}", EdgeText(r));
  }
}

// Refuses, before anything is changed, an address the service could not listen on.
void RefuseUnusable(const Options& o, const std::string& listen, const RemoteEnv& env) {
  const base::Status free =
      env.checkListen ? env.checkListen(o, listen) : CheckListenFree(o, listen, ListenFor::kRemote);
  if (!free) Fail("{}", free.error().Message());
}

std::string AskPassword(const Options& o, const RemoteEnv& env) {
  if (o.password == "-") return env.readSecret("", nullptr);
  if (!o.password.empty()) return o.password;
  for (;;) {
    bool ended = false;
    std::string answer = env.readSecret("  Password (at least 10 characters): ", &ended);
    // Characters, not bytes: ten of them are at least the runtime's ten bytes.
    if (base::RuneCount(answer) >= kPasswordMin) return answer;
    Note("too short");
    // Piped input that has ended has nothing more to give: asking again would never end.
    if (ended && !env.interactive()) {
      Fail("the password must have at least {} characters", kPasswordMin);
    }
  }
}

}  // namespace

RemoteEnv DefaultRemoteEnv() {
  RemoteEnv env;
  env.installed = [] { return service::NewSystemd()->Installed(); };
  env.readSecret = [](std::string_view prompt, bool* ended) {
    bool tooLong = false;
    std::string answer = platform::ReadSecret(prompt, ended, kMaxAnswer, &tooLong);
    if (tooLong) FailText(TooLongAnswer());
    return answer;
  };
  env.interactive = [] { return IsTerminal(stdin); };
  return env;
}

std::vector<std::string> InstalledListenArgs(const service::Installation& installed) {
  if (!installed.exists) return {};
  std::string address;
  bool haveAddress = false;
  bool lan = false;
  const auto& args = installed.args;
  for (std::size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--listen" && i + 1 < args.size()) {
      address = args[++i];
      haveAddress = true;
    } else if (args[i] == "--lan") {
      lan = true;
    } else if (args[i] == "--remote") {
      return {};
    }
  }
  if (!haveAddress) return {};
  if (lan) return {"--listen", address, "--lan"};
  return {"--listen", address};
}

int RemoteCmd(std::string_view word, const Options& o, const RemoteEnv& env) {
  const std::string runtime = RuntimeProgram(o);
  std::error_code ec;
  if (!fs::exists(runtime, ec)) Fail("the runtime is not installed at {}", runtime);
  const ConsoleState st = LoadState(o);
  if (word == "enable" || word == "disable") {
    if (auto held = RefuseHandRun(o.dataDir, "remote management was not changed"); !held) {
      Fail("{}", held.error().Message());
    }
  }
  if (word == "enable") {
    RemoteEnable(runtime, o, st, env);
    return kExitOk;
  }
  if (word == "disable") {
    RemoteDisable(runtime, o, st, env);
    return kExitOk;
  }
  if (!word.empty() && word != "status") Fail("remote enable | disable | status");
  if (st.remote) {
    Note("remote access is ON: {} (account {})", ApiClient(o, st).WebUrl(), st.user);
  } else if (std::string lan = LanWebUrl(InstalledListenArgs(env.installed())); !lan.empty()) {
    Note(
        "remote access (https with a login) is off. The web view is open to the local network "
        "over http, with no login: {}",
        lan);
  } else {
    Note("remote access is off: the web view answers on {} only, from this device.",
         ReachableAddress(st.listen));
  }
  if (word.empty()) Note("{} remote enable | disable", kProgramName);
  return kExitOk;
}

void RemoteEnable(const std::string& runtime, const Options& o, const ConsoleState& st,
                  const RemoteEnv& env) {
  CurrentUi().Banner(fmt::format("{} {}", kTitle, base::kReleaseVersion));
  if (st.config.empty()) {
    Fail("no installed design is recorded in {}; install first",
         (fs::path(o.dataDir) / kStateFileName).string());
  }
  const std::string port = PortOrDefault(st.listen);
  const std::string listen = "0.0.0.0:" + port;
  RefuseUnusable(o, listen, env);

  Step("An account for the web view");
  std::string user = o.user;
  if (user.empty()) user = Prompt("  Account name [admin]: ");
  if (user.empty()) user = "admin";
  std::string password = AskPassword(o, env);
  EdgeResult account = Edge(runtime, o.dataDir, {"user", "add", user, "admin"}, password + "\n");
  std::fill(password.begin(), password.end(), '\0');
  if (account.error) Fail("cannot create the account: {}", EdgeText(account));
  Note("account {} (admin)", user);

  Step("A certificate for this device");
  const fs::path tls = fs::path(o.dataDir) / "tls";
  const std::string certPath = (tls / "console-cert.pem").string();
  const std::string keyPath = (tls / "console-key.pem").string();
  if (auto made = SelfSigned(certPath, keyPath); !made) {
    Fail("cannot make a certificate: {}", made.error().Message());
  }
  Note("{} (self-signed, valid ten years; browsers warn once)", certPath);

  Step("Re-installing the service to listen on the network");
  Reinstall(runtime, o,
            {"--config", st.config, "--listen", listen, "--remote", "--tls-cert", certPath,
             "--tls-key", keyPath},
            env);

  ConsoleState next = st;
  next.listen = listen;
  next.remote = true;
  next.tlsCert = certPath;
  next.tlsKey = keyPath;
  next.user = user;
  SaveState(o, next);

  // Running as the install counts it: the new runtime answers where it says it serves.
  const Came came = WaitServing(
      runtime, o.dataDir, [&] { return ApiClient(o, next); },
      env.answers ? env.answers : [](const Client& c) { return Answers(c); }, kRemoteServiceWait,
      *env.clock);
  if (came != Came::kServing) {
    Fail("{}; its log: {}",
         came == Came::kNotRunning ? "the service did not report running"
                                   : "the gateway did not answer where it serves",
         (fs::path(o.dataDir) / "logs" / "gateway.log").string());
  }
  Note("running");

  Step("Web view");
  Note("{}", ApiClient(o, next).WebUrl());
  Note(
      "from any computer on the network; sign in as {}. The browser warns about the certificate "
      "once: it is this device's own.",
      user);
}

void RemoteDisable(const std::string& runtime, const Options& o, const ConsoleState& st,
                   const RemoteEnv& env) {
  if (!st.remote) {
    Note("remote access is already off.");
    return;
  }
  const std::string listen = "127.0.0.1:" + PortOrDefault(st.listen);
  RefuseUnusable(o, listen, env);
  Step("Re-installing the service to listen on this device only");
  std::vector<std::string> args = {"--config", st.config};
  for (std::string& a : ServiceListenArgs(listen)) args.push_back(std::move(a));
  Reinstall(runtime, o, args, env);

  ConsoleState next = st;
  next.listen = listen;
  next.remote = false;
  next.tlsCert.clear();
  next.tlsKey.clear();
  SaveState(o, next);
  Note("the web view answers on http://{}/ only, from this device. The account was kept.", listen);
}

base::Status SelfSigned(const std::string& certPath, const std::string& keyPath) {
  return SelfSignedFor(certPath, keyPath, platform::HostName(), LocalAddresses());
}

base::Status SelfSignedFor(const std::string& certPath, const std::string& keyPath,
                           const std::string& hostName, const std::vector<std::string>& addresses) {
  using Kind = crypto::AltName::Kind;
  crypto::CertificateFields fields;
  fields.key = crypto::KeyKind::kEcP256;
  fields.serial = crypto::RandomBytes(16);  // uniform below 2^128
  const std::int64_t now = std::time(nullptr);
  fields.notBefore = now - 3600;
  fields.notAfter = crypto::YearsAfter(now, 10);
  fields.subject = {{"O", "Veltrane"}};
  if (!hostName.empty()) fields.subject.emplace_back("CN", hostName);
  fields.extensions = {{"keyUsage", "critical,digitalSignature,keyEncipherment"},
                       {"extendedKeyUsage", "serverAuth"},
                       {"basicConstraints", "critical,CA:FALSE"}};
  if (!hostName.empty()) fields.altNames.push_back({Kind::kDns, hostName});
  fields.altNames.push_back({Kind::kDns, "localhost"});
  fields.altNames.push_back({Kind::kIp, "127.0.0.1"});
  fields.altNames.push_back({Kind::kIp, "::1"});
  for (const std::string& a : addresses) fields.altNames.push_back({Kind::kIp, a});
  auto pair = crypto::MakeSelfSigned(fields);
  if (!pair) return base::Fail(pair.error());

  if (auto st = base::MakeDirs(fs::path(certPath).parent_path(), base::kModeDir); !st) return st;
  if (auto st = base::WriteFileAtomic(certPath, pair->certPem, kModeCertificateFile); !st) {
    return st;
  }
  // Created with 0600 from the start: the key is never readable by others, not even briefly.
  auto st = base::WriteFileAtomic(keyPath, pair->keyPem, base::kModeSecret);
  std::fill(pair->keyPem.begin(), pair->keyPem.end(), '\0');
  return st;
}

}  // namespace tarveloquin::cmd::console
