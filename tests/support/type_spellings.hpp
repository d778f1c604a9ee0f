// The spellings of a tag's data type that design validation accepts (any case, white space
// around, the aliases), for the tests of a driver's reader that turns the type into its protocol's
// own: a tag that validates must get the same protocol type however its type was written.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::testing {

// Each spelling with the canonical name it stands for.
inline constexpr std::pair<std::string_view, std::string_view> kDataTypeSpellings[] = {
    {"BOOL", "bool"},         {" bool ", "bool"},       {"boolean", "bool"},
    {"Boolean", "bool"},      {"BIT", "bit"},           {"\tbit\n", "bit"},
    {"Int16", "int16"},       {" int16 ", "int16"},     {"UINT16", "uint16"},
    {" uint16", "uint16"},    {"INT32", "int32"},       {"int32 ", "int32"},
    {"UInt32", "uint32"},     {" uint32 ", "uint32"},   {"INT64", "int64"},
    {" int64 ", "int64"},     {"UINT64", "uint64"},     {" uint64 ", "uint64"},
    {"FLOAT32", "float32"},   {" float32 ", "float32"}, {"float", "float32"},
    {" float ", "float32"},   {"FLOAT", "float32"},     {"real", "float32"},
    {"REAL", "float32"},      {" Real ", "float32"},    {"FLOAT64", "float64"},
    {" float64 ", "float64"}, {"double", "float64"},    {"DOUBLE", "float64"},
    {" double ", "float64"},  {"ASCII", "ascii"},       {" ascii ", "ascii"},
    {"string", "ascii"},      {"STRING", "ascii"},      {" string ", "ascii"},
    {"HEX", "hex"},           {" hex ", "hex"},         {"binary", "hex"},
    {"BINARY", "hex"},        {" binary ", "hex"},
};

// Checks that `typeOf` (a data type's text to the protocol's type) gives every spelling the type
// it gives the canonical name, and that validation does read each spelling as that name.
template <typename TypeOf>
void ExpectEverySpellingAlike(TypeOf typeOf) {
  for (const auto& [spelling, canonical] : kDataTypeSpellings) {
    SCOPED_TRACE(base::Quote(spelling));
    const auto parsed = tags::ParseDataType(spelling);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(tags::Name(*parsed), canonical);
    EXPECT_EQ(typeOf(spelling), typeOf(canonical));
  }
}

}  // namespace tarveloquin::testing
