// A script node that opens a valve on a Modbus device (pymodbus's server) and is then stopped by
// whatever hostile built-in it is in: its onFailure function closes the valve again, on the
// device, whether the engine stopped the script or its process had to be ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "protocols/sequence/driver.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using namespace std::chrono_literals;

class ScriptUndoOnPeer : public ::testing::Test {
 public:
  void SetUp() override {
    auto port = peer.ReadLine();
    ASSERT_TRUE(port) << peer.Stderr();
    project::Device plc;
    plc.id = "plc";
    plc.name = "plc";
    plc.enabled = true;
    plc.protocol = "modbus-tcp";
    plc.host = "127.0.0.1";
    plc.port = std::stoi(*port);
    plc.unitId = 1;
    plc.limits = project::kDefaultDeviceLimits;
    plc.limits.timeoutMs = 1000;
    project::Device node;
    node.id = "s1";
    node.name = "Valves";
    node.protocol = "script";
    node.enabled = true;
    node.script = project::Script{.code = "return 0;",
                                  .tags = {{"valve", "valve"}},
                                  .writes = {{.tagId = "valve"}},
                                  .timeoutMs = 1000};
    devices = {plc, node};
    project::Tag valve;
    valve.tagId = "valve";
    valve.name = "valve";
    valve.source.deviceId = "plc";
    valve.source.registerType = "holding";
    valve.source.address = 7;
    valve.source.quantity = 1;
    valve.dataType = "uint16";
    valve.access = "rw";
    valve.enabled = true;
    valve.pollIntervalMs = 100;
    tags = {valve, NodeTag("cmd", "command"), NodeTag("result", "result", "string"),
            NodeTag("runs", "runs")};
  }

  static project::Tag NodeTag(std::string id, std::string path, std::string type = "float64") {
    project::Tag t;
    t.tagId = std::move(id);
    t.name = t.tagId;
    t.source.deviceId = "s1";
    t.source.path = std::move(path);
    t.dataType = std::move(type);
    t.access = "rw";
    t.enabled = true;
    return t;
  }

  // Starts the design with `code` as the script's body.
  void Start(engine::Engine& eng, const std::string& code) {
    project::Project p = project::New("plant");
    p.devices = project::List<project::Device>(devices);
    p.devices[1].script->code = code;
    p.tags = project::List<project::Tag>(tags);
    ASSERT_TRUE(eng.Start(p, 1));
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto runs = eng.Tags().Get("runs");
      auto v = eng.Tags().Get("valve");
      return runs && runs->quality == "GOOD" && v && v->quality == "GOOD";
    }));
  }

  // Runs the script once with `command`; its result record.
  base::Json RunOnce(engine::Engine& eng, int command) {
    engine::WriteOutcome started = eng.Write({}, "cmd", base::Json(command), "api", "tester");
    EXPECT_TRUE(started.status) << started.status.error().Message();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto result = eng.Tags().Get("result");
          return result && result->value.Text() != nullptr && !result->value.Text()->empty() &&
                 base::Json::parse(*result->value.Text()).value("command", 0) == command;
        },
        30s));
    auto result = eng.Tags().Get("result");
    if (!result || result->value.Text() == nullptr) return {};
    return base::Json::parse(*result->value.Text());
  }

  testing::PeerProcess peer{
      {testing::kPython,
       (testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py").string(), "tcp"}};
  std::vector<project::Device> devices;
  std::vector<project::Tag> tags;
};

std::string Repeated(std::string_view setup, std::string_view call, int times) {
  std::string code(setup);
  for (int i = 0; i < times; ++i) code += fmt::format("\n{};", call);
  return code;
}

TEST_F(ScriptUndoOnPeer, EveryHostileCaseClosesTheValveAgain) {
  const std::string open = "onFailure(() => write('valve', 0));\nwrite('valve', 1);\n";
  struct Case {
    std::string name;
    std::string code;
  };
  const Case cases[] = {
      {"indexOf of a long pattern", "'a'.repeat(5e7).indexOf('a'.repeat(100000) + 'b');"},
      // One the engine cannot stop: its process is ended and the undo runs in a fresh one.
      {"a built-in the engine cannot stop", "(7n ** 356000n).toString(3);"},
      {"a backtracking regular expression", "/(a+)+b/.test('a'.repeat(40));"},
      {"a regular expression over a long text", "/(a|aa)*b/.test('a'.repeat(1e6));"},
      // One whose compiling takes past the engine's data limit: its process dies by itself.
      {"a regular expression too large to compile",
       "new RegExp(Array.from({length: 2e5}, (_, i) => 'w' + i).join('|')).test('zz');"},
      {"straight-line parses",
       Repeated("const t = '\"' + 'a'.repeat(6e7) + '\"';", "JSON.parse(t)", 20)},
      {"a loop", "for (;;) {}"},
      {"a log loop", "for (;;) log('x');"},
  };
  testing::TempDir dir;
  auto log = std::make_shared<diag::Logger>(std::filesystem::path(), false);
  engine::Deps deps;
  deps.addRunServices = [](sources::Services& services) { services.Put(NewInterlock()); };
  engine::Engine eng(dir.Path(), log, {}, std::move(deps));
  int command = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Time from = base::SystemClock().Now();
    Start(eng, open + c.code);
    base::Json record = RunOnce(eng, ++command);
    EXPECT_EQ(record.value("command", 0), command);
    EXPECT_EQ(record.value("outcome", ""), "FAILED");
    EXPECT_EQ(record.value("onFailure", ""), "OK") << record.dump();
    // The device holds what the undo wrote, and the write log shows both writes reached it.
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto v = eng.Tags().Get("valve");
      return v && v->Number() == 0.0;
    }));
    std::vector<std::string> writes;
    for (const engine::WriteEvent& e : eng.Writes().Snapshot()) {
      if (e.tagId == "valve" && !(e.time < from)) {
        writes.push_back(fmt::format("{} {}", e.value.get<double>(), e.status));
      }
    }
    EXPECT_EQ(writes, (std::vector<std::string>{"1 ok", "0 ok"}));
    eng.Stop();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
