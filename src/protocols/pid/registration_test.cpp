// The "pid" kind as the engine meets it: registered, built by the driver registry, run as the
// generic pushed driver's listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "adapter/registry.hpp"
#include "base/clock.hpp"
#include "project/catalogue.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::pid {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

TEST(RegistrationTest, RegistersTheKind) {
  EXPECT_TRUE(sources::Supported("pid"));
  EXPECT_TRUE(sources::EventDriven("pid"));
  EXPECT_EQ(sources::AddressingOf("pid"), sources::Addressing::kText);

  std::optional<adapter::Descriptor> d = adapter::Lookup("pid");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "source");
  EXPECT_EQ(d->title, "PID loop");
  EXPECT_EQ(d->version, "1.0.0");
  EXPECT_EQ(d->capabilities, (adapter::Capabilities{
                                 .connect = true, .read = true, .write = true, .subscribe = true}));
  std::vector<std::string> keys;
  for (const adapter::Field& f : d->configSchema) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kp", "ti", "td", "action", "cycleMs", "cvMin", "cvMax",
                                            "failsafe", "pvTimeoutMs"}));
  EXPECT_TRUE(d->configSchema[0].required);
  EXPECT_EQ(d->configSchema[7].options, (std::vector<std::string>{"hold", "value"}));
  EXPECT_EQ(d->configSchema[8].defaultValue, base::Json(5000));

  auto description = project::FindProtocol("pid");
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkAddress);
  project::Tag t;
  t.source.path = " Error ";
  EXPECT_TRUE(description->checkAddress(t));
  t.source.path = "speed";
  EXPECT_EQ(description->checkAddress(t).error().Message(),
            "a PID loop's tag is cv, status or error, not \"speed\"");
}

project::Tag LoopTag(std::string id, std::string deviceId, std::string path) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(deviceId);
  t.source.path = std::move(path);
  t.dataType = "float64";
  return t;
}

project::Device LoopDevice(std::string id, std::string name, int cycleMs) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.protocol = "pid";
  d.enabled = true;
  project::PIDLoop l;
  l.pv.tagId = "pv";
  l.sp.value = 50;
  l.mode.value = false;
  l.manualCv.value = 30;
  l.kp = 1;
  l.cycleMs = cycleMs;
  l.cvMax = 100;
  l.writeTagIds = {"valve"};
  d.pid = l;
  return d;
}

struct KindRun {
  base::FakeClock clock;
  tags::Store store{clock};
  testing::TempDir dir;
  project::Project project;

  std::mutex mu;
  std::vector<std::string> writes;  // "source user tag value"
  std::vector<std::string> logs;

  sources::Deps Deps(bool withTags = true) {
    sources::Deps deps;
    deps.tags = withTags ? &store : nullptr;
    deps.dataDir = dir.Path().string();
    deps.clock = &clock;
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu);
      logs.push_back(fmt::format("{} {}", level, message));
    };
    deps.writeAs = [this](std::string_view source) -> sources::WriteFunc {
      return [this, source = std::string(source)](const base::Context&, std::string_view tagId,
                                                  const base::Json& value,
                                                  std::string_view user) -> base::Status {
        std::lock_guard lock(mu);
        writes.push_back(fmt::format("{} {} {} {}", source, user, tagId, value.dump()));
        return {};
      };
    };
    return deps;
  }

  std::vector<std::string> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
};

TEST(RegistrationTest, TheFactoryNeedsTheTagStore) {
  KindRun run;
  run.project.devices = project::List<project::Device>{LoopDevice("l1", "Loop 1", 1000)};
  auto built = sources::BuildAll(run.project, run.Deps(false));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "the tag store is not available to PID loops in this runtime");
}

TEST(RegistrationTest, ATagMustAddressCvStatusOrError) {
  KindRun run;
  run.project.devices = project::List<project::Device>{LoopDevice("l1", "Loop 1", 1000)};
  run.project.tags = project::List<project::Tag>{LoopTag("t1", "l1", "output")};
  auto built = sources::BuildAll(run.project, run.Deps());
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().Message(),
              HasSubstr("a PID loop's tag is cv, status or error, not \"output\""));
}

// A loop publishes its three tags, writes through the write bound to "pid" as "PID <name>", and
// shows its cycle as its link. A device without settings fails to bind; one whose identifier
// cannot name a file runs without a state file and writes nothing outside the folder "pid".
TEST(RegistrationTest, LoopsRunOnThePushedDriver) {
  KindRun run;
  run.project.devices = project::List<project::Device>{LoopDevice("l1", "Loop 1", 50),
                                                       LoopDevice("../l2", "Loop 2", 100),
                                                       LoopDevice("l3", "Loop 3", 1000)};
  run.project.devices[2].pid.reset();
  run.project.tags =
      project::List<project::Tag>{LoopTag("cv1", "l1", "cv"), LoopTag("st1", "l1", "STATUS"),
                                  LoopTag("err1", "l1", "error"), LoopTag("cv2", "../l2", "cv")};
  run.store.Update({.tagId = "pv", .value = 45.0, .quality = tags::kGood});
  run.store.Update({.tagId = "valve", .value = 0.0, .quality = tags::kGood});

  auto built = sources::BuildAll(run.project, run.Deps());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  sources::Driver& driver = *(*built)[0].driver;
  std::mutex mu;
  std::vector<tags::Value> emitted;
  base::CancelSource cancel;
  driver.Start(cancel.Get(), [&](tags::Value v) {
    std::lock_guard lock(mu);
    emitted.push_back(std::move(v));
  });
  auto valueOf = [&](std::string_view tagId) -> std::optional<tags::Value> {
    std::lock_guard lock(mu);
    for (auto it = emitted.rbegin(); it != emitted.rend(); ++it) {
      if (it->tagId == tagId) return *it;
    }
    return std::nullopt;
  };

  // Two loops and the failed bind sleep, each beside a silence watch.
  ASSERT_TRUE(run.clock.WaitForSleepers(6));
  run.clock.Advance(seconds(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return valueOf("err1") && valueOf("cv2"); }));
  EXPECT_EQ(valueOf("cv1")->value, tags::AnyValue(30.0));
  EXPECT_EQ(valueOf("cv1")->quality, tags::kGood);
  EXPECT_EQ(valueOf("st1")->value, tags::AnyValue("OK"));
  EXPECT_EQ(valueOf("err1")->value, tags::AnyValue(5.0));
  ASSERT_TRUE(testing::WaitUntil([&] { return run.Writes().size() >= 2; }));
  EXPECT_THAT(run.Writes(), ::testing::UnorderedElementsAre("pid PID Loop 1 valve 30.0",
                                                            "pid PID Loop 2 valve 30.0"));

  std::vector<device::Status> statuses = driver.Status();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].link, "PID loop every 1000 ms");
  EXPECT_EQ(statuses[1].link, "PID loop every 100 ms");
  EXPECT_EQ(statuses[2].state, "error");
  EXPECT_EQ(statuses[2].lastError, "device \"Loop 3\" has no PID loop");

  cancel.Cancel();
  driver.Close();

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dir.Path())) {
    if (entry.is_regular_file()) {
      files.push_back(std::filesystem::relative(entry.path(), run.dir.Path()).string());
    }
  }
  EXPECT_EQ(files, std::vector<std::string>{"pid/l1.json"});
  std::vector<std::string> logs = run.Logs();
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) {
                      return l.starts_with("warning pid Loop 2: the loop keeps no state file");
                    }),
      1);
}

}  // namespace
}  // namespace tarveloquin::protocols::pid
