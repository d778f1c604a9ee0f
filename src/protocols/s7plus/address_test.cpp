#include "protocols/s7plus/address.hpp"

#include <gtest/gtest.h>

#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

TEST(S7PlusAddress, SymbolLike) {
  const std::pair<const char*, bool> cases[] = {
      {"Motor.Speed", true},
      {"\"MyDB\".MyTag", true},
      {"\"Data\".Values[3]", true},
      {"DB1.DBW0", true},  // absolute-looking, still sent as a name
      {"_x1", true},
      {"", false},
      {"1234", false},  // no letter
      {"\"\".[]", false},
      {"\"My DB\".Tag", false},
      {"Motor\tSpeed", false},
      {"Motor-Speed", false},
      {"Motor\\Speed", false},
      {"Motor;Speed", false},
      {"Motor#1", false},
      {"Mötor", false},
      {"Motor*", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(SymbolLike(path), want) << path;
}

TEST(S7PlusAddress, TypeNameOfTheDataType) {
  const std::pair<const char*, const char*> cases[] = {
      {"bit", "bool"},     {"BOOL", "bool"},     {"int16", "int"},     {"int32", "dint"},
      {"uint16", "uint"},  {"uint32", "udint"},  {"Float64", "lreal"}, {"ascii", "string"},
      {"float32", "real"}, {"int64", "real"},    {"uint64", "real"},   {"hex", "real"},
      {"", "real"},        {"anything", "real"},
  };
  for (const auto& [dataType, want] : cases) EXPECT_EQ(PlusType(dataType), want) << dataType;
}

// Every spelling of a type that validation accepts (case, white space, aliases) reads as its
// canonical name does.
TEST(S7PlusAddress, EverySpellingOfATypeGivesItsTypeName) {
  tarveloquin::testing::ExpectEverySpellingAlike([](std::string_view t) { return PlusType(t); });
}

TEST(S7PlusAddress, ParseTrimsAndRefusesWithThePathAsWritten) {
  auto item = ParseItem("  Motor.Speed\t", "FLOAT64");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(*item, (Item{.symbol = "Motor.Speed", .type = "lreal"}));
  EXPECT_EQ(ParseItem(" Motor-Speed ", "int16").error().Message(),
            "s7plus: \" Motor-Speed \" is not a symbolic name, e.g. \"MyDB\".MyTag or "
            "Motor.Speed");
  EXPECT_EQ(ParseItem("\"My DB\".x", "").error().Message(),
            "s7plus: \"\\\"My DB\\\".x\" is not a symbolic name, e.g. \"MyDB\".MyTag or "
            "Motor.Speed");
  EXPECT_FALSE(ParseItem("   ", "").has_value());
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus
