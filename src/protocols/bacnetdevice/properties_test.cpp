#include "protocols/bacnetdevice/properties.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

std::string Hex(const Bytes& b) { return base::HexSpaced(b); }

TEST(BacnetDeviceEncoders, Golden) {
  struct Case {
    std::string name;
    Bytes got;
    std::string want;
  };
  Bytes b;
  const std::vector<bool> services = [] {
    std::vector<bool> f(40, false);
    for (int i : {12, 14, 26, 27, 33, 34}) f[i] = true;
    return f;
  }();
  const std::vector<bool> types = [] {
    std::vector<bool> f(41, false);
    for (int i : {0, 2, 3, 5, 8, 40}) f[i] = true;
    return f;
  }();
  auto bits = [](const std::vector<bool>& v) {
    Bytes out;
    bool arr[64] = {};
    for (std::size_t i = 0; i < v.size(); ++i) arr[i] = v[i];
    return AppendBits(out, std::span<const bool>(arr, v.size()));
  };
  const Case cases[] = {
      {"unsigned 0", AppendUnsigned(b = {}, 0), "21 00"},
      {"unsigned 255", AppendUnsigned(b = {}, 255), "21 FF"},
      {"unsigned 256", AppendUnsigned(b = {}, 256), "22 01 00"},
      {"unsigned 1476", AppendUnsigned(b = {}, 1476), "22 05 C4"},
      {"unsigned 65536", AppendUnsigned(b = {}, 65536), "23 01 00 00"},
      {"unsigned 16777216", AppendUnsigned(b = {}, 16777216), "24 01 00 00 00"},
      {"enumerated 19", AppendEnumerated(b = {}, 19), "91 13"},
      {"enumerated 70000", AppendEnumerated(b = {}, 70000), "93 01 11 70"},
      {"context 1 5", AppendContextUnsigned(b = {}, 1, 5), "19 05"},
      {"context 3 300", AppendContextUnsigned(b = {}, 3, 300), "3A 01 2C"},
      {"boolean", AppendBoolean(AppendBoolean(b = {}, false), true), "10 11"},
      {"status flags fault", bits({false, true, false, false}), "82 04 40"},
      {"status flags clear", bits({false, false, false, false}), "82 04 00"},
      {"no bits", bits({}), "81 00"},
      {"services supported", bits(services), "85 06 00 00 0A 00 30 60"},
      {"object types supported", bits(types), "85 07 07 B4 80 00 00 00 80"},
      {"empty text", AppendCharacterString(b = {}, ""), "71 00"},
      {"3 octets", AppendCharacterString(b = {}, "abc"), "74 00 61 62 63"},
      {"4 octets", AppendCharacterString(b = {}, "abcd"), "75 05 00 61 62 63 64"},
      {"real 21.5", AppendReal(b = {}, 21.5F), "44 41 AC 00 00"},
      {"real 0", AppendReal(b = {}, 0), "44 00 00 00 00"},
      {"object id", AppendObjectId(b = {}, ObjectId(8, 260001)), "C4 02 03 F7 A1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

TEST(BacnetDeviceEncoders, TextLengthForms) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  // The length is the text's octets plus the character set octet.
  const Case cases[] = {
      {252, "75 FD 00"},
      {253, "75 FE 00 FE 00"},
      {65534, "75 FE FF FF 00"},
      // 65535 octets and more take the 4-octet form: the answer is too large for any APDU,
      // and the length is never cut.
      {65535, "75 FF 00 01 00 00 00"},
  };
  for (const Case& c : cases) {
    Bytes out;
    AppendCharacterString(out, std::string(c.size, 'x'));
    std::size_t head = (c.head.size() + 1) / 3;
    ASSERT_GE(out.size(), head);
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head))), c.head)
        << c.size;
    EXPECT_EQ(out.size(), head + c.size) << c.size;
  }
}

TEST(BacnetDeviceEncoders, PropertyLists) {
  auto list = [](std::uint16_t type) {
    auto s = PropertyList(type);
    return std::vector<std::uint32_t>(s.begin(), s.end());
  };
  EXPECT_EQ(list(kTypeAnalogInput),
            (std::vector<std::uint32_t>{75, 77, 79, 85, 28, 111, 36, 103, 81, 117}));
  EXPECT_EQ(list(kTypeBinaryInput),
            (std::vector<std::uint32_t>{75, 77, 79, 85, 28, 111, 36, 103, 81, 84}));
  EXPECT_EQ(list(kTypeCharacterStringValue),
            (std::vector<std::uint32_t>{75, 77, 79, 85, 28, 111, 36, 103, 81}));
  EXPECT_EQ(list(8).size(), 22U);
  EXPECT_EQ(list(8).back(), 155U);
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
