// Heap allocations of the value path inside the engine: a polled value from the driver's emit to
// the tag store's listeners, and a pass of the stale watchdog. A program of its own: it replaces
// the global operator new to count, which the other engine tests need not carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "engine/engine.hpp"
#include "engine/watchdog.hpp"
#include "sources/registry.hpp"
#include "support/counting_new.hpp"
#include "support/testsupport.hpp"
#include "support/value_path.hpp"

namespace tarveloquin::engine {
namespace {

// One device whose tags have texts too long to be kept inside a string, one on-change route to
// every tag.
project::Project LongTextsProject(int tagCount) {
  project::Project p = project::New("Plant");
  project::Device d;
  d.id = "3f2a9c1e-4b7d-4e0a-9c1f-000000000001";
  d.name = "Press 2";
  d.protocol = "alloc-held";
  d.enabled = true;
  p.devices.push_back(d);
  for (int i = 0; i < tagCount; ++i) {
    project::Tag t;
    t.tagId = "3f2a9c1e-4b7d-4e0a-9c1f-" + std::to_string(100000000000 + i);
    t.name = "Temperature of the west kiln " + std::to_string(i);
    t.description = "measured at the outlet, averaged by the controller";
    t.enabled = true;
    t.dataType = "float32";
    t.unit = "degrees Celsius";
    t.source.deviceId = d.id;
    t.source.registerType = "holding";
    t.source.address = i * 2;
    t.pollIntervalMs = 1000;
    p.tags.push_back(t);
  }
  testing::RouteEveryTag(p, "alloc-sink");
  return p;
}

class ValuePathAllocations : public ::testing::Test {
 protected:
  ValuePathAllocations()
      : sink_(adapter::ReplaceForTest(testing::DiscardKind("alloc-sink"))),
        driver_(testing::HoldingDriverEntry(held_, "alloc-held")) {
    engine_ = std::make_unique<Engine>(
        dir_.Path(), std::make_shared<diag::Logger>(std::filesystem::path(), false),
        [](std::string_view, std::string_view) { return std::string(); }, Deps{});
  }
  ~ValuePathAllocations() override { engine_->Stop(); }

  sources::Emit Emit() { return held_->Emit(); }
  sources::TagHandle Resolve(std::string_view tagId) { return held_->Resolve(tagId); }

  testing::TempDir dir_;
  std::shared_ptr<testing::HeldEmit> held_ = std::make_shared<testing::HeldEmit>();
  base::Registry<adapter::Registration>::Replacement sink_;
  sources::TestEntry driver_;
  std::unique_ptr<Engine> engine_;
};

tags::Value Reading(const std::string& id, double x) {
  tags::Value v;
  v.tagId = id;
  v.value = x;
  v.raw = {0x4148, 0x0000};
  v.quality = tags::kGood;
  v.sourceTimestamp = base::Time::FromUnix(1'767'225'600);
  v.responseMs = 0.4;
  return v;
}

// A value that did not change is stored and offered to every listener: the stored record is its
// one allocation, whatever the tag's texts (the tag is bound on the way, never copied), by name as
// by handle (as the pollers emit).
TEST_F(ValuePathAllocations, UnchangedPolledValueCostsOnlyItsRecord) {
  constexpr int kTags = 20;
  project::Project p = LongTextsProject(kTags);
  for (const bool byHandle : {false, true}) {
    SCOPED_TRACE(byHandle ? "by handle" : "by name");
    ASSERT_TRUE(engine_->Start(p, byHandle ? 2 : 1));
    sources::Emit emit = Emit();
    ASSERT_TRUE(emit);
    std::vector<sources::TagHandle> handles;
    for (const project::Tag& t : p.tags) {
      handles.push_back(byHandle ? Resolve(t.tagId) : sources::TagHandle());
      ASSERT_EQ(handles.back().Valid(), byHandle);
      emit(handles.back(), Reading(t.tagId, 1));
    }

    constexpr int kRounds = 50;
    std::vector<tags::Value> values;
    for (int r = 0; r < kRounds; ++r) {
      for (const project::Tag& t : p.tags) values.push_back(Reading(t.tagId, 1));
    }
    const std::uint64_t before = tarveloquin::testing::tAllocations;
    for (std::size_t i = 0; i < values.size(); ++i) {
      emit(handles[i % handles.size()], std::move(values[i]));
    }
    const double perValue = static_cast<double>(tarveloquin::testing::tAllocations - before) /
                            static_cast<double>(values.size());
    std::printf("allocations per unchanged polled value %s: %.2f\n",
                byHandle ? "by handle" : "by name", perValue);
    RecordProperty(byHandle ? "allocations_per_value_by_handle" : "allocations_per_value",
                   std::to_string(perValue));
    EXPECT_LE(perValue, 1.0);
    EXPECT_EQ(engine_->Tags().Get(p.tags[kTags - 1].tagId)->value, tags::AnyValue(1.0));
  }
}

// A pass of the stale watchdog reads every watched value in place.
TEST_F(ValuePathAllocations, StalePassCopiesNoValue) {
  project::Project p = LongTextsProject(100);
  tags::Store store;
  const base::Time now = base::Time::FromUnix(1'767'225'600);
  for (const project::Tag& t : p.tags) {
    tags::Value v = Reading(t.tagId, 2);
    v.gatewayTimestamp = now;
    store.Update(std::move(v));
  }
  const StaleThresholds thresholds = StaleThresholdsOf(p);
  ASSERT_EQ(thresholds.size(), p.tags.size());

  const std::uint64_t before = tarveloquin::testing::tAllocations;
  MarkStale(store, thresholds, now.Add(std::chrono::seconds(1)));
  EXPECT_EQ(tarveloquin::testing::tAllocations - before, 0U);
  EXPECT_EQ(store.Get(p.tags[0].tagId)->quality, tags::kGood);
}

}  // namespace
}  // namespace tarveloquin::engine
