// The M-Bus kind table: a meter on a pseudo terminal failing each way a serial station can. The
// meter acknowledges SND_NKE in every fault but silence and a hang-up, so each row is its answer
// to REQ_UD2.
#include <gtest/gtest.h>

#include <string>

#include "protocols/linkstream/test_kinds.hpp"
#include "protocols/mbus/driver.hpp"
#include "protocols/mbus/test_meter.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

bool IsNke(std::string_view request) {
  return request.size() == 5 && static_cast<std::uint8_t>(request[1]) == kSndNke;
}
std::uint8_t AddressOf(std::string_view request) { return static_cast<std::uint8_t>(request[2]); }

// Short frames (10h ...) are 5 bytes; long ones (68h L L 68h ...) L + 6.
std::optional<std::size_t> CutFrame(std::string_view p) {
  if (p[0] == 0x10) return p.size() < 5 ? 0 : 5;
  if (p[0] != 0x68) return std::nullopt;
  return p.size() < 2 ? 0 : static_cast<std::size_t>(static_cast<std::uint8_t>(p[1])) + 6;
}

// `reply` to REQ_UD2, and the acknowledgement to SND_NKE.
auto OrAck(std::function<std::string(std::string_view)> reply) {
  return [reply](std::string_view r) { return IsNke(r) ? testmeter::kAckByte : reply(r); };
}

TEST(MbusKinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.unitId = 5;
  // A reply whose check sum fails is repeated, and once the repeats are spent the meter gives the
  // line back, as a silent one does.
  std::vector<linkstream::SerialKindRow> rows = linkstream::SerialKindRows();
  for (auto& row : rows) {
    if (row.play == linkstream::Fault::kSpoiled) {
      row.heard = sources::Heard::kLinkDown;
      row.quality = tags::kDisconnected;
    }
  }
  linkstream::CheckSerialKinds(
      MbusKind(),
      {.device = d,
       .tag = tarveloquin::testing::PolledTag("heat", "energy", "float64"),
       .cut = CutFrame,
       .answer = OrAck([](std::string_view r) { return testmeter::ValueReply(AddressOf(r), 42); }),
       .refuse = OrAck([](std::string_view r) {
         return testmeter::Reply(AddressOf(r), {0x01}, kCiAppError);  // application busy
       }),
       .otherUnit = OrAck([](std::string_view r) {
         return testmeter::ValueReply(static_cast<std::uint8_t>(AddressOf(r) + 1), 42);
       }),
       .spoil = OrAck([](std::string_view r) {
         std::string f = testmeter::ValueReply(AddressOf(r), 42);
         f[f.size() - 2] = static_cast<char>(f[f.size() - 2] ^ 0x01);  // the check sum
         return f;
       })},
      rows);
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
