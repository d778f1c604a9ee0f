// Cost of one tag update reaching the OPC UA server destination's address space, over 10 000
// served variables, against a baseline measured in the same run: the same conversion stored into
// a plain table behind a mutex. The server is built and its tag namespace filled, but it does not
// listen: an update never waits on a client.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocols/opcuasrv/destination.hpp"
#include "tag_infos.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

constexpr int kTags = 10000;

std::vector<adapter::TagInfo> Tags() { return bench::TagInfos(kTags); }

void UpdateToAddressSpace(benchmark::State& state) {
  Config cfg;
  cfg.security = "none";
  Destination dest(cfg, {.name = "bench"});
  dest.Configure(Tags());
  auto server = dest.Build();
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  std::shared_ptr<uastack::Server> srv(std::move(*server));
  dest.Populate(srv);
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::vector<std::string> ids;
  for (const auto& t : Tags()) ids.push_back(t.id);
  std::size_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[i++ % ids.size()];
    u.value = static_cast<double>(i);
    dest.Update(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UpdateToAddressSpace);

void BaselineTable(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, uastack::DataValue> table;
  std::vector<std::string> ids;
  for (const auto& t : Tags()) {
    ids.push_back(t.id);
    table[t.id] = {};
  }
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::size_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[i++ % ids.size()];
    u.value = static_cast<double>(i);
    auto dv = MakeDataValue(ValueKind::kNumber, u, base::Time::FromUnix(2));
    std::lock_guard lock(mu);
    table[u.tagId] = std::move(dv);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineTable);

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv

BENCHMARK_MAIN();
