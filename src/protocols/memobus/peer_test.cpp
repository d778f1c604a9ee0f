// The client and the driver against a real Modbus server (Debian's pymodbus): on TCP, and in RTU
// and ASCII framing across a socat pair of pseudo terminals.
#include "support/peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocols/memobus/client.hpp"
#include "protocols/memobus/driver.hpp"
#include "protocols/modbus/frames.hpp"
#include "protocols/modbus/link.hpp"
#include "sources/driver.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::uint16_t>;

// Every table holds 0..5099: holding register a is 1000 + a, input register a is 2000 + a, coil a
// is on when a % 3 == 0, discrete input a when a is even.
constexpr int kPeerSize = 5100;

std::vector<std::string> PymodbusArgs(std::vector<std::string> mode) {
  std::vector<std::string> argv = {
      tarveloquin::testing::kPython,
      (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
          .string()};
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back("--size");
  argv.push_back(std::to_string(kPeerSize));
  return argv;
}

Address At(std::string_view text) { return ParseAddress(text).value(); }

void ExerciseStation(Client& client) {
  base::Context ctx;
  auto words = client.ReadWords(ctx, At("MW00010"), 3);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (Words{1010, 1011, 1012}));
  EXPECT_EQ(client.ReadWords(ctx, At("IW0005"), 2).value(), (Words{2005, 2006}));
  // MB000003 is coil 3, MB000010 coil 16; IB00004 discrete input 4.
  EXPECT_EQ(client.ReadBits(ctx, At("MB000003"), 2).value(), (std::vector<bool>{true, false}));
  EXPECT_EQ(client.ReadBits(ctx, At("MB000010"), 1).value(), std::vector<bool>{false});
  EXPECT_EQ(client.ReadBits(ctx, At("IB00004"), 1).value(), std::vector<bool>{true});

  const std::uint16_t two[] = {7, 8};
  ASSERT_TRUE(client.WriteWords(ctx, At("MW00020"), two));
  const std::uint16_t one[] = {9};
  ASSERT_TRUE(client.WriteWords(ctx, At("MW00022"), one));
  EXPECT_EQ(client.ReadWords(ctx, At("MW00020"), 3).value(), (Words{7, 8, 9}));
  ASSERT_TRUE(client.WriteBit(ctx, At("MB000011"), true));
  EXPECT_EQ(client.ReadBits(ctx, At("MB000011"), 1).value(), std::vector<bool>{true});

  // Outside the tables: exception 02, and the link stays.
  auto missing = client.ReadWords(ctx, At("MW06000"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "memobus: controller rejected function 0x03: illegal data address");
  EXPECT_TRUE(client.Connected());

  // MB050003 lies past the bit functions' reach: it is set through MW05000 (1000 + 5000).
  ASSERT_TRUE(client.WriteBit(ctx, At("MB050003"), true));
  EXPECT_EQ(client.ReadWords(ctx, At("MW05000"), 1).value(), Words{6000 | 8});

  // Two writers of bits of one word: each read-modify-write holds the link, so both bits stay.
  for (int round = 0; round < 10; ++round) {
    const bool on = round % 2 == 0;
    std::thread other([&] { EXPECT_TRUE(client.WriteBit(ctx, At("MB050011"), on)); });
    EXPECT_TRUE(client.WriteBit(ctx, At("MB050013"), on));
    other.join();
    const std::uint16_t word = client.ReadWords(ctx, At("MW05001"), 1).value()[0];
    EXPECT_EQ(word & 0x000A, on ? 0x000A : 0) << "round " << round;
  }

  const std::uint16_t input[] = {1};
  auto refused = client.WriteWords(ctx, At("IW0001"), input);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), sources::kReadOnly));
}

TEST(MemobusPeer, TcpAgainstPymodbus) {
  tarveloquin::testing::PeerProcess peer(PymodbusArgs({"tcp"}));
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  Client client({.host = "127.0.0.1", .port = std::stoi(*port), .timeoutSec = 3});
  ExerciseStation(client);
}

TEST(MemobusPeer, RtuAndAsciiAgainstPymodbusOverAPtyPair) {
  for (std::string framing : {"rtu", "ascii"}) {
    SCOPED_TRACE(framing);
    tarveloquin::testing::TempDir dir;
    tarveloquin::testing::PtyPair pty(dir.Path());
    ASSERT_TRUE(pty.Ready());
    tarveloquin::testing::PeerProcess peer(PymodbusArgs({framing, pty.B()}));
    ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
    Client client(
        {.framing = framing, .serialPort = pty.A(), .baud = 9600, .parity = "N", .timeoutSec = 3});
    ExerciseStation(client);
  }
}

// A MEMOBUS station and a Modbus RTU unit on one RS-485 port (pymodbus answering as units 3 and
// 5): both take the port as one line of the process's table, so their frames never interleave;
// every request of either is answered, with its own unit's values.
TEST(MemobusPeer, SharesOnePortWithAModbusBus) {
  tarveloquin::testing::TempDir dir;
  tarveloquin::testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  tarveloquin::testing::PeerProcess peer(PymodbusArgs({"rtu", pty.B(), "--units", "3,5"}));
  ASSERT_EQ(peer.ReadLine(), "ready") << peer.Stderr();
  Client station({.serialPort = pty.A(),
                  .baud = 9600,
                  .parity = "N",
                  .slave = 3,
                  .timeoutSec = 1,
                  .lines = linkstream::ProcessLines()});
  auto modbus = modbus::NewRTULink({.protocol = std::string(modbus::kProtocolRTU),
                                    .serialPort = pty.A(),
                                    .baud = 9600,
                                    .parity = "none"});
  ASSERT_TRUE(modbus->Open({}));
  const std::size_t ports = linkstream::ProcessLines()->Size();
  EXPECT_GE(ports, 1u);
  constexpr int kRounds = 40;
  std::atomic<int> memobusGood{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto words = station.ReadWords({}, At("MW00010"), 2);
      if (!words) {
        ADD_FAILURE() << "memobus: " << words.error().Message();
        continue;
      }
      EXPECT_EQ(*words, (Words{1010, 1011}));
      ++memobusGood;
    }
  });
  int modbusGood = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto reply = modbus->Exchange({}, 5, *modbus::BuildRead(3, 20, 1), 1s, {});
    if (!reply) {
      ADD_FAILURE() << "modbus: " << reply.error().msg;
      continue;
    }
    // Function 03, 2 bytes, holding register 20 = 1020.
    EXPECT_EQ(*reply, (modbus::Bytes{0x03, 0x02, 1020 >> 8, 1020 & 0xFF}));
    ++modbusGood;
  }
  other.join();
  EXPECT_EQ(memobusGood.load(), kRounds);
  EXPECT_EQ(modbusGood, kRounds);
  // One port, one line: the Modbus link took the line the station holds.
  EXPECT_EQ(linkstream::ProcessLines()->Size(), ports);
  modbus->Close();
  station.Close();
}

// The registered kind on the generic poller: values decoded by data type, writes of words and of
// a bit through its MW word, an IW write refused as read-only.
TEST(MemobusPeer, DriverPollsAndWrites) {
  tarveloquin::testing::PeerProcess peer(PymodbusArgs({"tcp"}));
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, std::stoi(*port), 3000);
  d.id = "mp";
  d.name = "mp";
  d.unitId = 1;
  project::Project project;
  using tarveloquin::testing::PolledTag;
  project.tags = {PolledTag("level", "MW00010", "uint16"), PolledTag("pair", "ML00030", "uint32"),
                  PolledTag("coil", "MB000003", "bool"),   PolledTag("high", "MB050004", "bool"),
                  PolledTag("in", "IW0005", "uint16"),     PolledTag("set", "MW00040", "uint16"),
                  PolledTag("far", "MB050012", "bool")};
  for (auto& t : project.tags) t.source.deviceId = "mp";
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver =
      tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  auto value = [&](std::string_view id, double want) {
    return tarveloquin::testing::WaitUntil([&] {
      auto v = emitted.Last(id);
      return v && v->quality == tags::kGood && v->Number() == want;
    });
  };
  EXPECT_TRUE(value("level", 1010));
  EXPECT_TRUE(value("in", 2005));
  // Registers 30 and 31 in the poller's default word order.
  EXPECT_TRUE(value("pair", 1030.0 * 65536 + 1031) || value("pair", 1031.0 * 65536 + 1030));
  EXPECT_TRUE(value("coil", 1));
  EXPECT_TRUE(value("high", 1));  // 6000 has bit 4 set
  EXPECT_EQ((*driver)->Status().at(0).link, "127.0.0.1:" + *port + " station 1");

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  auto write = [&](std::size_t tag, base::Json v, Words words) {
    sources::WriteRequest request{.tag = project.tags[tag], .value = std::move(v), .words = words};
    return writer->Write(base::Context().WithTimeout(10s), request);
  };
  EXPECT_TRUE(write(5, 77, {77}));
  EXPECT_TRUE(value("set", 77));
  EXPECT_TRUE(write(6, true, {1}));
  EXPECT_TRUE(value("far", 1));
  auto refused = write(4, 1, {1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), sources::kReadOnly)) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("memobus: IW is an input register and is read-only"),
            0u);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
