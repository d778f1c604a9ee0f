// The packet socket back end over a veth pair between two network namespaces.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "protocols/rawlink/mem.hpp"
#include "protocols/rawlink/rawlink.hpp"
#include "support/netns.hpp"

namespace tarveloquin::protocols::rawlink {
namespace {

using namespace std::chrono_literals;
using testing::VethRig;

const Mac kAll = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The links on both ends of the pair.
struct VethLinks {
  std::shared_ptr<Link> a, b;
};

std::optional<VethLinks> OpenBoth(const VethRig& rig) {
  VethLinks links;
  rig.EnterA([&] {
    if (auto l = Open(VethRig::kA)) links.a = *l;
  });
  rig.EnterB([&] {
    if (auto l = Open(VethRig::kB)) links.b = *l;
  });
  if (!links.a || !links.b) return std::nullopt;
  return links;
}

// The next frame of `type`, skipping the kernel's own traffic (IPv6 neighbour discovery).
base::Result<Frame> NextOfType(Link& link, std::uint16_t type, base::Duration wait = 5s) {
  for (;;) {
    auto f = link.Receive(base::Context(), wait);
    if (!f || f->type == type) return f;
  }
}

TEST(RawlinkPacket, FramesCrossTheWireAndOwnFramesDoNotComeBack) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  auto links = OpenBoth(rig);
  ASSERT_TRUE(links);
  EXPECT_NE(links->a->MAC(), links->b->MAC());

  const std::vector<std::uint8_t> payload = {1, 2, 3};
  ASSERT_TRUE(links->a->Send(links->b->MAC(), {}, 0x88A4, payload));
  auto got = NextOfType(*links->b, 0x88A4);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->src, links->a->MAC());
  EXPECT_EQ(got->dst, links->b->MAC());
  // Padded to the Ethernet minimum on the way out.
  ASSERT_EQ(got->Payload().size(), 46u);
  EXPECT_EQ(got->Payload()[2], 3);
  EXPECT_EQ(got->Payload()[3], 0);

  // A broadcast from B reaches A, and A never sees its own transmission.
  ASSERT_TRUE(links->a->Send(kAll, {}, 0x88A4, payload));
  ASSERT_TRUE(links->b->Send(kAll, {}, 0x8892, payload));
  auto back = NextOfType(*links->a, 0x8892);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src, links->b->MAC());
  auto own = NextOfType(*links->a, 0x88A4, 300ms);
  ASSERT_FALSE(own);
  EXPECT_TRUE(base::Is(own.error(), kNoFrame));

  // A frame that comes back from the wire with A's own source is delivered.
  ASSERT_TRUE(links->b->Send(links->a->MAC(), links->a->MAC(), 0x88A4, payload));
  auto looped = NextOfType(*links->a, 0x88A4);
  ASSERT_TRUE(looped);
  EXPECT_EQ(looped->src, links->a->MAC());
}

TEST(RawlinkPacket, VlanTagIsKept) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  auto links = OpenBoth(rig);
  ASSERT_TRUE(links);
  const std::vector<std::uint8_t> tagged = {0x20, 0x05, 0x88, 0x92, 0xfe, 0xff, 0x05, 0x01};
  ASSERT_TRUE(links->b->Send(links->a->MAC(), {}, 0x8100, tagged));
  auto got = NextOfType(*links->a, 0x8100);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_GE(got->Payload().size(), tagged.size());
  EXPECT_EQ(std::vector<std::uint8_t>(got->Payload().begin(), got->Payload().begin() + 8), tagged);
}

TEST(RawlinkPacket, CloseWakesAWaitingReceive) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  auto links = OpenBoth(rig);
  ASSERT_TRUE(links);
  base::Result<Frame> got = base::Fail("not yet");
  std::thread waiter([&] {
    for (;;) {
      got = links->a->Receive(base::Context(), 1h);
      if (!got) return;
    }
  });
  std::this_thread::sleep_for(100ms);  // the receive is waiting (or about to)
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(links->a->Close());
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "rawlink: link closed");
  EXPECT_TRUE(links->a->Close());
  EXPECT_FALSE(links->a->Send(kAll, {}, 0x8892, {}));
}

TEST(RawlinkPacket, RegisteredSegmentWinsOverTheInterface) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  TestSegment seg(VethRig::kA);
  std::shared_ptr<Link> link;
  rig.EnterA([&] {
    if (auto l = Open(VethRig::kA)) link = *l;
  });
  ASSERT_TRUE(link);
  EXPECT_EQ(MacString(link->MAC()), "02:00:00:00:00:01");
}

// Without CAP_NET_RAW the open names the capability. The capability is dropped in a child
// process, so the test process keeps its own.
TEST(RawlinkPacket, OpenWithoutTheCapabilityNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping a capability needs a process that has it";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
    data[0].effective &= ~(1u << CAP_NET_RAW);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    auto link = Open("lo");
    const bool named =
        !link && link.error().Message() ==
                     "rawlink: opening lo: raw Ethernet needs the CAP_NET_RAW capability";
    ::_exit(named ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::rawlink
