#include "protocols/typeword/typeword.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::typeword {
namespace {

TEST(TypeWord, LibType) {
  const std::pair<const char*, const char*> cases[] = {
      {"bit", "bool"},        {"Bool", "bool"},      {"boolean", "bool"},    {"BIT", "bool"},
      {"hex", "bytes"},       {"binary", "bytes"},   {"real", "float32"},    {"float", "float32"},
      {"FLOAT32", "float32"}, {"double", "float64"}, {"float64", "float64"}, {"int16", "int16"},
      {"int32", "int32"},     {"Int64", "int64"},    {"uint32", "uint32"},   {"uint64", "uint64"},
      {"ascii", "string"},    {"string", "string"},  {"uint16", "uint16"},   {"int8", "uint16"},
      {"uint8", "uint16"},    {"", "uint16"},        {"word", "uint16"},
  };
  for (const auto& [dataType, want] : cases) EXPECT_EQ(LibType(dataType), want) << dataType;
}

// Every spelling of a type that validation accepts (case, white space, aliases) reads as its
// canonical name does.
TEST(TypeWord, EverySpellingOfATypeGivesItsTypeWord) {
  tarveloquin::testing::ExpectEverySpellingAlike([](std::string_view t) { return LibType(t); });
}

}  // namespace
}  // namespace tarveloquin::protocols::typeword
