#include "protocols/canopen/membus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "protocols/canopen/bus.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;

Bytes DataOf(const Frame& f) { return Bytes(f.Payload().begin(), f.Payload().end()); }

std::shared_ptr<Bus> OpenOrDie(std::string_view name) {
  auto bus = OpenBus(name);
  EXPECT_TRUE(bus) << (bus ? "" : bus.error().Message());
  return bus ? *bus : nullptr;
}

// The in-memory bus's rules, one row each, on a fake clock (time-outs never sleep).
TEST(CanopenMemBus, Semantics) {
  struct Case {
    std::string name;
    std::function<void(TestBus& bus, base::FakeClock& clock)> run;
  };
  const std::vector<Case> cases = {
      {"a frame arrives once on the other port, never on the sender",
       [](TestBus& bus, base::FakeClock&) {
         auto a = OpenOrDie(bus.Name());
         auto b = OpenOrDie(bus.Name());
         const std::uint8_t data[] = {1, 2, 3};
         Frame f = MakeFrame(0x181, data);
         f.rtr = true;
         ASSERT_TRUE(a->Send(f));
         auto got = b->Receive({}, 0s);
         ASSERT_TRUE(got) << got.error().Message();
         EXPECT_EQ(got->id, 0x181u);
         EXPECT_TRUE(got->rtr);
         EXPECT_FALSE(got->extended);
         EXPECT_EQ(DataOf(*got), Bytes({1, 2, 3}));
         EXPECT_TRUE(base::Is(b->Receive({}, 0s).error(), kNoFrame));
         EXPECT_TRUE(base::Is(a->Receive({}, 0s).error(), kNoFrame));
       }},
      {"a port alone on the bus swallows its frame",
       [](TestBus& bus, base::FakeClock&) {
         auto a = OpenOrDie(bus.Name());
         ASSERT_TRUE(a->Send(MakeFrame(0x80, {})));
         EXPECT_TRUE(base::Is(a->Receive({}, 0s).error(), kNoFrame));
       }},
      {"a port that does not read keeps 256 frames, the 257th is dropped for it only",
       [](TestBus& bus, base::FakeClock&) {
         auto sender = OpenOrDie(bus.Name());
         auto idle = OpenOrDie(bus.Name());
         auto reader = OpenOrDie(bus.Name());
         for (std::uint32_t i = 0; i < 257; ++i) {
           const std::uint8_t data[] = {static_cast<std::uint8_t>(i)};
           ASSERT_TRUE(sender->Send(MakeFrame(i, data)));
           auto got = reader->Receive({}, 0s);
           ASSERT_TRUE(got);
           EXPECT_EQ(got->id, i);
         }
         for (std::uint32_t i = 0; i < 256; ++i) {
           auto got = idle->Receive({}, 0s);
           ASSERT_TRUE(got);
           EXPECT_EQ(got->id, i);
         }
         EXPECT_TRUE(base::Is(idle->Receive({}, 0s).error(), kNoFrame));
       }},
      {"Receive with nothing sent gives kNoFrame, a time-out, after the time-out",
       [](TestBus& bus, base::FakeClock& clock) {
         auto a = OpenOrDie(bus.Name());
         base::Result<Frame> got;
         std::thread waiter([&] { got = a->Receive({}, 500ms); });
         ASSERT_TRUE(clock.WaitForSleepers(1));
         clock.Advance(499ms);
         ASSERT_TRUE(clock.WaitForSleepers(1));
         clock.Advance(1ms);
         waiter.join();
         ASSERT_FALSE(got);
         EXPECT_TRUE(base::Is(got.error(), kNoFrame));
         EXPECT_TRUE(base::IsTimeout(got.error()));
         EXPECT_EQ(got.error().Message(), "canopen: no frame arrived in time");
       }},
      {"Close twice is harmless; a closed port neither sends nor receives nor hears",
       [](TestBus& bus, base::FakeClock&) {
         auto a = OpenOrDie(bus.Name());
         auto b = OpenOrDie(bus.Name());
         ASSERT_TRUE(b->Send(MakeFrame(0x701, {})));  // queued before the close: kept
         EXPECT_TRUE(a->Close());
         EXPECT_TRUE(a->Close());
         auto sent = a->Send(MakeFrame(0x80, {}));
         ASSERT_FALSE(sent);
         EXPECT_EQ(sent.error().Message(), "canopen: port closed");
         EXPECT_TRUE(base::IsLostConnection(sent.error()));
         ASSERT_TRUE(b->Send(MakeFrame(0x702, {})));
         auto queued = a->Receive({}, 0s);
         ASSERT_TRUE(queued);
         EXPECT_EQ(queued->id, 0x701u);
         auto after = a->Receive({}, 0s);
         ASSERT_FALSE(after);
         EXPECT_EQ(after.error().Message(), "canopen: port closed");
       }},
      {"Close wakes a waiting Receive",
       [](TestBus& bus, base::FakeClock& clock) {
         auto a = OpenOrDie(bus.Name());
         base::Result<Frame> got;
         std::thread waiter([&] { got = a->Receive({}, 1h); });
         ASSERT_TRUE(clock.WaitForSleepers(1));
         EXPECT_TRUE(a->Close());
         waiter.join();
         ASSERT_FALSE(got);
         EXPECT_EQ(got.error().Message(), "canopen: port closed");
       }},
      {"receivers share one copy of the data, made at the send",
       [](TestBus& bus, base::FakeClock&) {
         auto a = OpenOrDie(bus.Name());
         auto b = OpenOrDie(bus.Name());
         auto c = OpenOrDie(bus.Name());
         Bytes data = {9, 8};
         ASSERT_TRUE(a->Send(MakeFrame(0x200, data)));
         data[0] = 0;
         auto fb = b->Receive({}, 0s);
         auto fc = c->Receive({}, 0s);
         ASSERT_TRUE(fb && fc);
         EXPECT_EQ(fb->data.get(), fc->data.get());
         EXPECT_EQ(DataOf(*fb), Bytes({9, 8}));
       }},
      {"can0 is not registered: the open fails naming the system's cause",
       [](TestBus&, base::FakeClock&) {
         auto bus = OpenBus("can0");
         ASSERT_FALSE(bus);
         EXPECT_EQ(bus.error().Message().rfind("canopen: opening can0: ", 0), 0u)
             << bus.error().Message();
         EXPECT_GT(bus.error().Message().size(), std::string("canopen: opening can0: ").size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    TestBus bus("memcan-semantics", clock);
    c.run(bus, clock);
  }
}

TEST(CanopenMemBus, RegistrationEndsWithTheGuard) {
  {
    TestBus bus("memcan-guard");
    EXPECT_TRUE(OpenBus("memcan-guard"));
  }
  EXPECT_FALSE(OpenBus("memcan-guard"));
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
