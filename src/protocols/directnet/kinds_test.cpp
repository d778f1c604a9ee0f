// The DirectNET kind table: a slave on a pseudo terminal playing the transaction's steps
// (enquiry, header, data block, EOT), its frames built here, failing each way a serial station
// can.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocols/directnet/driver.hpp"
#include "protocols/linkstream/test_kinds.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

constexpr char kSohByte = 0x01, kStxByte = 0x02, kEtxByte = 0x03, kEotByte = 0x04, kAckByte = 0x06,
               kNakByte = 0x15;

// The master's steps: an enquiry ("N", station, ENQ), a header (SOH, 14 characters, ETB, two
// check characters), or one control byte.
std::optional<std::size_t> CutStep(std::string_view p) {
  if (p[0] == 'N') return p.size() < 3 ? 0 : 3;
  if (p[0] == kSohByte) return p.size() < 18 ? 0 : 18;
  if (p[0] == kAckByte || p[0] == kNakByte || p[0] == kEotByte) return 1;
  return std::nullopt;
}

// A data block of `bytes` bytes (0x12 each): STX, their hex characters, ETX, and the XOR of the
// characters as two hex characters (changed when `spoil`).
std::string DataBlock(int bytes, bool spoil) {
  std::string chars;
  for (int i = 0; i < bytes; ++i) chars += "12";
  unsigned check = 0;
  for (char c : chars) check ^= static_cast<unsigned char>(c);
  if (spoil) check ^= 0x5A;
  return kStxByte + chars + kEtxByte + fmt::format("{:02X}", check);
}

// The slave's answer to each step. `station`: the station its acknowledges name (0: the one
// asked); `refuse`: a NAK where the data block would come.
struct Slave {
  std::atomic<int> bytes{0};

  std::function<std::string(std::string_view)> Play(int station, bool refuse, bool spoil) {
    return [this, station, refuse, spoil](std::string_view r) -> std::string {
      if (r[0] == 'N') {
        const char named = station == 0 ? r[1] : static_cast<char>(station + 0x20);
        return std::string{'N', named, kAckByte};
      }
      if (r[0] == kSohByte) {  // the character count: full blocks, then the last block
        const int chars = std::stoi(std::string(r.substr(9, 2)), nullptr, 16) * 256 +
                          std::stoi(std::string(r.substr(11, 2)), nullptr, 16);
        bytes = chars / 2;
        return kAckByte + (refuse ? std::string(1, kNakByte) : DataBlock(bytes, spoil));
      }
      if (r[0] == kNakByte) return DataBlock(bytes, spoil);  // the block asked again
      if (r[0] == kAckByte) return std::string(1, kEotByte);
      return {};  // the master's EOT
    };
  }
};

TEST(DirectNetKinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.unitId = 3;
  auto slave = std::make_shared<Slave>();
  linkstream::CheckSerialKinds(DirectNetKind(),
                               {.device = d,
                                .tag = tarveloquin::testing::PolledTag("level", "V2000", "uint16"),
                                .cut = CutStep,
                                .answer = slave->Play(0, false, false),
                                .refuse = slave->Play(0, true, false),
                                .otherUnit = slave->Play(4, false, false),
                                .spoil = slave->Play(0, false, true)});
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet
