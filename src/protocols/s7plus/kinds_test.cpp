// The S7CommPlus kind table: each fault of a CPU on TCP, through the client and the driver, with
// what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/isotcp/isotcp.hpp"
#include "protocols/s7plus/driver.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::PeerSession;

// What the CPU does with each read while it plays.
enum class CpuPlay {
  kAnswer,       // Motor.Speed, a REAL 42.0
  kUnknown,      // item status 0x13: no such symbol
  kOtherType,    // a whole value of another type (an INT)
  kSilent,       // keeps the connection, answers nothing
  kOtherSeq,     // the answer of another request's sequence number
  kShortHeader,  // a data part too short for a response's header
  kCutValue,     // the REAL cut after two of its bytes
  kTrailing,     // the value, then bytes no item asked for
  kCloses,       // ends the connection on a read
};

// A CPU that sets up a session for every connection and answers reads as `play` says.
class PlayingCpu {
 public:
  PlayingCpu() : peer_([this](PeerSession& s) { Serve(s); }) {}
  std::uint16_t Port() const { return peer_.Port(); }
  void Set(CpuPlay p) { play_ = p; }

 private:
  void Serve(PeerSession& s) {
    if (!s.ReadTpkt()) return;
    s.Send(Bytes{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00});
    while (auto req = s.ReadTpkt()) {
      const Bytes data(req->begin() + 11, req->end() - 4);
      const bool read = data[4] == 0x4C;
      std::uint8_t seq = data[8];
      const CpuPlay play = read ? play_.load() : CpuPlay::kAnswer;
      if (play == CpuPlay::kSilent) continue;
      if (play == CpuPlay::kCloses) return;
      if (play == CpuPlay::kOtherSeq) ++seq;
      Bytes reply{0x32,    0x00, 0x00, data[3], data[4], 0x00, 0x00,
                  data[7], seq,  0x00, 0x00,    0x00,    0x07};
      const Bytes real{0x00, 0x0E, 0x42, 0x28, 0x00, 0x00};
      if (read) {
        switch (play) {
          case CpuPlay::kUnknown:
            reply.push_back(0x13);
            break;
          case CpuPlay::kOtherType:
            reply.insert(reply.end(), {0x00, 0x00, 0x08, 0x7F});
            break;
          case CpuPlay::kShortHeader:
            reply.resize(5);
            break;
          case CpuPlay::kCutValue:
            reply.push_back(0x00);
            reply.insert(reply.end(), real.begin(), real.begin() + 4);
            break;
          case CpuPlay::kTrailing:
            reply.push_back(0x00);
            reply.insert(reply.end(), real.begin(), real.end());
            reply.insert(reply.end(), {0x00, 0x13});
            break;
          default:
            reply.push_back(0x00);
            reply.insert(reply.end(), real.begin(), real.end());
            break;
        }
      }
      s.Send(isotcp::DataPacket(BuildTelegram(0x02, reply)));
    }
  }

  std::atomic<CpuPlay> play_{CpuPlay::kAnswer};
  tarveloquin::testing::ScriptedPeer peer_;
};

TEST(S7PlusKinds, EachFaultTellsItsKind) {
  PlayingCpu cpu;
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, cpu.Port(), 500);
  const project::Tag tag = tarveloquin::testing::PolledTag("speed", "Motor.Speed", "float32");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledS7Plus(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](CpuPlay p) { return [&cpu, p] { cpu.Set(p); }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(CpuPlay::kAnswer), Heard::kAnswered, tags::kGood},
          {"no such symbol", set(CpuPlay::kUnknown), Heard::kAnswered, tags::kBad},
          // The CPU holds another type under the name: the tag's settings are at fault.
          {"value of another type", set(CpuPlay::kOtherType), Heard::kAnswered, tags::kBad},
          {"silent", set(CpuPlay::kSilent), Heard::kLinkDown, tags::kDisconnected},
          {"answers again", set(CpuPlay::kAnswer), Heard::kAnswered, tags::kGood},
          {"answers another request", set(CpuPlay::kOtherSeq), Heard::kLinkDown,
           tags::kDisconnected},
          // Bytes that do not read as the answer asked for prove no more than silence.
          {"header cut short", set(CpuPlay::kShortHeader), Heard::kSilent, tags::kTimeout},
          {"value cut short", set(CpuPlay::kCutValue), Heard::kSilent, tags::kTimeout},
          {"bytes no item asked for", set(CpuPlay::kTrailing), Heard::kSilent, tags::kTimeout},
          {"ends the connection", set(CpuPlay::kCloses), Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", set(CpuPlay::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
