// The FX programming port's kind table: a PLC on a pseudo terminal, its frames built here,
// failing each way a serial station can (the port addresses no station).
#include <gtest/gtest.h>

#include <string>

#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/test_kinds.hpp"
#include "protocols/melsecfx/driver.hpp"
#include "protocols/melsecfx/test_frames.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

// The answer to a read "STX 0 aaaa nn ETX ss": nn bytes, each 0x12.
std::string ReadAnswer(std::string_view request) {
  if (request.size() < 10 || request[1] != '0') return {};
  const int count = std::stoi(std::string(request.substr(6, 2)), nullptr, 16);
  std::string hex;
  for (int i = 0; i < count; ++i) hex += "12";
  return FxPortFrame(hex);
}

TEST(FxKinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  linkstream::CheckSerialKinds(
      linkstream::LinePolledWords(Driver()),
      {.device = d,
       .tag = tarveloquin::testing::PolledTag("level", "D100", "uint16"),
       .cut = [](std::string_view p) -> std::optional<std::size_t> {
         if (p[0] != '\x02') return std::nullopt;
         const std::size_t etx = p.find('\x03');
         if (etx == std::string_view::npos || p.size() < etx + 3) return 0;
         return etx + 3;
       },
       .answer = ReadAnswer,
       .refuse = [](std::string_view) { return std::string("\x15"); },  // NAK
       .otherUnit = {},
       .spoil = {}});
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
