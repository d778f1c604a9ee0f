// The in-memory segment: who receives a frame, the bounded queue, Close and the automatic
// addresses.
#include "protocols/rawlink/mem.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"

namespace tarveloquin::protocols::rawlink {
namespace {

using namespace std::chrono_literals;

const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kMulticast = {0x01, 0x0e, 0xcf, 0x00, 0x00, 0x00};
const Mac kNobody = {0x02, 0x00, 0x00, 0x00, 0x09, 0x09};

std::vector<std::uint8_t> Bytes3(std::uint8_t first) { return {first, 2, 3}; }

// How many frames `link` has queued, taking them all.
int Drain(Link& link) {
  int n = 0;
  while (link.Receive(base::Context(), 0ns)) ++n;
  return n;
}

TEST(RawlinkMem, WhoReceivesAFrame) {
  struct Case {
    const char* name;
    int to;  // 0 broadcast, 1 multicast, 2 the second link, 3 the sender itself, 4 nobody, 5 short
    int first, second, third;  // frames each link then holds
  };
  const Case cases[] = {
      {"broadcast", 0, 0, 1, 1},
      {"other group address", 1, 0, 1, 1},
      {"unicast", 2, 0, 1, 0},
      {"the sender's own address", 3, 0, 0, 0},
      {"an address nobody has", 4, 0, 0, 0},
      {"a destination of 3 bytes", 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSegment seg("seg-who");
    auto a = Open("seg-who");
    auto b = Open("seg-who");
    auto d = Open("seg-who");
    ASSERT_TRUE(a && b && d);
    const Mac dests[] = {kBroadcast, kMulticast, (*b)->MAC(), (*a)->MAC(), kNobody};
    std::span<const std::uint8_t> dst = c.to == 5
                                            ? std::span<const std::uint8_t>(kBroadcast).first(3)
                                            : std::span<const std::uint8_t>(dests[c.to]);
    const auto payload = Bytes3(1);
    ASSERT_TRUE((*a)->Send(dst, {}, 0x8892, payload));
    EXPECT_EQ(Drain(**a), c.first);
    EXPECT_EQ(Drain(**b), c.second);
    EXPECT_EQ(Drain(**d), c.third);
  }
}

TEST(RawlinkMem, FrameFieldsAndSourceAddress) {
  TestSegment seg("seg-fields");
  auto a = Open("seg-fields");
  auto b = Open("seg-fields");
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> payload = {9, 8, 7};
  ASSERT_TRUE((*a)->Send(kBroadcast, {}, 0x88A4, payload));
  payload[0] = 0;  // the caller may reuse its buffer at once
  const Mac other = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  ASSERT_TRUE((*a)->Send((*b)->MAC(), other, 0x8892, payload));
  auto first = (*b)->Receive(base::Context(), 0ns);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dst, kBroadcast);
  EXPECT_EQ(first->src, (*a)->MAC());
  EXPECT_EQ(first->type, 0x88A4);
  EXPECT_EQ(std::vector<std::uint8_t>(first->Payload().begin(), first->Payload().end()),
            (std::vector<std::uint8_t>{9, 8, 7}));
  auto second = (*b)->Receive(base::Context(), 0ns);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->src, other);
  EXPECT_EQ(second->dst, (*b)->MAC());
}

TEST(RawlinkMem, QueueHolds256FramesInOrder) {
  TestSegment seg("seg-queue");
  auto a = Open("seg-queue");
  auto b = Open("seg-queue");
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 257; ++i) {
    const std::uint8_t n[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    ASSERT_TRUE((*a)->Send((*b)->MAC(), {}, 0x8892, n));
  }
  for (int i = 0; i < 256; ++i) {
    auto f = (*b)->Receive(base::Context(), 0ns);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->Payload()[0] << 8 | f->Payload()[1], i);
  }
  auto none = (*b)->Receive(base::Context(), 0ns);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNoFrame));
}

TEST(RawlinkMem, ReceiveTimesOutOnTheSegmentsClockAndCloseWakesIt) {
  base::FakeClock clock;
  TestSegment seg("seg-clock", clock);
  auto a = Open("seg-clock");
  ASSERT_TRUE(a);
  base::Result<Frame> got = base::Fail("not yet");
  std::thread waiter([&] { got = (*a)->Receive(base::Context(), 10ms); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10ms);
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kNoFrame));
  EXPECT_TRUE(base::IsTimeout(got.error()));
  EXPECT_EQ(got.error().Message(), "rawlink: no frame arrived in time");

  std::thread closing([&] { got = (*a)->Receive(base::Context(), 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE((*a)->Close());
  closing.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rawlink: link closed");
  EXPECT_TRUE((*a)->Close());  // twice does nothing
  auto sent = (*a)->Send(kBroadcast, {}, 0x8892, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "rawlink: link closed");
}

TEST(RawlinkMem, ClosedLinkGetsNoMoreFramesAndStaysOpened) {
  TestSegment seg("seg-closed");
  auto a = Open("seg-closed");
  auto b = Open("seg-closed");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Send(kBroadcast, {}, 0x8892, {}));
  ASSERT_TRUE((*b)->Close());
  ASSERT_TRUE((*a)->Send(kBroadcast, {}, 0x8892, {}));
  // A frame queued before the close may still be handed out; none after it.
  EXPECT_EQ(Drain(**b), 1);
  EXPECT_EQ(seg.Switch().Opened().size(), 2u);
}

TEST(RawlinkMem, AutomaticAddresses) {
  TestSegment seg("seg-auto");
  const Mac fixed = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(seg.Switch().Attach(fixed)->MAC(), fixed);  // takes no number
  std::vector<std::string> got;
  for (int i = 1; i <= 256; ++i) {
    auto link = seg.Switch().Attach();
    if (i == 1 || i == 2 || i == 256) got.push_back(MacString(link->MAC()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02",
                                           "02:00:00:00:01:00"}));
}

TEST(RawlinkMem, OpenOfAnUnknownNameFailsWithTheCause) {
  auto link = Open("no-such-if0");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "rawlink: opening no-such-if0: no such network interface no-such-if0");
}

}  // namespace
}  // namespace tarveloquin::protocols::rawlink
