// The SocketCAN back end. It needs a kernel with CAN sockets and the vcan module, root for the
// virtual interface, and can-utils (cansend, candump) as the far end; without them the test skips
// and says which is missing. What runs everywhere: a failed open names the system's cause.
#include "protocols/canopen/socketcan.hpp"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "protocols/canopen/bus.hpp"
#include "protocols/canopen/master.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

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
  const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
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

// Whether thread `tid` of this process is in a poll system call right now.
bool InPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

// The SocketCAN port over one end of an AF_UNIX SOCK_SEQPACKET pair, which carries one struct
// can_frame per message as a raw CAN socket does; the test plays the wire on the other end. This
// runs where the kernel has no CAN sockets.
class CanSocketPair {
 public:
  CanSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    far_ = fds[1];
    auto sock = platform::CanSocket::Adopt(fds[0], "pair0");
    if (sock) bus = SocketCanBus(std::move(*sock));
  }
  ~CanSocketPair() {
    if (bus) (void)bus->Close();
    if (far_ >= 0) ::close(far_);
  }
  CanSocketPair(const CanSocketPair&) = delete;
  CanSocketPair& operator=(const CanSocketPair&) = delete;

  void Put(canid_t id, const Bytes& data) {
    can_frame f{};
    f.can_id = id;
    f.can_dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    ASSERT_EQ(::write(far_, &f, sizeof f), static_cast<ssize_t>(sizeof f));
  }
  // The wire's end hangs up.
  void CloseFar() {
    if (far_ >= 0) ::close(std::exchange(far_, -1));
  }
  std::optional<can_frame> Take(int timeoutMs = 2000) {
    pollfd p{far_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    can_frame f{};
    if (::recv(far_, &f, sizeof f, 0) != static_cast<ssize_t>(sizeof f)) return std::nullopt;
    return f;
  }

  std::shared_ptr<Bus> bus;

 private:
  int far_ = -1;
};

TEST(CanopenSocketCanPort, FramesBothWays) {
  CanSocketPair pair;
  ASSERT_TRUE(pair.bus);
  ASSERT_TRUE(pair.bus->Send(MakeFrame(0x605, Bytes{0x40, 0x00, 0x10, 0, 0, 0, 0, 0})));
  auto sent = pair.Take();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->can_id, 0x605u);
  EXPECT_EQ(sent->can_dlc, 8);
  EXPECT_EQ(sent->data[0], 0x40);
  Frame flagged = MakeFrame(0x1234567, Bytes{});
  flagged.extended = true;
  flagged.rtr = true;
  ASSERT_TRUE(pair.bus->Send(flagged));
  sent = pair.Take();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->can_id, 0x1234567u | CAN_EFF_FLAG | CAN_RTR_FLAG);
  auto big = pair.bus->Send(MakeFrame(0x201, Bytes(9, 0)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "canopen: a CAN frame carries at most 8 data bytes");
  EXPECT_FALSE(pair.Take(50));

  // An error frame is skipped; flags and data come through.
  pair.Put(CAN_ERR_FLAG | 0x04, Bytes(8, 0));
  pair.Put(0x12345678 | CAN_EFF_FLAG, Bytes{1});
  pair.Put(0x705 | CAN_RTR_FLAG, Bytes{});
  pair.Put(0x705, Bytes{0x85});
  auto extended = pair.bus->Receive({}, 2s);
  ASSERT_TRUE(extended) << extended.error().Message();
  EXPECT_EQ(extended->id, 0x12345678u);
  EXPECT_TRUE(extended->extended);
  EXPECT_EQ(Bytes(extended->Payload().begin(), extended->Payload().end()), Bytes{1});
  auto remote = pair.bus->Receive({}, 2s);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->id, 0x705u);
  EXPECT_TRUE(remote->rtr);
  auto heartbeat = pair.bus->Receive({}, 2s);
  ASSERT_TRUE(heartbeat);
  EXPECT_FALSE(heartbeat->rtr || heartbeat->extended);
  EXPECT_EQ(Bytes(heartbeat->Payload().begin(), heartbeat->Payload().end()), Bytes{0x85});
}

TEST(CanopenSocketCanPort, TimeOutAndCloseWakeTheReceive) {
  CanSocketPair pair;
  ASSERT_TRUE(pair.bus);
  auto none = pair.bus->Receive({}, 20ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kNoFrame));
  EXPECT_TRUE(base::IsTimeout(none.error()));

  std::atomic<pid_t> tid = 0;
  base::Result<Frame> got;
  std::thread receiver([&] {
    tid = ::gettid();
    got = pair.bus->Receive({}, 1h);
  });
  // Close comes once the receive waits in poll, so the wake through the eventfd is what ends it.
  ASSERT_TRUE(WaitUntil([&] { return tid.load() != 0 && InPoll(tid.load()); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pair.bus->Close());
  receiver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "canopen: port closed");
  EXPECT_TRUE(pair.bus->Close());
  auto sent = pair.bus->Send(MakeFrame(0x80, Bytes{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "canopen: port closed");
}

TEST(CanopenSocketCanPort, AHungUpFarEndEndsTheReceive) {
  CanSocketPair pair;
  ASSERT_TRUE(pair.bus);
  pair.Put(0x705, Bytes{0x05});
  pair.CloseFar();
  ASSERT_TRUE(pair.bus->Receive({}, 2s));  // what was sent before still arrives
  auto got = pair.bus->Receive({}, 2s);
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), kNoFrame)) << got.error().Message();
  EXPECT_TRUE(base::IsLostConnection(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "canopen: read pair0: the far end closed");
}

TEST(CanopenSocketCanPort, MasterOverTheSocket) {
  CanSocketPair pair;
  ASSERT_TRUE(pair.bus);
  auto master = NewMaster("pair0", pair.bus, 2s);
  pair.Put(0x705, Bytes{0x85});
  ASSERT_TRUE(WaitUntil([&] { return master->Heartbeat(5).has_value(); }));
  EXPECT_EQ(master->Heartbeat(5)->state, 5);

  base::Result<Bytes> value;
  std::thread reader([&] { value = master->Upload(5, 0x1000, 0); });
  auto request = pair.Take();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->can_id, 0x605u);
  EXPECT_EQ(Bytes(request->data, request->data + 8), Bytes({0x40, 0x00, 0x10, 0, 0, 0, 0, 0}));
  pair.Put(0x585, Bytes{0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00});
  reader.join();
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, Bytes({0x91, 0x01, 0x0F, 0x00}));
  master->Release();  // the only user: the receive task ends and the socket closes
  auto sync = master->Sync();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Message(), "canopen: port closed");
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
