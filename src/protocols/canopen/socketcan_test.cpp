// The SocketCAN back end. It needs a kernel with CAN sockets and the vcan module, root for the
// virtual interface, and can-utils (cansend, candump) as the far end; without them the test skips
// and says which is missing. What runs everywhere: a failed open names the system's cause.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "protocols/canopen/bus.hpp"
#include "protocols/canopen/master.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

#ifndef PF_CAN
#define PF_CAN 29
#endif

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::FindOnPath;
using tarveloquin::testing::PeerProcess;
using tarveloquin::testing::RunProcess;
using tarveloquin::testing::WaitUntil;

constexpr const char* kVcan = "tvcan0";

// Why CAN sockets cannot be made here, empty when they can.
std::string NoCanSockets() {
  const int fd = ::socket(PF_CAN, SOCK_RAW, 1 /* CAN_RAW */);
  if (fd < 0) return std::string("the kernel offers no CAN sockets: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

TEST(CanopenSocketCan, AFailedOpenNamesTheSystemsCause) {
  auto bus = OpenBus("tvcan-missing0");
  ASSERT_FALSE(bus);
  const std::string& text = bus.error().Message();
  EXPECT_EQ(text.rfind("canopen: opening tvcan-missing0: ", 0), 0u) << text;
  if (NoCanSockets().empty()) {
    EXPECT_NE(text.find("no such CAN interface tvcan-missing0"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find(std::strerror(EAFNOSUPPORT)), std::string::npos) << text;
  }
}

// A virtual CAN interface made for the test and deleted after it.
class VcanInterface {
 public:
  VcanInterface() {
    if (auto why = NoCanSockets(); !why.empty()) {
      reason_ = why;
      return;
    }
    if (FindOnPath("cansend").empty() || FindOnPath("candump").empty()) {
      reason_ = "cansend and candump are not installed (Debian can-utils, scripts/setup.sh)";
      return;
    }
    (void)RunProcess({"ip", "link", "del", kVcan});
    auto added = RunProcess({"ip", "link", "add", "dev", kVcan, "type", "vcan"});
    if (added.status != 0) {
      reason_ = "no vcan interface can be made here: " + added.err;
      return;
    }
    made_ = true;
    auto up = RunProcess({"ip", "link", "set", "up", kVcan});
    if (up.status != 0) reason_ = "the vcan interface does not come up: " + up.err;
  }
  ~VcanInterface() {
    if (made_) (void)RunProcess({"ip", "link", "del", kVcan});
  }
  VcanInterface(const VcanInterface&) = delete;
  VcanInterface& operator=(const VcanInterface&) = delete;

  bool Ready() const { return reason_.empty(); }
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
  bool made_ = false;
};

TEST(CanopenSocketCan, MasterOnAVirtualInterface) {
  VcanInterface vcan;
  if (!vcan.Ready()) GTEST_SKIP() << vcan.Reason();
  auto got = MasterFor(kVcan, 500ms);
  ASSERT_TRUE(got) << got.error().Message();
  auto master = *got;

  // What the master sends reaches the wire: candump prints "(time) tvcan0 000#0105".
  PeerProcess dump({"candump", "-L", kVcan}, false);
  ASSERT_TRUE(dump.Started());
  std::string line;
  ASSERT_TRUE(WaitUntil([&] {
    (void)master->NMT(5, 0x01);
    auto next = dump.ReadLine(200ms);
    if (next) line = *next;
    return next.has_value();
  }));
  EXPECT_NE(line.find("000#0105"), std::string::npos) << line;
  const std::uint8_t rpdo[] = {0xDE, 0xAD};
  ASSERT_TRUE(master->SendRPDO(5, 1, rpdo));
  bool seen = false;
  while (auto next = dump.ReadLine(2s)) {
    if (next->find("205#DEAD") != std::string::npos) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  auto big = master->SendRPDO(5, 1, std::vector<std::uint8_t>(8, 1));
  EXPECT_TRUE(big);

  // What the wire carries is filed: a heartbeat, a transmit PDO; an SDO request times out.
  ASSERT_EQ(RunProcess({"cansend", kVcan, "705#85"}).status, 0);
  ASSERT_EQ(RunProcess({"cansend", kVcan, "185#0102"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return master->PDO(5, 1).has_value(); }));
  ASSERT_TRUE(master->Heartbeat(5));
  EXPECT_EQ(master->Heartbeat(5)->state, 5);
  EXPECT_EQ(master->PDO(5, 1)->data, Bytes({0x01, 0x02}));
  auto silent = master->Upload(9, 0x1000, 0);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "canopen: node 9 did not answer the SDO request");
  master->Release();
  EXPECT_EQ(master->Failed()->Message(), "canopen: master closed");
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
