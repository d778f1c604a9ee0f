// The `run` command as a process: headless and managed start-up, the listen-address rules, the
// fallback port, HTTPS in remote mode, the validation gate and the shutdown on SIGTERM.
#include "cmd/gateway/serve.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/host.hpp"
#include "platform/http_server.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "service/serving.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

std::string GatewayPath() {
  return (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
}

ProcessResult RunServeGateway(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(), GatewayPath());
  options.unsetEnv.emplace_back("INVOCATION_ID");
  options.timeout = std::chrono::seconds(30);
  return testing::RunProcess(args, options);
}

// A fresh output file per process.
int NextOutputNumber() {
  static int n = 0;
  return ++n;
}

// A gateway running in the background with its output in a file; SIGTERM ends it.
class RunningGateway {
 public:
  // `underNohup`: started through nohup, so with SIGHUP ignored.
  RunningGateway(const std::filesystem::path& dir, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env = {}, bool underNohup = false)
      : errPath_(dir / ("gateway-" + std::to_string(NextOutputNumber()) + ".err")) {
    args.insert(args.begin(), GatewayPath());
    if (underNohup) args.insert(args.begin(), "/usr/bin/nohup");
    pid_ = testing::SpawnWithOutput(std::move(args), env, errPath_);
    EXPECT_GT(pid_, 0) << "the gateway did not start";
  }
  ~RunningGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningGateway(const RunningGateway&) = delete;
  RunningGateway& operator=(const RunningGateway&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const {
    std::ifstream in(errPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for `text` in the output, or for the process to end.
  bool WaitFor(const std::string& text) {
    return testing::WaitUntil([&] { return Output().find(text) != std::string::npos || Exited(); },
                              std::chrono::seconds(20)) &&
           Output().find(text) != std::string::npos;
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }
  // Sends SIGTERM and returns the exit status (-1 when it did not end in time).
  int Terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return AwaitExit();
  }
  // The exit status once the process ends by itself (-1 when it did not end in time).
  int AwaitExit() {
    testing::WaitUntil([&] { return Exited(); }, std::chrono::seconds(20));
    return status_.value_or(-1);
  }

 private:
  std::filesystem::path errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The inodes of the TCP sockets that listen on this machine.
std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() > 9 && f[3] == "0A") out.insert(f[9]);
    }
  }
  return out;
}

// Whether process `pid` holds a listening TCP socket.
bool Listens(pid_t pid) {
  auto listening = ListeningInodes();
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!target.starts_with("socket:[")) continue;
    if (listening.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// The port in the line that names the management URL.
int ManagementPort(const std::string& output) {
  const std::string marker = "configuration UI: ";
  std::size_t at = output.find(marker);
  if (at == std::string::npos) return -1;
  std::size_t end = output.find(" (", at);
  std::size_t colon = output.rfind(':', end);
  if (end == std::string::npos || colon == std::string::npos || colon < at + marker.size()) {
    return -1;
  }
  return std::atoi(output.substr(colon + 1, end - colon - 1).c_str());
}

ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
  return testing::RunProcess(args);
}

constexpr const char* kEmpty =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant"})";
// One device whose protocol no driver serves: an error.
constexpr const char* kBroken =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"d1","name":"Press","protocol":"no-such-protocol","enabled":true}]})";
// Two alarms whose expressions read no tag: warnings, no error.
constexpr const char* kWarned =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "alarms":[{"id":"a1","name":"Always","type":"expression","expression":"1 > 0","severity":"info","enabled":true},
            {"id":"a2","name":"Never","type":"expression","expression":"1 < 0","severity":"info","enabled":true}]})";

// A script device that is soon inside one long built-in call, with a minute to go.
constexpr const char* kBusyScript =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"s1","name":"Busy","protocol":"script","enabled":true,
    "script":{"code":"'a'.repeat(5e7).indexOf('a'.repeat(100000) + 'b');",
              "timeoutMs":60000,"schedules":[{"everyMs":1000}]}}]})";

// The processes `pid` has started.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether `pid` is still running: a process that has ended and waits to be reaped by whoever
// took it over is not.
bool Running(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

class ServeTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_ / name, text));
    return (dir_ / name).string();
  }
  std::string DataDir() const { return (dir_ / "data").string(); }

  TempDir dir_;
};

TEST(LoopbackTest, HostsAndAddresses) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true}, {"127.0.0.1", true},        {"127.255.0.9", true},
      {"::1", true},       {"::ffff:127.0.0.2", true}, {"LOCALHOST", true},
      {"", false},         {"0.0.0.0", false},         {"10.1.2.3", false},
      {"::", false},       {"::ffff:10.0.0.1", false}, {"gateway.local", false},
      {"127.1", false},    {"128.0.0.1", false},
  };
  for (const auto& [host, want] : hosts) EXPECT_EQ(platform::IsLoopbackHost(host), want) << host;

  struct Split {
    std::string address;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Split> splits = {
      {"127.0.0.1:8787", std::pair{"127.0.0.1", "8787"}},
      {"[::1]:8787", std::pair{"::1", "8787"}},
      {":8787", std::pair{"", "8787"}},
      {"localhost:", std::pair{"localhost", ""}},
      {"localhost", std::nullopt},
      {"::1:8787", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]x:1", std::nullopt},
      {"[::1:8787", std::nullopt},
  };
  for (const auto& c : splits) {
    auto got = SplitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.address;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.address;
    }
  }
}

TEST_F(ServeTest, HeadlessRunOpensNoDatabaseNorPortAndShutsDownInOrder) {
  const std::string config = Write("project.json", kEmpty);
  RunningGateway gw(dir_.Path(), {"run", "--config", config, "--data-dir", DataDir()},
                    {{"TARVELOQUIN_TIME_SYNC", " OFF "}});
  ASSERT_TRUE(gw.WaitFor("runtime started")) << gw.Output();
  EXPECT_FALSE(Listens(gw.Pid()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(DataDir()) / "gateway.db"));
  // Bundles are installed through the API only: no inbox either.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(DataDir()) / "inbox"));
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();

  const std::string out = gw.Output();
  std::size_t pos = 0;
  for (const char* line :
       {"Veltrane 2.5.2 starting (",
        "clock: left to the operating system "
        "(TARVELOQUIN_TIME_SYNC=off)",
        "runtime started: project \"Plant\" version 0", "shutting down", "runtime stopped"}) {
    std::size_t at = out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    pos = at;
  }
  EXPECT_NE(
      base::ReadFile(std::filesystem::path(DataDir()) / "logs/gateway.log")->find("shutting down"),
      std::string::npos);
}

// A start settles a self-update whose applier was killed: one that had put the new build in place
// puts the program before back and ends this run for the service manager to start that one; one
// killed before the swap leaves the program and runs on. Either way the failure is recorded.
TEST_F(ServeTest, StartSettlesAnUpdateWhoseApplierWasKilled) {
  namespace fs = std::filesystem;
  const std::string config = Write("project.json", kEmpty);
  struct Case {
    std::string name;
    bool swapped;  // the program file holds the new build
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the new build in place", true,
       "the update to 2.0 was interrupted before version 2.0 confirmed it had started; version "
       "1.0 was put back"},
      {"killed before the swap", false,
       "the update to 2.0 was interrupted before the program was replaced, so nothing was "
       "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / ("data-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    // Stand-ins for the installed program: only the note points at them.
    const fs::path program = data / "program";
    const fs::path fetched = data / "edge-update-2.0.new";
    ASSERT_TRUE(base::WriteFileAtomic(program, c.swapped ? "new build" : "old build", 0755));
    if (c.swapped) {
      ASSERT_TRUE(base::WriteFileAtomic(program.string() + ".prev", "old build", 0755));
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(fetched, "new build", 0755));
    }
    base::Json note = base::Json::object();
    note["from"] = "1.0";
    note["to"] = "2.0";
    note["exe"] = program.string();
    note["new"] = fetched.string();
    // The SHA-256 of "new build".
    note["sha256"] = "9893f46b04f2b89047dac4860978f401114b41f20aedf9abac1a7bb218496321";
    note["startedAt"] = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(base::WriteFileAtomic(data / "runtime-update-pending.json", base::WriteJson(note)));

    RunningGateway gw(dir_.Path(), {"run", "--config", config, "--data-dir", data.string()});
    if (c.swapped) {
      EXPECT_EQ(gw.AwaitExit(), 1) << gw.Output();
    } else {
      ASSERT_TRUE(gw.WaitFor("runtime started")) << gw.Output();
      EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
    }
    EXPECT_NE(gw.Output().find("edge software update to 2.0 failed: " + c.error), std::string::npos)
        << gw.Output();
    EXPECT_EQ(base::ReadFile(program).value_or(""), "old build");
    EXPECT_FALSE(fs::exists(program.string() + ".prev"));
    EXPECT_FALSE(fs::exists(fetched));
    EXPECT_FALSE(fs::exists(data / "runtime-update-pending.json"));
    auto result = base::Json::parse(base::ReadFile(data / "runtime-update.json").value_or(""),
                                    nullptr, false);
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_EQ(result.value("error", ""), c.error);
  }
}

// A second runtime on a data directory in use refuses to start, before it opens anything; the
// lock file a killed runtime leaves behind holds the next one back no longer.
TEST_F(ServeTest, OneRuntimePerDataDirectory) {
  const std::string config = Write("project.json", kEmpty);
  const std::vector<std::string> args = {"run", "--config", config, "--data-dir", DataDir()};
  auto first = std::make_unique<RunningGateway>(dir_.Path(), args);
  ASSERT_TRUE(first->WaitFor("runtime started")) << first->Output();

  RunningGateway second(dir_.Path(), args);
  ASSERT_TRUE(testing::WaitUntil([&] { return second.Exited(); }, std::chrono::seconds(20)));
  EXPECT_EQ(second.Terminate(), 1);
  const std::string refused = second.Output();
  EXPECT_NE(refused.find("the data directory " + DataDir() +
                         " is in use by another running gateway (it holds " + DataDir() +
                         "/gateway.lock)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("starting"), std::string::npos) << refused;

  first.reset();  // killed: the lock file stays, the lock does not
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(DataDir()) / "gateway.lock"));
  RunningGateway third(dir_.Path(), args);
  ASSERT_TRUE(third.WaitFor("runtime started")) << third.Output();
  EXPECT_EQ(third.Terminate(), 0) << third.Output();
}

// A stop does not wait for a script inside one long built-in call: the gateway ends within
// seconds, and the script's engine process with it; a gateway killed outright (no shutdown at
// all) leaves no engine process behind either.
TEST_F(ServeTest, AStopDoesNotWaitForAScriptInsideABuiltIn) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    RunningGateway gw(dir_.Path(), {"run", "--config", Write("project.json", kBusyScript),
                                    "--data-dir", DataDir()});
    ASSERT_TRUE(gw.WaitFor("runtime started")) << gw.Output();
    std::vector<pid_t> engines;
    ASSERT_TRUE(testing::WaitUntil([&] { return !(engines = Children(gw.Pid())).empty(); },
                                   std::chrono::seconds(20)))
        << gw.Output();
    // Well inside the call: it takes far longer than this unstopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(gw.Pid(), sig), 0);
    const int status = gw.AwaitExit();
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0) << gw.Output();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << gw.Output();
    }
    for (pid_t engine : engines) {
      EXPECT_TRUE(testing::WaitUntil([&] { return !Running(engine); }, std::chrono::seconds(5)))
          << "engine process " << engine << " outlived the gateway";
    }
  }
}

// The first console signal stops the run; the ones that follow while it shuts down are taken and
// ignored, so the shutdown completes and the status stays 0.
TEST_F(ServeTest, LaterSignalsDoNotCutTheShutdownShort) {
  RunningGateway gw(dir_.Path(),
                    {"run", "--config", Write("project.json", kEmpty), "--data-dir", DataDir()});
  ASSERT_TRUE(gw.WaitFor("runtime started")) << gw.Output();
  // All three are pending before the run sees the first, so none can arrive after the run has
  // ended and given the signals back to their default action (which would end the process with
  // the signal, whatever the shutdown did).
  ASSERT_EQ(::kill(gw.Pid(), SIGSTOP), 0);
  ASSERT_EQ(::kill(gw.Pid(), SIGINT), 0);
  ASSERT_EQ(::kill(gw.Pid(), SIGHUP), 0);
  ASSERT_EQ(::kill(gw.Pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(gw.Pid(), SIGCONT), 0);
  EXPECT_EQ(gw.AwaitExit(), 0) << gw.Output();
  const std::string out = gw.Output();
  std::size_t shutting = out.find("shutting down");
  ASSERT_NE(shutting, std::string::npos) << out;
  EXPECT_EQ(out.find("shutting down", shutting + 1), std::string::npos) << out;
  EXPECT_NE(out.find("runtime stopped", shutting), std::string::npos) << out;
}

TEST_F(ServeTest, ValidationIssuesAreLoggedAndErrorsStopTheStart) {
  // Errors: the issue is logged, then the failure message ends standard error with status 1.
  auto broken =
      RunServeGateway({"run", "--config", Write("broken.json", kBroken), "--data-dir", DataDir()});
  EXPECT_EQ(broken.status, 1);
  const std::string fail = "the project has 1 validation error(s); nothing was started\n";
  EXPECT_TRUE(broken.err.ends_with(fail)) << broken.err;
  std::size_t issue = broken.err.find("validation: device Press: ");
  EXPECT_NE(issue, std::string::npos) << broken.err;
  EXPECT_LT(issue, broken.err.find(fail));
  EXPECT_EQ(broken.err.find("runtime started"), std::string::npos);

  // A file that is not a project: the loader's message.
  auto notProject = RunServeGateway({"run", "--config", Write("x.json", R"({"name":"x"})")});
  EXPECT_EQ(notProject.status, 1);
  EXPECT_NE(notProject.err.find("is not an Veltrane project"), std::string::npos) << notProject.err;

  // Warnings only: logged at warning level, then the project starts.
  RunningGateway gw(dir_.Path(),
                    {"run", "--config", Write("warned.json", kWarned), "--data-dir", DataDir()});
  ASSERT_TRUE(gw.WaitFor("runtime started")) << gw.Output();
  const std::string out = gw.Output();
  std::size_t first = out.find("validation: alarm Always: ");
  std::size_t second = out.find("validation: alarm Never: ");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(second, out.find("runtime started"));
  EXPECT_EQ(gw.Terminate(), 0);
}

TEST_F(ServeTest, ListenAddressRules) {
  const std::string refused =
      " is not a loopback address. Remote management is disabled by default; use --remote with "
      "TLS, or --lan for plain http with no login\n";
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // a refusal's whole message, or the mode text of an accepted address
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, "--listen 0.0.0.0:0" + refused},
      {{"--listen", "localhost", "--lan"}, "--listen localhost" + refused},
      {{"--listen", "10.0.0.1"}, "--listen 10.0.0.1" + refused},
      {{"--remote"},
       "--remote requires --tls-cert and --tls-key: remote management is only offered over "
       "HTTPS\n"},
      {{"--remote", "--tls-cert", "c.pem"},
       "--remote requires --tls-cert and --tls-key: remote management is only offered over "
       "HTTPS\n"},
      {{"--remote", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "--remote needs at least one account. Create one first: tarveloquin-gateway user add "
       "<name> admin\n"},
      {{"--listen", "0.0.0.0:0", "--lan"},
       "(open to the local network over plain http; without sign-in callers can only view)"},
      // Remote mode wins over --lan.
      {{"--listen", "127.0.0.1:0", "--lan", "--remote", "--tls-cert", "c.pem", "--tls-key",
        "k.pem"},
       "--remote needs at least one account. Create one first: tarveloquin-gateway user add "
       "<name> admin\n"},
      // A port out of range or not a number is refused before anything listens, also where a
      // console run would move a refused address to a free port.
      {{"--listen", "127.0.0.1:99999"},
       "--listen 127.0.0.1:99999: the port \"99999\" is not a number from 1 to 65535 (0: a free "
       "port the system chooses)\n"},
      {{"--listen", "127.0.0.1:abc"},
       "--listen 127.0.0.1:abc: the port \"abc\" is not a number from 1 to 65535 (0: a free port "
       "the system chooses)\n"},
      {{"--listen", "0.0.0.0:http", "--remote", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "--listen 0.0.0.0:http: the port \"http\" is not a number from 1 to 65535 (0: a free "
       "port the system chooses)\n"},
      {{"--listen", "127.0.0.2:0"}, "(remote management disabled)"},
      {{"--listen", "LOCALHOST:0"}, "(remote management disabled)"},  // names ignore case
      {{"--listen", "[::1]:0"}, "(remote management disabled)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"run", "--data-dir", DataDir()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    if (c.want.ends_with("\n")) {
      auto r = RunServeGateway(args);
      EXPECT_EQ(r.status, 1) << c.want;
      EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
      continue;
    }
    RunningGateway gw(dir_.Path(), args);
    EXPECT_TRUE(gw.WaitFor("management API and configuration UI: http://")) << gw.Output();
    EXPECT_NE(gw.Output().find(c.want), std::string::npos) << gw.Output();
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
  }
}

// A stop that comes while the gateway is still starting does not turn the start into a failure:
// the start completes, then the run shuts down in order.
TEST_F(ServeTest, StopDuringStartUpStillStartsThenShutsDown) {
  base::CancelSource stop;
  stop.Cancel();
  ServeOptions options;
  options.dataDir = DataDir();
  options.listen = "127.0.0.1:0";
  options.interactive = false;
  EXPECT_EQ(Serve(options, stop.Get()), 0);
  auto log = base::ReadFile(std::filesystem::path(DataDir()) / "logs/gateway.log");
  ASSERT_TRUE(log);
  const std::size_t listening = log->find("management API and configuration UI: http://127.0.0.1:");
  EXPECT_NE(listening, std::string::npos) << *log;
  EXPECT_LT(listening, log->find("shutting down")) << *log;
}

// The screen helper's supervisor is looked for in a service run only, after the API listens (here,
// outside the service manager, it says why there is none); a console run never looks.
TEST_F(ServeTest, ScreenSupervisorInAServiceRunOnly) {
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    TempDir data;
    base::CancelSource stop;
    stop.Cancel();
    ServeOptions options;
    options.dataDir = data.Path().string();
    options.listen = "127.0.0.1:0";
    options.interactive = interactive;
    EXPECT_EQ(Serve(options, stop.Get()), 0);
    auto log = base::ReadFile(data.Path() / "logs/gateway.log");
    ASSERT_TRUE(log);
    const std::size_t none = log->find("screen: no screen helper: not running as a service");
    if (interactive) {
      EXPECT_EQ(none, std::string::npos) << *log;
    } else {
      EXPECT_GT(none, log->find("management API and configuration UI: http://")) << *log;
      EXPECT_NE(none, std::string::npos) << *log;
    }
  }
}

TEST_F(ServeTest, TakenPortFallsBackInAConsoleOnly) {
  auto taken = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Message();
  const std::string address = taken->Address();

  // A console run listens on another free loopback port and serves its health check there.
  {
    RunningGateway gw(dir_.Path(), {"run", "--listen", address, "--data-dir", DataDir()});
    ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
    int port = ManagementPort(gw.Output());
    ASSERT_GT(port, 0) << gw.Output();
    EXPECT_NE(port, taken->Port());
    // A warning naming both addresses: whoever holds the asked one answers a browser sent there.
    const std::string moved = "127.0.0.1:" + std::to_string(port);
    const std::size_t warned = gw.Output().find("WARNING cannot listen on " + address + " (");
    EXPECT_NE(warned, std::string::npos) << gw.Output();
    EXPECT_NE(gw.Output().find("; serving on " + moved + " instead", warned), std::string::npos)
        << gw.Output();
    // The serving file names the address it moved to and this process, until a clean stop. It
    // is written just after the line.
    std::optional<service::Serving> serving;
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return (serving = service::LiveServing(DataDir())).has_value(); }));
    EXPECT_EQ(serving->pid, gw.Pid());
    EXPECT_EQ(serving->address, moved);
    EXPECT_EQ(serving->url, "http://" + moved);
    EXPECT_EQ(serving->asked, address);
    EXPECT_FALSE(serving->service);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(DataDir()) / "gateway.db"));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto health = Curl({"-w", "%{http_code}", base + "/healthz"});
    EXPECT_EQ(health.out.substr(health.out.size() - 3), "200") << health.out << health.err;
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
    EXPECT_FALSE(service::ReadServing(DataDir()));
  }

  // With --service (outside the service manager) or --remote there is no fallback.
  auto user = RunServeGateway({"user", "add", "admin1", "admin", "--data-dir", DataDir()},
                              {.input = "correct horse battery\n"});
  ASSERT_EQ(user.status, 0) << user.err;
  const std::string cert = Write("c.pem", "");
  for (const auto& flags : std::vector<std::vector<std::string>>{
           {"--service"}, {"--remote", "--tls-cert", cert, "--tls-key", cert}}) {
    std::vector<std::string> args = {"run", "--listen", address, "--data-dir", DataDir()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = RunServeGateway(args);
    EXPECT_EQ(r.status, 1) << flags[0];
    EXPECT_NE(r.err.find("cannot listen on " + address + ": "), std::string::npos) << r.err;
    EXPECT_FALSE(service::ReadServing(DataDir())) << flags[0];
  }
}

// A managed run serves the management API: its guard, the session state, and for paths without a
// route of their own the UI or the notice of a build without it.
TEST_F(ServeTest, ManagedRunServesTheApi) {
  struct Case {
    std::vector<std::string> flags;
    std::string session;  // the session state of a caller on this machine
  };
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:0"}, R"({"required":false,"role":"admin","user":"local"})"},
      {{"--listen", "0.0.0.0:0", "--lan", "--no-ui"},
       R"({"authenticated":false,"required":false,"role":"admin","user":"local"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[1]);
    std::vector<std::string> args = {"run", "--data-dir", DataDir()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunningGateway gw(dir_.Path(), args);
    ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
    const int port = ManagementPort(gw.Output());
    ASSERT_GT(port, 0) << gw.Output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    auto health = Curl({"-w", " %{http_code}", base + "/healthz"});
    // The API's liveness probe: its health document, answered without sign-in.
    EXPECT_TRUE(health.out.starts_with("{\"status\":")) << health.out;
    EXPECT_TRUE(health.out.ends_with(" 200")) << health.out;
    auto session = Curl({"-i", base + "/api/session"});
    EXPECT_NE(session.out.find("X-Frame-Options: DENY"), std::string::npos) << session.out;
    EXPECT_TRUE(session.out.ends_with(c.session + "\n")) << session.out;
    auto info = Curl({"-w", " %{http_code}", base + "/api/info"});
    EXPECT_TRUE(info.out.ends_with(" 200")) << info.out;
    EXPECT_EQ(info.out.find("not built into this program"), std::string::npos) << info.out;
    // The guard: a foreign host name and a foreign origin are refused.
    auto host = Curl({"-w", " %{http_code}", "-H", "Host: example.com", base + "/api/session"});
    EXPECT_EQ(host.out,
              "{\"error\":\"remote management is disabled; this API only answers local "
              "requests\"}\n 403");
    auto origin =
        Curl({"-w", " %{http_code}", "-H", "Origin: http://example.com", base + "/api/session"});
    EXPECT_EQ(origin.out, "{\"error\":\"cross-origin requests are not allowed\"}\n 403");
    // The inbox is ready before the API listens.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(DataDir()) / "inbox/README.txt"));
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
  }
}

TEST_F(ServeTest, RemoteModeServesHttps) {
  const std::string cert = (dir_ / "cert.pem").string();
  const std::string key = (dir_ / "key.pem").string();
  auto made = testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto user = RunServeGateway({"user", "add", "admin1", "admin", "--data-dir", DataDir()},
                              {.input = "correct horse battery\n"});
  ASSERT_EQ(user.status, 0) << user.err;

  RunningGateway gw(dir_.Path(), {"run", "--remote", "--lan", "--listen", "127.0.0.1:0",
                                  "--tls-cert", cert, "--tls-key", key, "--data-dir", DataDir()});
  ASSERT_TRUE(gw.WaitFor("(remote management ENABLED)")) << gw.Output();
  int port = ManagementPort(gw.Output());
  ASSERT_GT(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto health = Curl({"--cacert", cert, "-w", "%{http_code}", base + "/healthz"});
  EXPECT_TRUE(health.out.ends_with("200")) << health.out << health.err;
  // Every API path but sign-in and the session state needs a session; HSTS is set.
  auto session = Curl({"--cacert", cert, "-i", base + "/api/session"});
  EXPECT_NE(session.out.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
      << session.out;
  EXPECT_NE(session.out.find(R"({"authenticated":false,"required":true,"role":"","user":""})"),
            std::string::npos)
      << session.out;
  auto info = Curl({"--cacert", cert, "-w", " %{http_code}", base + "/api/info"});
  EXPECT_EQ(info.out, "{\"error\":\"sign in required\"}\n 401") << info.err;
  auto plain =
      Curl({"-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
  EXPECT_FALSE(plain.out.ends_with("200")) << plain.out;
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();

  // A certificate that cannot be loaded: logged, and the process keeps running without the API.
  RunningGateway bad(dir_.Path(),
                     {"run", "--remote", "--listen", "127.0.0.1:0", "--tls-cert", key, "--tls-key",
                      cert, "--data-dir", DataDir(), "--config", Write("p.json", kEmpty)});
  ASSERT_TRUE(bad.WaitFor("management API stopped: ")) << bad.Output();
  EXPECT_FALSE(bad.Exited());
  EXPECT_EQ(bad.Terminate(), 0) << bad.Output();
  EXPECT_NE(bad.Output().find("runtime stopped"), std::string::npos);
}

TEST_F(ServeTest, HeadlessRunDeliversAPolledValueToTheBroker) {
  if (!protocols::mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  protocols::mqtt::testing::Broker broker(dir_.Path() / "broker");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  protocols::mqtt::testing::Subscriber sub(broker.Port(), "plant/#");
  ASSERT_TRUE(sub.Ready());
  // Holding register 5 of the Modbus peer holds 1005. The first value can reach the destination
  // before its broker connection is up; the disk buffer keeps it until then.
  tarveloquin::testing::PeerProcess device(
      {testing::kPython,
       (testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py").string(), "tcp"});
  auto devicePort = device.ReadLine();
  ASSERT_TRUE(devicePort) << device.Stderr();

  const std::string project = fmt::format(
      R"({{"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{{"id":"d1","name":"Press","enabled":true,"protocol":"modbus-tcp",
    "host":"127.0.0.1","port":{},"unitId":1}}],
  "tags":[{{"tagId":"t1","name":"Speed","enabled":true,"dataType":"uint16","byteOrder":"ABCD",
    "source":{{"deviceId":"d1","registerType":"holding","address":5,"quantity":1}}}}],
  "destinations":[{{"id":"o1","name":"Broker","type":"mqtt","enabled":true,
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}"}},"storeForward":{{"enabled":true}}}}],
  "routes":[{{"id":"r1","name":"Speed out","enabled":true,"destinationId":"o1",
    "topic":"plant/speed","selector":{{"all":true}}}}]}})",
      *devicePort, broker.Port());
  RunningGateway gw(dir_.Path(),
                    {"run", "--config", Write("e2e.json", project), "--data-dir", DataDir()},
                    {{"TARVELOQUIN_TIME_SYNC", "off"}});
  auto message = sub.Next(std::chrono::seconds(30));
  ASSERT_TRUE(message) << gw.Output();
  EXPECT_TRUE(message->starts_with("plant/speed|")) << *message;
  EXPECT_NE(message->find("1005"), std::string::npos) << *message;
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
}

// A managed run comes back with what was deployed: after a restart (a reboot, a service restart)
// the database's active deployment runs again, and every start writes the boot note once the API
// listens.
TEST_F(ServeTest, RestartResumesTheActiveDeploymentAndWritesTheBootNote) {
  const std::filesystem::path bootNote = std::filesystem::path(DataDir()) / "runtime-boot.json";
  auto runtimeOf = [](const std::string& base) {
    auto got = Curl({base + "/api/runtime"});
    return base::Json::parse(got.out, nullptr, false);
  };
  {
    RunningGateway gw(dir_.Path(), {"run", "--listen", "127.0.0.1:0", "--data-dir", DataDir()});
    ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
    const std::string base = "http://127.0.0.1:" + std::to_string(ManagementPort(gw.Output()));
    EXPECT_NE(gw.Output().find("no active deployment: the runtime is idle"), std::string::npos)
        << gw.Output();
    // Written just after the listen line.
    auto noteWritten = [&] {
      return testing::WaitUntil([&] { return std::filesystem::exists(bootNote); },
                                std::chrono::seconds(10));
    };
    ASSERT_TRUE(noteWritten());
    ASSERT_TRUE(std::filesystem::remove(bootNote));

    auto created = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data",
                         R"({"name":"Plant"})", base + "/api/projects"});
    base::Json project = base::Json::parse(created.out, nullptr, false);
    ASSERT_TRUE(project.is_object() && project.contains("id")) << created.out << created.err;
    const std::string id = project["id"];
    // Two deployments: the second one is the active one to come back.
    for (int i = 0; i < 2; ++i) {
      auto deployed = Curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}",
                            "-w", " %{http_code}", base + "/api/projects/" + id + "/deploy"});
      ASSERT_TRUE(deployed.out.ends_with(" 200")) << deployed.out;
    }
    base::Json runtime = runtimeOf(base);
    ASSERT_TRUE(runtime.is_object()) << runtime;
    EXPECT_EQ(runtime["runtime"]["state"], "running") << runtime;
    EXPECT_EQ(runtime["runtime"]["version"], 2) << runtime;
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
  }

  RunningGateway again(dir_.Path(), {"run", "--listen", "127.0.0.1:0", "--data-dir", DataDir()});
  ASSERT_TRUE(again.WaitFor("configuration UI: ")) << again.Output();
  const std::string out = again.Output();
  const std::size_t resumed = out.find("runtime started: project \"Plant\" version 2");
  ASSERT_NE(resumed, std::string::npos) << out;
  EXPECT_LT(resumed, out.find("management API and configuration UI: ")) << out;
  const std::string base = "http://127.0.0.1:" + std::to_string(ManagementPort(out));
  base::Json runtime = runtimeOf(base);
  ASSERT_TRUE(runtime.is_object()) << runtime;
  EXPECT_EQ(runtime["runtime"]["state"], "running") << runtime;
  EXPECT_EQ(runtime["runtime"]["version"], 2) << runtime;
  EXPECT_EQ(runtime["deployment"]["version"], 2) << runtime;
  // The strict probe answers for the whole gateway: the runtime that came back is never what is
  // down, though the machine's own disk may be on a full build machine.
  base::Json health = base::Json::parse(Curl({base + "/api/health"}).out, nullptr, false);
  ASSERT_TRUE(health.is_object() && health["checks"].is_array()) << health;
  bool downBeside = false;
  for (const base::Json& check : health["checks"]) {
    if (check["name"] == "runtime") {
      EXPECT_EQ(check["status"], "ok") << health;
    } else if (check["status"] == "down") {
      downBeside = true;
    }
  }
  auto strict = Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/healthz?strict=1"});
  EXPECT_EQ(strict.out, downBeside ? "503" : "200") << strict.err << health;

  auto note = base::ReadFile(bootNote);
  ASSERT_TRUE(note) << "no boot note";
  base::Json doc = base::Json::parse(*note, nullptr, false);
  EXPECT_EQ(doc["version"], "2.5.2") << *note;
  const std::string startedAt = doc.value("startedAt", "");
  EXPECT_EQ(startedAt.size(), 20U) << *note;  // 2006-01-02T15:04:05Z
  EXPECT_TRUE(startedAt.ends_with("Z")) << *note;
  struct stat st {};
  ASSERT_EQ(::stat(bootNote.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(again.Terminate(), 0) << again.Output();

  // A run given a design runs that design, not the active deployment; the note is written too.
  ASSERT_TRUE(std::filesystem::remove(bootNote));
  RunningGateway design(dir_.Path(), {"run", "--listen", "127.0.0.1:0", "--data-dir", DataDir(),
                                      "--config", Write("p.json", kEmpty)});
  ASSERT_TRUE(design.WaitFor("configuration UI: ")) << design.Output();
  EXPECT_NE(design.Output().find("runtime started: project \"Plant\" version 0"), std::string::npos)
      << design.Output();
  EXPECT_EQ(design.Output().find("version 2"), std::string::npos) << design.Output();
  EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(bootNote); },
                                 std::chrono::seconds(10)));
  EXPECT_EQ(design.Terminate(), 0) << design.Output();
}

// Under nohup the process starts with SIGHUP ignored, and a closed terminal must not stop it.
TEST_F(ServeTest, SigHupIsIgnoredWhenTheProcessStartedIgnoringIt) {
  RunningGateway gw(dir_.Path(), {"run", "--listen", "127.0.0.1:0", "--data-dir", DataDir()}, {},
                    /*underNohup=*/true);
  ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
  const std::string base = "http://127.0.0.1:" + std::to_string(ManagementPort(gw.Output()));
  ASSERT_EQ(::kill(gw.Pid(), SIGHUP), 0);
  // A SIGHUP that is waited for starts the shutdown at once; these requests take far longer.
  for (int i = 0; i < 3; ++i) {
    auto health = Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/healthz"});
    EXPECT_EQ(health.out, "200") << gw.Output();
  }
  EXPECT_FALSE(gw.Exited());
  EXPECT_EQ(gw.Output().find("shutting down"), std::string::npos) << gw.Output();
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
}

// With --activation and no --config the design the installed-design record names runs; the
// link and the marker the console left beside it are taken into the record and the credential
// store before the engine starts it.
TEST_F(ServeTest, ActivationRunsTheRecordedDesignAndRecordsTheConsolesLink) {
  const std::filesystem::path data = DataDir();
  const std::filesystem::path folder = data / "designs/press";
  ASSERT_TRUE(base::MakeDirs(folder));
  const std::filesystem::path project = folder / "project.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      project,
      R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line"})"));
  ASSERT_TRUE(base::WriteFileAtomic(
      data / "current-design.json",
      R"({"config":")" + project.string() +
          R"(","installedAt":"2026-01-01T00:00:00Z","designId":"press","remoteAccessOff":true})"));
  ASSERT_TRUE(base::WriteFileAtomic(folder / "update.json",
                                    R"({"format":"tarveloquin-update","version":1,
    "server":"https://portal.example/device","projectId":"press","token":"tok-press"})"));
  ASSERT_TRUE(
      base::WriteFileAtomic(folder / "installed.json", R"({"designId":"press","flowVersion":3})"));

  RunningGateway gw(dir_.Path(), {"run", "--activation", "--listen", "127.0.0.1:0", "--no-ui",
                                  "--data-dir", DataDir()});
  ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
  const std::string out = gw.Output();
  const std::size_t recorded = out.find(
      "the design installed by the console was recorded (flow version 3); its link to "
      "https://portal.example/device stands");
  const std::size_t started = out.find("runtime started: project \"Press line\" version 0");
  ASSERT_NE(recorded, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(recorded, started) << out;
  EXPECT_EQ(out.find("no design installed yet"), std::string::npos) << out;
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();

  EXPECT_FALSE(std::filesystem::exists(folder / "update.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "installed.json"));
  auto record = base::ParseJson(base::ReadFile(data / "current-design.json").value_or(""));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["config"], project.string());
  EXPECT_EQ((*record)["flowVersion"], 3);
  EXPECT_EQ((*record)["updateServer"], "https://portal.example/device");
  EXPECT_EQ((*record)["projectId"], "press");
  EXPECT_EQ((*record)["remoteAccessOff"], true);
  ProcessResult keys = RunServeGateway({"secrets", "list", "--data-dir", DataDir()});
  EXPECT_NE(keys.out.find("update/token"), std::string::npos) << keys.out << keys.err;

  // Without a record there is nothing to run: the runtime waits for a design.
  std::filesystem::remove(data / "current-design.json");
  RunningGateway idle(dir_.Path(), {"run", "--activation", "--listen", "127.0.0.1:0", "--no-ui",
                                    "--data-dir", DataDir()});
  ASSERT_TRUE(idle.WaitFor("configuration UI: ")) << idle.Output();
  EXPECT_NE(idle.Output().find("no design installed yet"), std::string::npos) << idle.Output();
  EXPECT_EQ(idle.Output().find("runtime started"), std::string::npos) << idle.Output();
  EXPECT_EQ(idle.Terminate(), 0) << idle.Output();
}

// An install killed part way through its design write, at each of its steps: the next start puts
// back the design the record names and runs exactly it, with nothing of the write left. A design
// whose credential is not stored is refused at start as the install refuses it.
TEST_F(ServeTest, AStartAfterAKilledInstallRunsTheRecordedDesign) {
  const std::filesystem::path data = DataDir();
  const std::filesystem::path designs = data / "designs";
  const std::filesystem::path project = designs / "press" / "project.json";
  const std::string before =
      R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line"})";
  const std::string after =
      R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line 2"})";
  ASSERT_TRUE(api::WriteDesign(project.string(), {{"project.json", before}, {"a.csv", "1"}}));
  ASSERT_TRUE(api::ConfirmDesign(project.string()));
  ASSERT_TRUE(base::WriteFileAtomic(
      data / "current-design.json",
      R"({"config":")" + project.string() +
          R"(","installedAt":"2026-01-01T00:00:00Z","designId":"press","flowVersion":1})"));
  // Stopped after the first member (1), with the old folder stepped aside and the new one not yet
  // in place (3), and written whole but never confirmed by a start and a record (4).
  for (int stopAt : {1, 3, 4}) {
    SCOPED_TRACE(stopAt);
    int n = 0;
    auto st = api::WriteDesign(project.string(), {{"project.json", after}, {"a.csv", "2"}},
                               [&] { return n++ < stopAt; });
    EXPECT_EQ(static_cast<bool>(st), stopAt == 4);
    RunningGateway gw(dir_.Path(), {"run", "--activation", "--listen", "127.0.0.1:0", "--no-ui",
                                    "--data-dir", data.string()});
    ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
    EXPECT_NE(gw.Output().find("runtime started: project \"Press line\" version 0"),
              std::string::npos)
        << gw.Output();
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
    EXPECT_EQ(base::ReadFile(project).value_or(""), before);
    EXPECT_EQ(base::ReadFile(designs / "press" / "a.csv").value_or(""), "1");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(designs)) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"press"});
  }

  // Written with its record in the journal: a start keeps the new design when the install wrote
  // the record before it was killed, and otherwise puts the old one back with the record as it
  // was.
  const api::InstalledNote recordBefore = api::ReadInstalledNote(data);
  api::InstalledNote recordAfter = recordBefore;
  recordAfter.flowVersion = 2;
  recordAfter.installedAt = "2026-01-02T00:00:00Z";
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "not recorded");
    ASSERT_TRUE(api::WriteDesign(project.string(), {{"project.json", after}, {"a.csv", "2"}}, {},
                                 std::pair{recordBefore, recordAfter}));
    if (recorded) {
      ASSERT_TRUE(api::WriteInstalledNote(data, recordAfter));
    }
    RunningGateway gw(dir_.Path(), {"run", "--activation", "--listen", "127.0.0.1:0", "--no-ui",
                                    "--data-dir", data.string()});
    ASSERT_TRUE(gw.WaitFor("configuration UI: ")) << gw.Output();
    EXPECT_NE(gw.Output().find(recorded ? "runtime started: project \"Press line 2\" version 0"
                                        : "runtime started: project \"Press line\" version 0"),
              std::string::npos)
        << gw.Output();
    EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
    EXPECT_EQ(base::ReadFile(project).value_or(""), recorded ? after : before);
    EXPECT_EQ(api::ReadInstalledNote(data), recorded ? recordAfter : recordBefore);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(designs)) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"press"});
    if (recorded) {
      // Back to the first design for the next case.
      ASSERT_TRUE(api::WriteDesign(project.string(), {{"project.json", before}, {"a.csv", "1"}}));
      ASSERT_TRUE(api::ConfirmDesign(project.string()));
      ASSERT_TRUE(api::WriteInstalledNote(data, recordBefore));
    }
  }

  // A bearer token the credential store does not hold: refused before anything starts.
  ASSERT_TRUE(base::WriteFileAtomic(
      project,
      R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line",)"
      R"("destinations":[{"id":"h1","name":"Hook","type":"http","enabled":true,)"
      R"("config":{"url":"http://127.0.0.1:9/x","auth":"bearer"}}]})"));
  RunningGateway refused(dir_.Path(), {"run", "--activation", "--listen", "127.0.0.1:0", "--no-ui",
                                       "--data-dir", data.string()});
  EXPECT_NE(refused.AwaitExit(), 0) << refused.Output();
  EXPECT_NE(refused.Output().find("the token is not set in the secret store"), std::string::npos)
      << refused.Output();
  EXPECT_EQ(refused.Output().find("runtime started"), std::string::npos) << refused.Output();
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
