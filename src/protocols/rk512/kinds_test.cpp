// The RK512 kind table: a partner on a pseudo terminal playing the link's handshakes (STX, DLE,
// the block, DLE; then its own send job for the response), failing each way a serial station can.
// The link is point to point: no other station can answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocols/linkstream/test_kinds.hpp"
#include "protocols/rk512/driver.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

constexpr char kStxByte = 0x02, kEtxByte = 0x03, kDleByte = 0x10, kNakByte = 0x15;

// One lone control byte, or a block up to its DLE ETX and the check (DLEs in it doubled).
std::optional<std::size_t> CutLine(std::string_view p) {
  if (p[0] == kStxByte || p[0] == kDleByte || p[0] == kNakByte) return 1;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != kDleByte) continue;
    if (p[i + 1] == kDleByte) {
      ++i;
      continue;
    }
    if (p[i + 1] == kEtxByte) return i + 2 < p.size() ? std::optional<std::size_t>(i + 3) : 0;
  }
  return 0;
}

// The response block on the line: the header (its third byte the partner's error number), the
// words asked (0x1234 each), DLE ETX, then the XOR of the bytes and ETX (changed when `spoil`).
std::string ResponseBlock(std::uint8_t error, int words, bool spoil) {
  std::string data{0, 0, static_cast<char>(error)};
  for (int i = 0; i < words && error == 0; ++i) data += "\x12\x34";
  std::string line;
  char check = kEtxByte;
  for (char b : data) {
    line += b;
    if (b == kDleByte) line += b;
    check = static_cast<char>(check ^ b);
  }
  return line + kDleByte + kEtxByte + static_cast<char>(spoil ? check ^ 0x5A : check);
}

// The partner's side of each step. After acknowledging the request block it opens its own send
// job (STX); the master's DLE to that STX asks for the response block.
struct Partner {
  std::atomic<bool> sending{false};
  std::atomic<int> words{0};

  std::function<std::string(std::string_view)> Play(std::uint8_t error, bool spoil) {
    return [this, error, spoil](std::string_view r) -> std::string {
      if (r.size() > 1) {  // the request block: FETCH's word count is in its header
        const std::string telegram(r);
        words =
            static_cast<std::uint8_t>(telegram[7]) << 8 | static_cast<std::uint8_t>(telegram[8]);
        sending = true;
        return std::string{kDleByte, kStxByte};
      }
      if (r[0] == kStxByte) {
        sending = false;
        return std::string(1, kDleByte);
      }
      if (r[0] == kDleByte && sending.exchange(false)) return ResponseBlock(error, words, spoil);
      return {};  // the master's last DLE, or its NAK
    };
  }
};

TEST(Rk512Kinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  // Every failure of a handshake or a block closes the link, a response whose check fails
  // included (it is refused with NAK first).
  std::vector<linkstream::SerialKindRow> rows = linkstream::SerialKindRows();
  for (auto& row : rows) {
    if (row.play == linkstream::Fault::kSpoiled) {
      row.heard = sources::Heard::kLinkDown;
      row.quality = tags::kDisconnected;
    }
  }
  auto partner = std::make_shared<Partner>();
  linkstream::CheckSerialKinds(
      Rk512Kind(),
      {.device = d,
       .tag = tarveloquin::testing::PolledTag("level", "DB1.DW10", "uint16"),
       .cut = CutLine,
       .answer = partner->Play(0, false),
       .refuse = partner->Play(0x0A, false),  // no such data block
       .otherUnit = {},
       .spoil = partner->Play(0, true)},
      rows);
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512
