// The Host Link kind table: a controller on a pseudo terminal, its frames built here from the
// C-mode layout, failing each way a serial station can.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "protocols/hostlink/driver.hpp"
#include "protocols/hostlink/test_frames.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/test_kinds.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

// The reply of unit `unit` to a read "@uuRDwwwwcccc...": end code `end`, then the words asked
// (0x1234 each) when it is 00.
std::string ReadReply(std::string_view request, int unit, std::string_view end) {
  if (request.size() < 17 || request.substr(3, 2) != "RD") return {};
  std::string text = fmt::format("{:02d}RD{}", unit, end);
  if (end == "00") {
    for (int i = std::stoi(std::string(request.substr(9, 4))); i > 0; --i) text += "1234";
  }
  return UnitFrame(text);
}

int UnitOf(std::string_view request) { return std::stoi(std::string(request.substr(1, 2))); }

TEST(HostLinkKinds, EachFaultTellsItsKind) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.baud = 9600;
  d.unitId = 5;
  linkstream::CheckSerialKinds(
      linkstream::LinePolledWords(Driver()),
      {.device = d,
       .tag = tarveloquin::testing::PolledTag("level", "D100", "uint16"),
       .cut = [](std::string_view p) -> std::optional<std::size_t> {
         const std::size_t cr = p.find('\r');
         return cr == std::string_view::npos ? 0 : cr + 1;
       },
       .answer = [](std::string_view r) { return ReadReply(r, UnitOf(r), "00"); },
       .refuse = [](std::string_view r) { return ReadReply(r, UnitOf(r), "15"); },
       .otherUnit = [](std::string_view r) { return ReadReply(r, UnitOf(r) + 1, "00"); },
       .spoil =
           [](std::string_view r) {
             std::string f = ReadReply(r, UnitOf(r), "00");
             f[f.size() - 3] = f[f.size() - 3] == '0' ? '1' : '0';  // the check's second digit
             return f;
           }});
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
