// The `run` command as a process: headless start-up, the settling of a killed self-update, one
// runtime per data directory, the listen-address rules, the fallback port, the validation gate and
// the shutdown on SIGTERM.
#include "cmd/gateway/serve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "cmd/gateway/serve_fixture.hpp"
#include "platform/host.hpp"
#include "platform/http_server.hpp"
#include "service/serving.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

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

}  // namespace
}  // namespace tarveloquin::cmd::gateway
