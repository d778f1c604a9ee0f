#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarveloquin::base {
namespace {

// Each text read both ways: as a path segment (never fails) and as a query component (nothing
// when malformed). The hex digit boundaries ("/" ":" "@" "G" "`" "g") sit next to the ranges.
TEST(PercentDecode, PathKeepsWhatItCannotReadQueryRefusesIt) {
  struct Case {
    const char* name;
    std::string in;
    std::string path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"plain", "Press 1", "Press 1", "Press 1"},
      {"empty", "", "", ""},
      {"plus", "a+b", "a+b", "a b"},
      {"escaped plus", "a%2Bb", "a+b", "a+b"},
      {"either case", "%2f%2F%aB%Ab", "//\xab\xab", "//\xab\xab"},
      {"every digit range", "%09%3a%Fa%fA", "\t:\xfa\xfa", "\t:\xfa\xfa"},
      {"NUL byte", "a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-8 bytes", "%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"percent escaped", "100%25", "100%", "100%"},
      {"decoded text not read again", "%2541", "%41", "%41"},
      {"lone percent at end", "100%", "100%", std::nullopt},
      {"one digit at end", "a%4", "a%4", std::nullopt},
      {"second digit missing", "%4 x", "%4 x", std::nullopt},
      {"below 0", "%/0", "%/0", std::nullopt},
      {"above 9", "%:0", "%:0", std::nullopt},
      {"below A", "%@1", "%@1", std::nullopt},
      {"above F", "%G1", "%G1", std::nullopt},
      {"below a", "%`1", "%`1", std::nullopt},
      {"above f", "%1g", "%1g", std::nullopt},
      {"non-ASCII after percent", "%\xc3\xa9", "%\xc3\xa9", std::nullopt},
      {"malformed then good", "%zz%41", "%zzA", std::nullopt},
      {"percent before an escape", "%%41", "%A", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecodePath(c.in), c.path) << c.name;
    EXPECT_EQ(PercentDecodeQuery(c.in), c.query) << c.name;
  }
}

// Only the unreserved bytes stay; the hex digits are upper case; every text decodes back to itself.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"?#&=+%", "%3F%23%26%3D%2B%25"},
      {"@:[]!", "%40%3A%5B%5D%21"},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.out) << c.out;
    EXPECT_EQ(PercentDecodePath(PercentEncode(c.in)), c.in) << c.out;
    EXPECT_EQ(PercentDecodeQuery(PercentEncode(c.in)), c.in) << c.out;
  }
}

}  // namespace
}  // namespace tarveloquin::base
