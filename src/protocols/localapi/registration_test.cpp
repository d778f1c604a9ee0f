// The "local-api" kind as the engine meets it: registered, built by the driver registry over the
// run's inbox, its listener attached for the run, published names turned into tags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "base/clock.hpp"
#include "project/catalogue.hpp"
#include "protocols/localapi/inbox.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

TEST(LocalApiKind, IsRegistered) {
  EXPECT_TRUE(sources::Supported("local-api"));
  EXPECT_TRUE(sources::EventDriven("local-api"));
  EXPECT_EQ(sources::AddressingOf("local-api"), sources::Addressing::kText);

  std::optional<adapter::Descriptor> d = adapter::Lookup("local-api");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "source");
  EXPECT_EQ(d->title, "Local API (publish)");
  EXPECT_EQ(d->version, "1.0.0");
  EXPECT_EQ(d->capabilities,
            (adapter::Capabilities{.connect = true, .read = true, .subscribe = true}));
  EXPECT_TRUE(d->configSchema.empty());
  EXPECT_TRUE(d->model.empty());

  auto description = project::FindProtocol("local-api");
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkAddress);
  project::Tag t;
  t.source.path = "level";
  EXPECT_TRUE(description->checkAddress(t));
  t.source.path = "  ";
  EXPECT_EQ(description->checkAddress(t).error().Message(),
            "a published value needs a \"tag\" name");
}

project::Device NodeDevice(std::string id, bool enabled = true) {
  project::Device d;
  d.id = std::move(id);
  d.name = "HTTP in " + d.id;
  d.protocol = "local-api";
  d.enabled = enabled;
  return d;
}

// One run of the kind's driver with a fake discovery, as the engine would drive it.
struct InboxRun {
  base::FakeClock clock;
  project::Project project;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  std::mutex mu;
  std::vector<project::Tag> discovered;
  std::vector<tags::Value> emitted;

  sources::Deps Deps() {
    sources::Deps deps;
    deps.clock = &clock;
    deps.services.Put<engine::LocalApiInbox>(inbox);
    deps.discover = [this](const project::Tag& tag) {
      std::lock_guard lock(mu);
      discovered.push_back(tag);
      return true;
    };
    return deps;
  }
  sources::Emit Emit() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu);
      emitted.push_back(std::move(v));
    };
  }
  std::vector<project::Tag> Discovered() {
    std::lock_guard lock(mu);
    return discovered;
  }
  // "<tagId>=<value>" of every value emitted, in order.
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const tags::Value& v : emitted) out.push_back(v.tagId + "=" + tags::FormatValue(v.value));
    return out;
  }
};

TEST(LocalApiKind, TheFactoryNeedsTheInbox) {
  InboxRun run;
  run.project.devices = project::List<project::Device>{NodeDevice("d1")};
  sources::Deps deps = run.Deps();
  deps.services.Put<engine::LocalApiInbox>(std::shared_ptr<engine::LocalApiInbox>());
  auto built = sources::BuildAll(run.project, deps);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "the local API inbox is not available in this runtime");
}

// The first value of a new name creates its tag, later ones update it; a configured tag receives
// the values of its path and proposes nothing; the end of the run detaches the inbox.
TEST(LocalApiKind, PublishedNamesBecomeTags) {
  InboxRun run;
  run.project.devices = project::List<project::Device>{NodeDevice("d1")};
  project::Tag level;
  level.tagId = "lvl";
  level.name = "Level";
  level.enabled = true;
  level.source.deviceId = "d1";
  level.source.path = "level";
  level.dataType = "int16";  // not used to convert: values arrive typed
  run.project.tags = project::List<project::Tag>{level};

  auto built = sources::BuildAll(run.project, run.Deps());
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  sources::Driver& driver = *(*built)[0].driver;
  base::CancelSource cancel;
  driver.Start(cancel.Get(), run.Emit());
  ASSERT_TRUE(testing::WaitUntil([&] { return run.inbox->Open(); }));
  auto statuses = driver.Status();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].link, "local API /v1/publish");
  EXPECT_EQ(statuses[0].state, "connected");

  ASSERT_TRUE(run.inbox->Publish("temp", 21.5));
  ASSERT_TRUE(run.inbox->Publish("temp", 22));
  ASSERT_TRUE(run.inbox->Publish("level", 3));
  ASSERT_TRUE(run.inbox->Publish("on", true));
  ASSERT_TRUE(run.inbox->Publish("mode", "auto"));
  EXPECT_THAT(run.Emitted(), ::testing::ElementsAre("d1:temp=21.5", "d1:temp=22", "lvl=3",
                                                    "d1:on=true", "d1:mode=auto"));
  std::vector<project::Tag> found = run.Discovered();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].tagId, "d1:temp");
  EXPECT_EQ(found[0].dataType, "float64");
  EXPECT_EQ(found[0].access, "r");
  EXPECT_EQ(found[1].dataType, "bool");
  EXPECT_EQ(found[2].dataType, "ascii");

  cancel.Cancel();
  driver.Close();
  EXPECT_FALSE(run.inbox->Open());
  EXPECT_FALSE(run.inbox->Publish("temp", 1));
}

// Without an enabled "local-api" device nothing attaches, so publishing has nowhere to go.
TEST(LocalApiKind, ADisabledDeviceAttachesNothing) {
  InboxRun run;
  run.project.devices = project::List<project::Device>{NodeDevice("d1", false)};
  auto built = sources::BuildAll(run.project, run.Deps());
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_TRUE(built->empty());
  EXPECT_FALSE(run.inbox->Open());
}

}  // namespace
}  // namespace tarveloquin::protocols::localapi
