// Value changes of 10 000 OPC UA variables reaching their monitored items, against a baseline
// measured in the same run: the same changes stored into the address space with nobody
// subscribed. "Publishing" also drains the queues into notification messages once per 10 000
// changes, as a publishing cycle would. items_per_second is updates per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "protocols/uastack/subscription.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

constexpr int kVariables = 10000;
constexpr const char* kSession = "ns=1;i=1";

struct Space {
  base::FakeClock clock;
  AddressSpace nodes{"urn:bench", [this] { return ToDateTime(clock.Now()); }};
  Subscriptions subs{nodes, clock};
  std::vector<NodeId> ids;
  std::uint32_t sub = 0;

  explicit Space(bool monitored) {
    nodes.SetValueListener(
        [this](const std::string& key, const DataValue& v) { subs.ValueChanged(key, v); });
    std::uint16_t ns = nodes.AddNamespace("urn:bench:tags");
    for (int i = 0; i < kVariables; ++i) {
      NodeId id = NodeId::String(
          ns, "Line1.Machine" + std::to_string(i / 100) + ".Tag" + std::to_string(i % 100));
      DataValue initial;
      initial.value = Variant::Double(0);
      (void)nodes.AddVariable(id, {ns, id.text}, NodeId::Numeric(0, ns0::kObjectsFolder),
                              NodeId::Numeric(0, ns0::kDouble), initial, access::kCurrentRead);
      ids.push_back(id);
    }
    if (!monitored) return;
    CreateSubscriptionRequest create;
    create.requestedPublishingInterval = 100;
    create.requestedMaxKeepAliveCount = 10;
    create.requestedLifetimeCount = 1000000;
    sub = subs.Create(kSession, create)->subscriptionId;
    CreateMonitoredItemsRequest items;
    items.subscriptionId = sub;
    for (int i = 0; i < kVariables; ++i) {
      MonitoredItemCreateRequest item;
      item.itemToMonitor.nodeId = ids[static_cast<std::size_t>(i)];
      item.requestedParameters.clientHandle = static_cast<std::uint32_t>(i);
      item.requestedParameters.queueSize = 10;
      items.itemsToCreate.push_back(item);
    }
    (void)subs.CreateItems(kSession, items);
  }

  // One publishing cycle with a request waiting: the queues become a notification message.
  void PublishCycle() {
    PublishRequest req;
    auto now = subs.Publish(kSession, req, [](PublishAnswer a) {
      benchmark::DoNotOptimize(a.response.notificationMessage->dataChanges.size());
    });
    if (now) benchmark::DoNotOptimize(now->response.notificationMessage->dataChanges.size());
    clock.Advance(std::chrono::milliseconds(100));
    subs.Tick();
  }
};

void Run(benchmark::State& state, bool monitored, bool publish) {
  Space space(monitored);
  if (publish) space.PublishCycle();  // the first keep-alive
  DataValue v;
  double x = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    v.value = Variant::Double(x += 0.5);
    space.nodes.SetValue(space.ids[i], v);
    if (++i == space.ids.size()) {
      i = 0;
      if (publish) space.PublishCycle();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BaselineNoSubscription(benchmark::State& state) { Run(state, false, false); }
void MonitoredItems(benchmark::State& state) { Run(state, true, false); }
void MonitoredItemsPublishing(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BaselineNoSubscription);
BENCHMARK(MonitoredItems);
BENCHMARK(MonitoredItemsPublishing);

}  // namespace
}  // namespace tarveloquin::protocols::uastack

BENCHMARK_MAIN();
