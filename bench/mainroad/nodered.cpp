#include "mainroad/nodered.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::mainroad {

namespace {

namespace fs = std::filesystem;

fs::path RedScript(const fs::path& dir) { return dir / "node_modules/node-red/red.js"; }

// The registers of every device that changed since its last read, one message each. Keyed by the
// read node's topic (the device name), so one function node serves every device.
constexpr std::string_view kChangesOnly = R"(const seen = context.get('seen') || {};
const last = seen[msg.topic] || (seen[msg.topic] = []);
const out = [];
const regs = msg.payload;
for (let i = 0; i < regs.length; i++) {
  if (last[i] !== regs[i]) {
    last[i] = regs[i];
    out.push({topic: PREFIX + '/' + msg.topic + '/T' + i, payload: '{"value":' + regs[i] + '}'});
  }
}
context.set('seen', seen);
return [out];)";

// A node with a place on the tab (x, y) is a flow node; one without is a configuration node.
std::string Flow(const std::vector<int>& ports, int registers, int pollMs, int brokerPort,
                 const std::string& prefix) {
  base::Json flow = base::Json::array();
  flow.push_back({{"id", "tab"}, {"type", "tab"}, {"label", "Bench"}});
  flow.push_back({{"id", "broker"},
                  {"type", "mqtt-broker"},
                  {"name", "Broker"},
                  {"broker", "127.0.0.1"},
                  {"port", std::to_string(brokerPort)},
                  {"clientid", "bench-nodered"},
                  {"autoConnect", true},
                  {"usetls", false},
                  {"protocolVersion", "4"},
                  {"keepalive", "60"},
                  {"cleansession", true}});
  std::string code(kChangesOnly);
  code = fmt::format("const PREFIX = '{}';\n{}", prefix, code);
  flow.push_back({{"id", "changes"},
                  {"type", "function"},
                  {"z", "tab"},
                  {"x", 400},
                  {"y", 40},
                  {"name", "changed registers"},
                  {"func", code},
                  {"outputs", 1},
                  {"wires", base::Json::array({base::Json::array({"publish"})})}});
  flow.push_back({{"id", "publish"},
                  {"type", "mqtt out"},
                  {"z", "tab"},
                  {"x", 600},
                  {"y", 40},
                  {"name", "publish"},
                  {"topic", ""},
                  {"qos", "1"},
                  {"retain", "false"},
                  {"broker", "broker"},
                  {"wires", base::Json::array()}});
  for (std::size_t d = 0; d < ports.size(); ++d) {
    const std::string client = fmt::format("client{}", d);
    flow.push_back({{"id", client},
                    {"type", "modbus-client"},
                    {"name", fmt::format("Dev{}", d)},
                    {"clienttype", "tcp"},
                    {"bufferCommands", true},
                    {"stateLogEnabled", false},
                    {"queueLogEnabled", false},
                    {"failureLogEnabled", true},
                    {"tcpHost", "127.0.0.1"},
                    {"tcpPort", std::to_string(ports[d])},
                    {"tcpType", "DEFAULT"},
                    {"serialPort", "/dev/null"},
                    {"serialType", "RTU-BUFFERD"},
                    {"serialBaudrate", "9600"},
                    {"serialDatabits", "8"},
                    {"serialStopbits", "1"},
                    {"serialParity", "none"},
                    {"serialConnectionDelay", "100"},
                    {"serialAsciiResponseStartDelimiter", "0x3A"},
                    {"unit_id", "1"},
                    {"commandDelay", "1"},
                    {"clientTimeout", "2000"},
                    {"reconnectOnTimeout", true},
                    {"reconnectTimeout", "2000"},
                    {"parallelUnitIdsAllowed", true},
                    {"showErrors", false},
                    {"showWarnings", true},
                    {"showLogs", false}});
    flow.push_back(
        {{"id", fmt::format("read{}", d)},
         {"type", "modbus-read"},
         {"z", "tab"},
         {"x", 150},
         {"y", 40 + 40 * static_cast<int>(d)},
         {"name", fmt::format("read Dev{}", d)},
         {"topic", fmt::format("Dev{}", d)},
         {"showStatusActivities", false},
         {"logIOActivities", false},
         {"showErrors", false},
         {"showWarnings", false},
         {"unitid", "1"},
         {"dataType", "HoldingRegister"},
         {"adr", "0"},
         {"quantity", std::to_string(registers)},
         {"rate", std::to_string(pollMs)},
         {"rateUnit", "ms"},
         {"delayOnStart", false},
         {"enableDeformedMessages", false},
         {"startDelayTime", ""},
         {"server", client},
         {"useIOFile", false},
         {"ioFile", ""},
         {"useIOForPayload", false},
         {"emptyMsgOnFail", false},
         {"wires", base::Json::array({base::Json::array({"changes"}), base::Json::array()})}});
  }
  return flow.dump();
}

}  // namespace

std::string InstallNodeRed(const fs::path& dir) {
  if (fs::exists(RedScript(dir)) && fs::exists(dir / "node_modules/node-red-contrib-modbus")) {
    return {};
  }
  fs::create_directories(dir);
  // node-red-contrib-modbus 5.45 and later name their modbus-serial fork by an address outside the
  // npm registry; the registry's modbus-serial 8, which the fork follows, takes its place.
  std::ofstream(dir / "package.json") << R"({"name": "mainroad-nodered", "private": true,
  "dependencies": {"node-red": "^4.1.0", "node-red-contrib-modbus": "^5.45.0"},
  "overrides": {"@openp4nr/modbus-serial": "npm:modbus-serial@^8.0.0"}}
)";
  testing::ProcessOptions opts;
  opts.timeout = std::chrono::minutes(15);
  auto r = testing::RunProcess(
      {"npm", "install", "--no-audit", "--no-fund", "--prefix", dir.string()}, opts);
  std::ofstream(dir / "npm.log") << r.out << r.err;
  if (r.status != 0 || !fs::exists(RedScript(dir))) {
    return fmt::format("npm install failed (status {}), see {}", r.status,
                       (dir / "npm.log").string());
  }
  return {};
}

NodeRed::NodeRed(const fs::path& installDir, const fs::path& userDir, const std::vector<int>& ports,
                 int registers, int pollMs, int brokerPort, const std::string& prefix)
    : logFile_(userDir / "node-red.log") {
  fs::create_directories(userDir);
  std::ofstream(userDir / "flows.json") << Flow(ports, registers, pollMs, brokerPort, prefix);
  std::ofstream(userDir / "settings.js") << fmt::format(
      R"(module.exports = {{
  uiHost: "127.0.0.1",
  uiPort: {},
  flowFile: "flows.json",
  credentialSecret: false,
  diagnostics: {{enabled: false}},
  telemetry: {{enabled: false}},
  logging: {{console: {{level: "info", metrics: false, audit: false}}}},
  functionGlobalContext: {{}},
}};
)",
      testing::FreePort());
  std::vector<std::string> args = {"node",       RedScript(installDir).string(),
                                   "--userDir",  userDir.string(),
                                   "--settings", (userDir / "settings.js").string()};
  pid_ = testing::SpawnWithOutput(std::move(args), {}, logFile_);
}

NodeRed::~NodeRed() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

std::string NodeRed::Output() const {
  std::ifstream in(logFile_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool NodeRed::Exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool NodeRed::WaitStarted() {
  testing::WaitUntil(
      [&] { return Output().find("Started flows") != std::string::npos || Exited(); },
      std::chrono::seconds(120));
  return !Exited() && Output().find("Started flows") != std::string::npos;
}

void NodeRed::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!testing::WaitUntil([&] { return Exited(); }, std::chrono::seconds(20))) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

}  // namespace tarveloquin::mainroad
