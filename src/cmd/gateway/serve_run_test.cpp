// The `run` command as a process, once it runs: the management API and HTTPS, a value delivered
// to a broker, the deployment resumed after a restart, SIGHUP under nohup, and the design an
// activation or a killed install leaves for the next start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <vector>

#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/gateway/serve.hpp"
#include "cmd/gateway/serve_fixture.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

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

// A broker with a subscriber to "plant/#", and the Modbus peer (holding register N holds
// 1000 + N, coil N is on when N % 3 is 0), for a headless run to poll and deliver.
struct PlantPeers {
  explicit PlantPeers(const std::filesystem::path& dir) : broker(dir / "broker") {}
  // Starts the broker and the subscriber and reads the peer's port.
  void Start() {
    ASSERT_TRUE(broker.Start()) << broker.Log();
    sub.emplace(broker.Port(), "plant/#");
    ASSERT_TRUE(sub->Ready());
    auto port = device.ReadLine();
    ASSERT_TRUE(port) << device.Stderr();
    devicePort = *port;
  }

  protocols::mqtt::testing::Broker broker;
  std::optional<protocols::mqtt::testing::Subscriber> sub;
  tarveloquin::testing::PeerProcess device{
      {testing::kPython,
       (testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py").string(), "tcp"}};
  std::string devicePort;
};

TEST_F(ServeTest, HeadlessRunDeliversAPolledValueToTheBroker) {
  if (!protocols::mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  // Holding register 5 of the Modbus peer holds 1005. The first value can reach the destination
  // before its broker connection is up; the disk buffer keeps it until then.
  PlantPeers peers(dir_.Path());
  ASSERT_NO_FATAL_FAILURE(peers.Start());
  auto& sub = *peers.sub;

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
      peers.devicePort, peers.broker.Port());
  RunningGateway gw(dir_.Path(),
                    {"run", "--config", Write("e2e.json", project), "--data-dir", DataDir()},
                    {{"TARVELOQUIN_TIME_SYNC", "off"}});
  auto message = sub.Next(std::chrono::seconds(30));
  ASSERT_TRUE(message) << gw.Output();
  EXPECT_TRUE(message->starts_with("plant/speed|")) << *message;
  EXPECT_NE(message->find("1005"), std::string::npos) << *message;
  EXPECT_EQ(gw.Terminate(), 0) << gw.Output();
}

// What `validate` passes, the run runs, and what the run would leave out, `validate` says. A plant
// of seven tags, with data types as people write them (aliases, capitals), passes without a word
// and every tag reaches the broker; each change below makes the run leave something out or
// refuse, and `validate` names it.
TEST_F(ServeTest, ValidateSaysWhatTheRunLeavesOutAndWhatItPassesRuns) {
  if (!protocols::mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  PlantPeers peers(dir_.Path());
  ASSERT_NO_FATAL_FAILURE(peers.Start());
  auto& sub = *peers.sub;

  auto tag = [](std::string id, std::string type, std::string registerType, int address,
                int quantity) {
    base::Json t = base::Json::object();
    t["tagId"] = id;
    t["name"] = id;
    t["enabled"] = true;
    t["dataType"] = type;
    t["byteOrder"] = "ABCD";
    t["pollIntervalMs"] = 200;
    t["source"] = base::Json{{"deviceId", "d1"},
                             {"registerType", registerType},
                             {"address", address},
                             {"quantity", quantity}};
    return t;
  };
  base::Json plant = base::Json::parse(fmt::format(
      R"({{"format":"tarveloquin-gateway-project","version":1,"id":"plant","name":"Plant",
  "devices":[{{"id":"d1","name":"Press","enabled":true,"protocol":"modbus-tcp",
    "host":"127.0.0.1","port":{},"unitId":1}}],
  "destinations":[{{"id":"o1","name":"Broker","type":"mqtt","enabled":true,
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}"}},"storeForward":{{"enabled":true}}}}],
  "routes":[{{"id":"r1","name":"Out","enabled":true,"destinationId":"o1",
    "topic":"plant/{{tag}}","selector":{{"all":true}}}}]}})",
      peers.devicePort, peers.broker.Port()));
  plant["tags"] = base::Json::array({
      tag("speed", "uint16", "holding", 0, 1),
      tag("flow", "float", "holding", 2, 2),
      tag("level", "FLOAT32", "holding", 4, 2),
      tag("pressure", "real", "holding", 6, 2),
      tag("running", "boolean", "coil", 0, 1),
      tag("count", "int32", "holding", 8, 2),
      tag("total", "double", "holding", 10, 4),
  });

  struct Case {
    std::string what;
    std::string pointer;  // the change
    base::Json value;     // null: the key is removed
    int status;
    std::string line;  // a line of the report
  };
  const std::vector<Case> cases = {
      {"a tag without enabled", "/tags/6/enabled", nullptr, 0,
       "  WARNING tag          total                    no \"enabled\" key, so this tag is off and "
       "is not polled; add \"enabled\": true to run it\n"},
      {"id in place of tagId", "/tags/1/id", "flow", 0,
       "unknown key \"id\": the gateway does not read it; did you mean \"tagId\"?\n"},
      {"an unknown key", "/tags/0/tagz", "x", 0,
       "  WARNING tag          speed                    unknown key \"tagz\": the gateway does not "
       "read it\n"},
      {"a newer format version", "/version", 2, 1,
       "  ERROR   project      Plant                    the project was written by a newer gateway "
       "(format version 2)\n"},
      {"an unknown data type", "/tags/1/dataType", "floatt", 1, "unknown data type \"floatt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Json changed = plant;
    const base::Json::json_pointer at(c.pointer);
    if (c.value.is_null()) {
      changed[at.parent_pointer()].erase(at.back());
    } else {
      changed[at] = c.value;
    }
    ProcessResult r =
        RunServeGateway({"validate", "--config", Write("changed.json", base::WriteJson(changed))});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  // The run refuses what `validate` calls an error, with the same words in its log.
  base::Json newer = plant;
  newer["version"] = 2;
  ProcessResult refused = RunServeGateway(
      {"run", "--config", Write("newer.json", base::WriteJson(newer)), "--data-dir", DataDir()},
      {.env = {{"TARVELOQUIN_TIME_SYNC", "off"}}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the project was written by a newer gateway (format version 2)"),
            std::string::npos)
      << refused.err;

  const std::string design = Write("plant.json", base::WriteJson(plant));
  ProcessResult checked = RunServeGateway({"validate", "--config", design});
  ASSERT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(checked.out, "0 error(s), 0 warning(s)\n");
  RunningGateway gw(dir_.Path(), {"run", "--config", design, "--data-dir", DataDir()},
                    {{"TARVELOQUIN_TIME_SYNC", "off"}});
  std::set<std::string> good;
  std::string seen;  // the last message, for the failure's text
  const std::set<std::string> all = {"speed",   "flow",  "level", "pressure",
                                     "running", "count", "total"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (good != all && std::chrono::steady_clock::now() < deadline) {
    auto message = sub.Next(std::chrono::seconds(5));
    if (!message) continue;
    seen = *message;
    auto payload = base::ParseJson(message->substr(message->find('{')));
    if (payload && payload->is_object() && (*payload)["quality"] == "GOOD") {
      good.insert((*payload)["tag"].get<std::string>());
    }
  }
  EXPECT_EQ(good, all) << seen << "\n" << gw.Output();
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
  // The strict probe answers for the whole gateway: nothing of the deployment that came back is
  // down, though the machine's own disk may be on a full build machine.
  base::Json health = base::Json::parse(Curl({base + "/api/health"}).out, nullptr, false);
  ASSERT_TRUE(health.is_object() && health["checks"].is_array()) << health;
  bool runtimeChecked = false;
  bool diskDown = false;
  for (const base::Json& check : health["checks"]) {
    if (check["name"] == "disk") {
      diskDown = check["status"] == "down";
    } else {
      EXPECT_NE(check["status"], "down") << health;
    }
    if (check["name"] == "runtime") {
      runtimeChecked = true;
      EXPECT_EQ(check["status"], "ok") << health;
    }
  }
  EXPECT_TRUE(runtimeChecked) << health;
  auto strict = Curl({"-o", "/dev/null", "-w", "%{http_code}", base + "/healthz?strict=1"});
  EXPECT_EQ(strict.out, diskDown ? "503" : "200") << strict.err << health;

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
