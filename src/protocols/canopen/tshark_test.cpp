// The frames the master and the simulated node exchange, written as a SocketCAN capture, are
// decoded by tshark as CANopen without an expert note.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "protocols/canopen/master.hpp"
#include "protocols/canopen/membus.hpp"
#include "support/canopen_node.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;

void PutLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

// A classic pcap file of link type 227 (SocketCAN): each record is the identifier (big-endian,
// with the extended and remote flags), the length, three pad bytes and the data.
std::string SocketCanCapture(const std::vector<Frame>& frames) {
  std::string out;
  PutLe32(out, 0xA1B2C3D4);
  out += std::string("\x02\x00\x04\x00", 4);
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 65535);
  PutLe32(out, 227);
  std::uint32_t second = 1'767'225'600;
  for (const Frame& f : frames) {
    std::uint32_t id = f.id;
    if (f.extended) id |= 0x80000000u;
    if (f.rtr) id |= 0x40000000u;
    std::string rec;
    for (int i = 3; i >= 0; --i) rec += static_cast<char>(id >> (8 * i));
    rec += static_cast<char>(f.Payload().size());
    rec += std::string(3, '\0');
    std::string data(f.Payload().begin(), f.Payload().end());
    data.resize(8, '\0');
    rec += data;
    PutLe32(out, second++);
    PutLe32(out, 0);
    PutLe32(out, static_cast<std::uint32_t>(rec.size()));
    PutLe32(out, static_cast<std::uint32_t>(rec.size()));
    out += rec;
  }
  return out;
}

TEST(CanopenTshark, BusFramesDecodeAsCanopen) {
  if (tarveloquin::testing::FindOnPath("tshark").empty()) {
    GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
  }
  TestBus bus("can-tshark");
  auto sniffer = bus.Wire().Attach();
  tarveloquin::testing::CanopenNode node(bus.Wire(), 5);
  node.Set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00});
  node.Set(0x1008, 0, Bytes(12, 'x'));
  auto got = MasterFor(bus.Name(), 1s);
  ASSERT_TRUE(got) << got.error().Message();
  auto master = *got;
  ASSERT_TRUE(master->NMT(5, 0x01));
  ASSERT_TRUE(master->Upload(5, 0x1000, 0));
  ASSERT_TRUE(master->Download(5, 0x1008, 0, Bytes(10, 'y')));
  ASSERT_TRUE(master->Sync());
  node.Heartbeat(0x05);
  master->Release();
  std::vector<Frame> frames;
  while (auto f = sniffer->Receive({}, 0s)) frames.push_back(*f);
  // NMT, upload request and answer, download initiate, two segments and their answers, SYNC,
  // heartbeat.
  ASSERT_EQ(frames.size(), 11u);

  tarveloquin::testing::TempDir dir;
  const auto capture = dir / "canopen.pcap";
  std::ofstream(capture, std::ios::binary) << SocketCanCapture(frames);
  const std::vector<std::string> read = {"tshark",         "-n", "-r",
                                         capture.string(), "-d", "can.subdissector,canopen"};
  auto verbose = read;
  verbose.push_back("-V");
  const auto text = tarveloquin::testing::RunProcess(verbose);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* want :
       {"Start remote node", "Initiate upload request", "Initiate upload response",
        "Initiate download request", "Download segment request", "Download segment response",
        "SYNC", "OD main-index: Device type (0x1000)", "NMT Error Control"}) {
    EXPECT_NE(text.out.find(want), std::string::npos) << want;
  }
  auto expert = read;
  expert.insert(expert.end(), {"-q", "-z", "expert"});
  const auto notes = tarveloquin::testing::RunProcess(expert);
  for (const char* level : {"Errors", "Warnings"}) {
    EXPECT_EQ(notes.out.find(level), std::string::npos) << notes.out;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
