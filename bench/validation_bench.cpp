// Validation of large designs.
//
// Diamond: calculated tags form a deep diamond: every layer reads both tags of the layer below, so
// the number of paths from the top doubles with each layer. The baseline is a project of the same
// number of calculated tags that each read one constant, measured in the same run: the ratio shows
// what the shared dependencies cost.
//
// Scale: designs that once took time in the square (or cube) of their size, because rules looked
// items up by scanning whole lists. Figures of that implementation (release build):
//   a route selecting 50,000 tags by identifier          11.9 s
//   the same with 100,000 tags                            51.5 s
//   one alarm per tag on 30,000 tags                       7.5 s
//   300 empty routes beside 300 local-api devices           33 s
// A design of 100,000 tags with a route naming each by identifier and one alarm per tag must
// validate in under a second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sources/registry.hpp"
#include "validation/validate.hpp"

namespace {

using tarveloquin::project::Project;
using tarveloquin::project::Tag;
namespace project = tarveloquin::project;
namespace sources = tarveloquin::sources;

Tag Calculated(std::string id, std::string name, std::string expression) {
  Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.expression = std::move(expression);
  return t;
}

Project Diamond(int layers) {
  Project p;
  p.id = "p";
  p.name = "Plant";
  p.tags.push_back(Calculated("a0", "A0", "1"));
  p.tags.push_back(Calculated("b0", "B0", "2"));
  for (int k = 1; k <= layers; ++k) {
    std::string below = "A" + std::to_string(k - 1) + " + B" + std::to_string(k - 1);
    p.tags.push_back(Calculated("a" + std::to_string(k), "A" + std::to_string(k), below));
    p.tags.push_back(Calculated("b" + std::to_string(k), "B" + std::to_string(k), below + " * 2"));
  }
  return p;
}

Project Flat(int layers) {
  Project p;
  p.id = "p";
  p.name = "Plant";
  for (int k = 0; k <= layers; ++k) {
    p.tags.push_back(Calculated("a" + std::to_string(k), "A" + std::to_string(k), "1 + 2"));
    p.tags.push_back(Calculated("b" + std::to_string(k), "B" + std::to_string(k), "1 + 2 * 2"));
  }
  return p;
}

// Serves the protocols of the scale designs for as long as the program runs, so that their tags
// get the address rules of a real driver.
void ServeScaleProtocols() {
  static const auto* const kEntries = [] {
    auto refuse =
        [](const Project&, const std::vector<project::Device>&,
           const sources::Deps&) -> tarveloquin::base::Result<std::unique_ptr<sources::Driver>> {
      return tarveloquin::base::Fail("not made in benchmarks");
    };
    auto* entries = new std::vector<std::unique_ptr<sources::TestEntry>>();
    entries->push_back(std::make_unique<sources::TestEntry>(
        refuse, sources::Addressing::kRegister, std::vector<std::string>{"modbus-tcp"}));
    entries->push_back(std::make_unique<sources::TestEntry>(refuse, sources::Addressing::kText,
                                                            std::vector<std::string>{"local-api"}));
    return entries;
  }();
  (void)kEntries;
}

project::Device ScaleDevice(std::string id, std::string name, std::string protocol, int host) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.host = "10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
  d.port = 502;
  d.unitId = 1;
  d.limits = project::kDefaultDeviceLimits;
  return d;
}

Tag RegisterTag(int k, const std::string& deviceId) {
  Tag t;
  t.tagId = "tag-" + std::to_string(k);
  t.name = "Tag " + std::to_string(k);
  t.enabled = true;
  t.dataType = "int16";
  t.byteOrder = "ABCD";
  t.pollIntervalMs = 1000;
  t.source.deviceId = deviceId;
  t.source.registerType = "holding";
  t.source.address = k % 60000;
  t.source.quantity = 1;
  return t;
}

project::Route ScaleRoute(std::string id) {
  project::Route r;
  r.name = "Route " + id;
  r.id = std::move(id);
  r.enabled = true;
  r.destinationId = "queue";
  r.publishMode = "on-change";
  r.payloadMode = "individual";
  r.deadband.type = "none";
  return r;
}

// `tags` register tags spread over 100 Modbus devices, one route that names every tag by its
// identifier and, with `alarms`, one high alarm per tag.
Project TagsById(int tags, bool alarms) {
  Project p;
  p.id = "p";
  p.name = "Plant";
  for (int k = 0; k < 100; ++k) {
    p.devices.push_back(
        ScaleDevice("dev-" + std::to_string(k), "Device " + std::to_string(k), "modbus-tcp", k));
  }
  project::Destination queue;
  queue.id = "queue";
  queue.name = "Queue";
  queue.type = "queue";
  queue.enabled = true;
  p.destinations.push_back(queue);
  project::Route route = ScaleRoute("by-id");
  for (int k = 0; k < tags; ++k) {
    p.tags.push_back(RegisterTag(k, "dev-" + std::to_string(k % 100)));
    route.selector.tagIds.push_back(p.tags.back().tagId);
    if (!alarms) continue;
    project::Alarm a;
    a.id = "alarm-" + std::to_string(k);
    a.name = "High " + std::to_string(k);
    a.enabled = true;
    a.type = "high";
    a.tagId = p.tags.back().tagId;
    a.severity = "warning";
    p.alarms.push_back(std::move(a));
  }
  p.routes.push_back(std::move(route));
  return p;
}

// `count` local-api devices that learn their tags and `count` routes that select nothing, beside
// 10,000 register tags on one Modbus device that an all-route sends.
Project EmptyRoutesBesideLocalApi(int count) {
  Project p = TagsById(0, false);
  p.devices.resize(1);
  for (int k = 0; k < 10000; ++k) p.tags.push_back(RegisterTag(k, "dev-0"));
  for (int k = 0; k < count; ++k) {
    p.devices.push_back(
        ScaleDevice("api-" + std::to_string(k), "Api " + std::to_string(k), "local-api", k + 1));
    p.routes.push_back(ScaleRoute("empty-" + std::to_string(k)));
  }
  p.routes.front().selector.all = true;
  return p;
}

void ValidateTagsById(benchmark::State& state) {
  ServeScaleProtocols();
  Project p = TagsById(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

void ValidateEmptyRoutesBesideLocalApi(benchmark::State& state) {
  ServeScaleProtocols();
  Project p = EmptyRoutesBesideLocalApi(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

void ValidateDiamond(benchmark::State& state) {
  Project p = Diamond(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

void ValidateFlatBaseline(benchmark::State& state) {
  Project p = Flat(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarveloquin::validation::Validate(p));
}

BENCHMARK(ValidateDiamond)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(ValidateFlatBaseline)->Arg(40)->Unit(benchmark::kMicrosecond);
// Arguments: the number of tags, and whether each has an alarm.
BENCHMARK(ValidateTagsById)
    ->Args({30000, 1})
    ->Args({50000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ValidateEmptyRoutesBesideLocalApi)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
