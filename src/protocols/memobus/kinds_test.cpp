// The MEMOBUS kind table: a station on a pseudo terminal, its RTU frames built here, failing each
// way a serial station can.
#include <gtest/gtest.h>

#include <string>

#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/test_kinds.hpp"
#include "protocols/memobus/driver.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

// CRC-16 with the polynomial A001 (reflected 8005), starting from FFFF, low byte first.
std::string WithCrc(std::string body) {
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : body) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  body += static_cast<char>(crc & 0xFF);
  body += static_cast<char>(crc >> 8);
  return body;
}

// Station `station`'s answer to a read of holding registers (function 03): 0x1234 each.
std::string ReadAnswer(std::string_view request, int station) {
  const int count =
      static_cast<unsigned char>(request[4]) << 8 | static_cast<unsigned char>(request[5]);
  std::string body{static_cast<char>(station), 0x03, static_cast<char>(2 * count)};
  for (int i = 0; i < count; ++i) body += "\x12\x34";
  return WithCrc(body);
}

int StationOf(std::string_view request) { return static_cast<unsigned char>(request[0]); }

TEST(MemobusKinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.baud = 9600;
  d.unitId = 3;
  // The client repeats a request left unanswered; the answer late for the first comes within the
  // repeat's wait and answers it (the same request). A reply whose CRC fails is repeated too, and
  // once the repeats are spent the station gives the line back, as a silent one does.
  std::vector<linkstream::SerialKindRow> rows = linkstream::SerialKindRows();
  for (auto& row : rows) {
    if (row.play == linkstream::Fault::kLate) {
      row.heard = sources::Heard::kAnswered;
      row.quality = tags::kGood;
    }
    if (row.play == linkstream::Fault::kSpoiled) {
      row.heard = sources::Heard::kLinkDown;
      row.quality = tags::kDisconnected;
    }
  }
  linkstream::CheckSerialKinds(
      linkstream::LinePolledWords(Driver()),
      {.device = d,
       .tag = tarveloquin::testing::PolledTag("level", "MW100", "uint16"),
       .cut = [](std::string_view p) -> std::optional<std::size_t> {
         return p.size() < 8 ? 0 : 8;  // a read is 8 bytes
       },
       .answer = [](std::string_view r) { return ReadAnswer(r, StationOf(r)); },
       .refuse =
           [](std::string_view r) {
             return WithCrc({static_cast<char>(StationOf(r)), static_cast<char>(0x83), 0x02});
           },
       .otherUnit = [](std::string_view r) { return ReadAnswer(r, StationOf(r) + 1); },
       .spoil = {}},
      rows);
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
