#include "protocols/ber/ber.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::ber {
namespace {

using tarveloquin::testing::BytesFromHex;

std::string Hex(ByteView b) { return base::HexSpaced(b); }

// What a fault says, in one line for the table.
std::string Show(const DecodeError& e) {
  switch (e.fault) {
    case Fault::kShort:
      return e.highTag ? "short high" : "short";
    case Fault::kLongTag:
      return "long tag";
    case Fault::kLengthForm:
      return "length form " + Hex(Bytes{e.lengthOctet});
    case Fault::kShortLength:
      return "short length";
    case Fault::kOverrun:
      break;
  }
  return "overrun " + std::to_string(e.declared) + " of " + std::to_string(e.available);
}

TEST(Ber, Elements) {
  struct Case {
    const char* hex;
    const char* want;  // "tag content consumed", or the fault
  };
  const Case cases[] = {
      {"05 00", "5  2"},
      {"04 02 41 42 FF", "4 41 42 4"},  // octets after the element are the caller's
      {"04 81 01 41", "4 41 4"},
      {"04 84 00 00 00 01 41", "4 41 7"},  // four length octets, leading zeros
      {"BF 2A 01 07", "bf2a 07 4"},        // the high-tag-number form, read whole
      {"", "short"},
      {"05", "short"},
      {"3F 01", "short high"},
      {"BF 81 01 01 07", "long tag"},  // never read as tag BF81 and length 01
      {"30 80 00 00", "length form 80"},
      {"30 85 00 00 00 00 01 00", "length form 85"},
      {"04 82 01", "short length"},
      {"04 05 41 42", "overrun 5 of 2"},
      {"30 84 FF FF FF FF 00", "overrun 4294967295 of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = BytesFromHex(c.hex);
    auto el = DecodeElement(in);
    const std::string got =
        el ? fmt::format("{:x} {} {}", el->tag, Hex(el->content), el->consumed) : Show(el.error());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::ber
