#include "protocols/sequence/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "protocols/sequence/node_fixtures.hpp"
#include "sources/registry.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

project::Device NodeDevice(std::string id, std::string name, std::string protocol = "sequence") {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.protocol = std::move(protocol);
  d.enabled = true;
  return d;
}

project::Tag NodeTag(std::string id, std::string deviceId, std::string path, std::string name = "",
                     std::string dataType = "float64") {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = name.empty() ? t.tagId : std::move(name);
  t.source.deviceId = std::move(deviceId);
  t.source.path = std::move(path);
  t.dataType = std::move(dataType);
  t.enabled = true;
  t.access = "rw";
  return t;
}

project::SequenceStep WriteStep(std::string tagId) {
  project::SequenceStep s;
  s.type = "write";
  s.tagId = std::move(tagId);
  return s;
}

TEST(NodeNames, ShowTheDeviceBeforeTheTag) {
  project::Project p;
  p.devices = {NodeDevice("a", "A"), NodeDevice("b", "B"), NodeDevice("n", "")};
  p.tags = {NodeTag("t1", "a", "x", "Level"), NodeTag("t2", "b", "x", "Level"),
            NodeTag("t3", "gone", "x", "Orphan"), NodeTag("t4", "n", "x", "Nameless")};
  TagNames names = NamesOf(p);
  EXPECT_EQ(names.Name("t1"), "A.Level");
  EXPECT_EQ(names.Name("t2"), "B.Level");
  EXPECT_EQ(names.Name("t3"), "Orphan");
  EXPECT_EQ(names.Name("t4"), "Nameless");
  EXPECT_EQ(names.Name("t9"), "t9");
  EXPECT_EQ(names.deviceOf.at("t3"), "gone");
}

TEST(NodeTargets, AreTheDevicesItsWriteStepsWrite) {
  const std::map<std::string, std::string, std::less<>> deviceOf = {
      {"v1", "plc-2"}, {"v2", "plc-2"}, {"v3", "plc-1"}, {"v4", "plc-3"}};
  project::SequenceStep wait;
  wait.type = "wait";
  project::SequenceStep capital = WriteStep("v4");
  capital.type = "Write";
  struct Case {
    const char* name;
    std::vector<project::SequenceStep> steps, onFailure;
    std::vector<std::string> targets;
  } cases[] = {
      {"one device", {WriteStep("v1"), WriteStep("v2")}, {}, {"plc-2"}},
      {"On failure counts", {WriteStep("v1")}, {WriteStep("v3")}, {"plc-1", "plc-2"}},
      {"unknown tag", {WriteStep("nope"), WriteStep("v3")}, {}, {"plc-1"}},
      {"no writes", {wait, capital}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::Sequence seq;
    seq.steps.assign(c.steps.begin(), c.steps.end());
    seq.onFailure = c.onFailure;
    EXPECT_EQ(Targets(deviceOf, seq), c.targets);
  }
}

// A driver of one kind over a small project, with the stub run.
class NodeDriverTest : public ::testing::Test {
 protected:
  NodeDriverTest() {
    project::Device seq = NodeDevice("s1", "Filler");
    seq.sequence = project::Sequence();
    seq.sequence->steps.resize(3);
    project_.devices = {seq, NodeDevice("s2", "Bare"), NodeDevice("c1", "Calc", "script"),
                        NodeDevice("c2", "Good", "script")};
    project_.devices[2].script = project::Script();
    project_.devices[3].script = project::Script{.code = "return 1"};
    project_.tags = {NodeTag("cmd", "s1", " Command "), NodeTag("st", "s1", "status"),
                     NodeTag("bare", "s2", "command"), NodeTag("out", "c1", "out:total")};
    deps_.tags = &store_;
    deps_.clock = &clock_;
    deps_.logf = record_.Log();
  }

  base::Result<std::unique_ptr<sources::Driver>> Build(std::string_view kind,
                                                       std::vector<project::Device> devices) {
    return NewDriver(kind, project_, devices, deps_, stub_.Fn());
  }
  // The status of every device once none is connecting any more.
  std::vector<device::Status> Settled(sources::Driver& driver) {
    std::vector<device::Status> out;
    EXPECT_TRUE(testing::WaitUntil([&] {
      out = driver.Status();
      for (const auto& s : out) {
        if (s.state != device::kStateConnected && s.state != device::kStateError) return false;
      }
      return true;
    }));
    return out;
  }

  base::FakeClock clock_;
  tags::Store store_{clock_};
  sources::Deps deps_;
  project::Project project_;
  fixtures::Recorder record_;
  fixtures::StubRun stub_;
};

TEST_F(NodeDriverTest, NeedsTheTagStore) {
  deps_.tags = nullptr;
  auto built = Build("script", {project_.devices[2]});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "the tag store is not available to a script in this runtime");
}

TEST_F(NodeDriverTest, RefusesATagThatIsNotOneOfItsWords) {
  project_.tags.push_back(NodeTag("bad", "s1", "state", "Odd"));
  auto built = Build("sequence", {project_.devices[0]});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(),
            "device \"Filler\" tag \"Odd\": a sequence's tag is command, status, step, message, "
            "runs, result, not \"state\"");
}

TEST_F(NodeDriverTest, BindsARunnerPerDeviceOrSaysWhy) {
  auto sequences = Build("sequence", {project_.devices[0], project_.devices[1]});
  ASSERT_TRUE(sequences) << sequences.error().Message();
  auto scripts = Build("script", {project_.devices[2], project_.devices[3]});
  ASSERT_TRUE(scripts) << scripts.error().Message();
  base::CancelSource cancel;
  (*sequences)->Start(cancel.Get(), [](tags::Value) {});
  (*scripts)->Start(cancel.Get(), [](tags::Value) {});

  std::vector<device::Status> seq = Settled(**sequences);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].link, "sequence of 3 steps");
  EXPECT_EQ(seq[0].state, device::kStateConnected);
  EXPECT_EQ(seq[1].link, "sequence of 0 steps");
  EXPECT_EQ(seq[1].lastError, "device \"Bare\" has no sequence");
  std::vector<device::Status> script = Settled(**scripts);
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[0].link, "script");
  EXPECT_EQ(script[0].lastError, "script Calc: the script is empty");
  EXPECT_EQ(script[1].state, device::kStateConnected);
  EXPECT_EQ(script[1].lastError, "");
  (*sequences)->Close();
  (*scripts)->Close();
}

TEST_F(NodeDriverTest, CommandWritesBecomeRunRequests) {
  auto built = Build("sequence", {project_.devices[0], project_.devices[1]});
  ASSERT_TRUE(built) << built.error().Message();
  auto* writer = dynamic_cast<sources::Writer*>(built->get());
  ASSERT_NE(writer, nullptr);
  auto request = [&](std::string_view tagId, base::Json value) {
    sources::WriteRequest r;
    for (const auto& t : project_.tags) {
      if (t.tagId == tagId) r.tag = t;
    }
    r.value = std::move(value);
    return r;
  };

  base::Status early = writer->Write({}, request("cmd", 1));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "it is not running");

  base::CancelSource cancel;
  (*built)->Start(cancel.Get(), [](tags::Value) {});
  Settled(**built);
  base::Status status = writer->Write({}, request("st", 1));
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), sources::kReadOnly));
  EXPECT_EQ(status.error().Message(),
            "read-only: a sequence or script takes commands on its command tag only");
  EXPECT_EQ(writer->Write({}, request("bare", 1)).error().Message(), "it is not running");

  ASSERT_TRUE(writer->Write(base::Context().WithRequestId("req-7"), request("cmd", 42)));
  ASSERT_TRUE(stub_.WaitForRuns(1));
  const Command run = stub_.Commands().front();
  EXPECT_EQ(FormatCommand(run.value), "42");
  EXPECT_EQ(run.source, "a write to its command tag");
  EXPECT_EQ(run.id, "req-7");
  (*built)->Close();
}

// The kinds as registered give every run an interlock of its own.
TEST(NodeRegistration, EveryRunGetsANewInterlock) {
  sources::Services first;
  sources::Services second;
  sources::FileRunServices(first);
  sources::FileRunServices(second);
  ASSERT_NE(first.Get<Interlock>(), nullptr);
  ASSERT_NE(second.Get<Interlock>(), nullptr);
  EXPECT_NE(first.Get<Interlock>(), second.Get<Interlock>());
}

// Through the engine's one door for writes, with the kinds as the program registers them.
TEST(NodeThroughEngine, StatusIsReadOnlyAndACommandStartsARun) {
  testing::TempDir dir;
  auto log = std::make_shared<diag::Logger>(std::filesystem::path(), false);
  engine::Deps deps;
  int interlocks = 0;
  deps.addRunServices = [&interlocks](sources::Services& services) {
    ++interlocks;
    services.Put(NewInterlock());
  };
  engine::Engine eng(dir.Path(), log, {}, std::move(deps));

  project::Project p = project::New("plant");
  project::Device seq = NodeDevice("s1", "Filler");
  seq.sequence = project::Sequence();
  p.devices = {seq};
  p.tags = {NodeTag("cmd", "s1", " COMMAND "), NodeTag("st", "s1", "status", "", "string"),
            NodeTag("runs", "s1", "runs")};
  ASSERT_TRUE(eng.Start(p, 1));
  EXPECT_EQ(interlocks, 1);
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto runs = eng.Tags().Get("runs");
    return runs && runs->quality == "GOOD";
  }));

  engine::WriteOutcome refused = eng.Write({}, "st", base::Json("OK"), "api", "tester");
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(base::Is(refused.status.error(), adapter::kWriteRefused));
  EXPECT_EQ(refused.event.status, engine::kWriteRefusedStatus);

  engine::WriteOutcome started = eng.Write({}, "cmd", base::Json(5), "api", "tester");
  ASSERT_TRUE(started.status) << started.status.error().Message();
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto runs = eng.Tags().Get("runs");
    return runs && runs->Number() == 1.0;
  }));
  eng.Stop();
}

// A script run through the engine: its write goes through the engine's door to another node, and
// its result record carries the script's name, the failure line and the onFailure word.
TEST(NodeThroughEngine, AScriptRunWritesAndRecordsItsEnd) {
  testing::TempDir dir;
  auto log = std::make_shared<diag::Logger>(std::filesystem::path(), false);
  engine::Deps deps;
  deps.addRunServices = [](sources::Services& services) { services.Put(NewInterlock()); };
  engine::Engine eng(dir.Path(), log, {}, std::move(deps));

  project::Project p = project::New("plant");
  project::Device seq = NodeDevice("s1", "Filler");
  seq.sequence = project::Sequence();
  project::Device calc = NodeDevice("c1", "Calc", "script");
  calc.script = project::Script{.code =
                                    "onFailure((m) => log('recovering after: ' + m));\n"
                                    "write('filler', command);\n"
                                    "publish('total', command * 2);\n"
                                    "fail('stop at ' + command);",
                                .tags = {{"Filler", "cmd"}},
                                .writes = {{.tagId = "cmd"}},
                                .outputs = {{.name = "total"}}};
  p.devices = {seq, calc};
  p.tags = {NodeTag("cmd", "s1", "command"),     NodeTag("runs", "s1", "runs"),
            NodeTag("ccmd", "c1", "command"),    NodeTag("cres", "c1", "result", "", "string"),
            NodeTag("total", "c1", "out:total"), NodeTag("cruns", "c1", "runs")};
  ASSERT_TRUE(eng.Start(p, 1));
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto runs = eng.Tags().Get("runs");
    auto scriptRuns = eng.Tags().Get("cruns");
    return runs && runs->quality == "GOOD" && scriptRuns && scriptRuns->quality == "GOOD";
  }));

  engine::WriteOutcome started = eng.Write({}, "ccmd", base::Json(5), "api", "tester");
  ASSERT_TRUE(started.status) << started.status.error().Message();
  std::optional<tags::Value> result;
  ASSERT_TRUE(testing::WaitUntil([&] {
    result = eng.Tags().Get("cres");
    return result && result->value.Text() != nullptr;
  }));
  base::Json record = base::Json::parse(*result->value.Text());
  EXPECT_EQ(record["script"], "Calc");
  EXPECT_EQ(record["outcome"], "FAILED");
  EXPECT_EQ(record["message"], "stop at 5; its onFailure function ran");
  EXPECT_EQ(record["line"], 4);
  EXPECT_EQ(record["onFailure"], "OK");
  EXPECT_FALSE(record.contains("step"));
  // The script's write started a run of the other node; its output was published.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto runs = eng.Tags().Get("runs");
    return runs && runs->Number() == 1.0;
  }));
  EXPECT_EQ(eng.Tags().Get("total")->Number(), 10.0);
  std::vector<std::string> origins;
  for (const engine::WriteEvent& e : eng.Writes().Snapshot()) {
    origins.push_back(fmt::format("{} {} {} {}", e.source, e.tagId, e.user, e.status));
  }
  EXPECT_THAT(origins, ElementsAre("api ccmd tester ok", "sequence cmd Script Calc ok"));
  eng.Stop();
}

// A script's time-out starts once its engine is ready: a node with a short time-out runs OK on
// its first run right after the design starts, and on the run after one whose engine had to be
// ended; a run is never reported OK past its time-out.
TEST(NodeThroughEngine, AShortTimeOutIsTheScriptsOwnFromItsFirstRun) {
  testing::TempDir dir;
  auto log = std::make_shared<diag::Logger>(std::filesystem::path(), false);
  engine::Deps deps;
  deps.addRunServices = [](sources::Services& services) { services.Put(NewInterlock()); };
  engine::Engine eng(dir.Path(), log, {}, std::move(deps));

  project::Project p = project::New("plant");
  project::Device node = NodeDevice("c1", "Quick", "script");
  node.script = project::Script{.code =
                                    "if (command == 1) (7n ** 356000n).toString(3);\n"
                                    "return 'done';",
                                .timeoutMs = 300};
  p.devices = {node};
  p.tags = {NodeTag("ccmd", "c1", "command"), NodeTag("cres", "c1", "result", "", "string"),
            NodeTag("cruns", "c1", "runs")};
  ASSERT_TRUE(eng.Start(p, 1));
  auto run = [&](int command, double n) {
    engine::WriteOutcome started = eng.Write({}, "ccmd", base::Json(command), "api", "tester");
    EXPECT_TRUE(started.status) << started.status.error().Message();
    base::Json record;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          auto result = eng.Tags().Get("cres");
          if (!result || result->value.Text() == nullptr || result->value.Text()->empty()) {
            return false;
          }
          record = base::Json::parse(*result->value.Text());
          return record.value("run", 0.0) == n;
        },
        std::chrono::seconds(30)));
    return record;
  };
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto runs = eng.Tags().Get("cruns");
    return runs && runs->quality == "GOOD";
  }));
  base::Json first = run(0, 1);
  EXPECT_EQ(first.value("outcome", ""), "OK") << first.dump();
  EXPECT_EQ(first.value("message", ""), "done");
  // Stuck in one built-in the engine cannot stop, past its time-out: its engine is ended.
  base::Json stuck = run(1, 2);
  EXPECT_EQ(stuck.value("outcome", ""), "FAILED");
  EXPECT_EQ(stuck.value("message", ""), "timed out after 300ms");
  base::Json after = run(0, 3);
  EXPECT_EQ(after.value("outcome", ""), "OK") << after.dump();
  EXPECT_EQ(after.value("message", ""), "done");
  eng.Stop();
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
