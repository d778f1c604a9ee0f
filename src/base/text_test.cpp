#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarveloquin::base {
namespace {

TEST(TextForms, NumbersAsValues) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {1e6, "1e+06"},
      {123456.8, "123456.8"},
      {4294967295.0, "4.294967295e+09"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {21.5, "21.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatV(c.value), c.want) << c.want;
  // A float prints its own shortest digits, not those of its double widening.
  EXPECT_EQ(FormatV(0.1f), "0.1");
  EXPECT_EQ(FormatV(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(TextForms, NumbersWithPrecision) {
  struct Case {
    double value;
    char format;
    int precision;
    const char* want;
  };
  const Case cases[] = {
      {1234567, 'g', 7, "1234567"},
      {12345678, 'g', 7, "1.234568e+07"},
      {1.5, 'g', 7, "1.5"},
      {100, 'g', 7, "100"},
      {0.000012345, 'g', 3, "1.23e-05"},
      {2.5, 'f', 0, "2"},
      {3.14159, 'f', 2, "3.14"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {0.000001, 'f', -1, "0.000001"},
      {1.5, 'e', 3, "1.500e+00"},
      {123456, 'e', -1, "1.23456e+05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.value, c.format, c.precision), c.want) << c.want;
  }
}

TEST(TextForms, Durations) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {2min + 500ms, "2m0.5s"},
      {1h, "1h0m0s"},
      {90s, "1m30s"},
      {nanoseconds(100), "100ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {-3s, "-3s"},
      {seconds(3) + nanoseconds(1), "3.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(TextForms, Quote) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x00\x07\x1b", 3), "\"\\x00\\a\\x1b\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable: kept
      {"\xC2\xA0", "\"\\u00a0\""},                                   // no-break space: escaped
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextForms, EscapeControlsLeavesOneReadableLineInWrittenOrder) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain \\ text", "plain \\ text"},
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {std::string("\x00\x1b[2J", 5), "\\x00\\x1b[2J"},
      {"\xC2\x9B", "\\u009b"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      // Direction marks, embeddings, overrides and isolates: "admin\u202egnp.exe" would read as
      // "adminexe.png".
      {"admin\xE2\x80\xAEgnp.exe", "admin\\u202egnp.exe"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
      // The Arabic letter mark reorders text as they do.
      {"a\xD8\x9C"
       "b",
       "a\\u061cb"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours are ordinary text: zero-width joiner, narrow no-break space, word joiner.
      {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0", "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0"},
      {"bad\xFF", "bad\\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(TextForms, HexSpaced) {
  EXPECT_EQ(HexSpaced(std::string_view("\x0a\x1b\xff", 3)), "0A 1B FF");
  EXPECT_EQ(HexSpaced(std::string_view()), "");
}

TEST(TextForms, TrimAndFold) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0 x y \xE3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83"), "");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");  // é is not a blank even though it ends in 0xA9
  EXPECT_TRUE(EqualFold("Temperature", "tEMPERATURE"));
  EXPECT_TRUE(EqualFold("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // ÉTÉ / été
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));                       // Kelvin sign
  EXPECT_TRUE(EqualFold("\xCF\x82", "\xCE\xA3"));                    // final sigma / Sigma
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_EQ(FoldCase("Stra\xC3\x9F"
                     "E"),
            "stra\xC3\x9F"
            "e");  // ß has no simple fold
}

TEST(TextForms, FieldsSplitAtRunsOfBlanks) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), Words{});
  EXPECT_EQ(Fields(" \t\n"), Words{});
  EXPECT_EQ(Fields("sdo 0x1000"), (Words{"sdo", "0x1000"}));
  EXPECT_EQ(Fields("  tpdo1\t 2  uint8 "), (Words{"tpdo1", "2", "uint8"}));
}

TEST(TextForms, CutNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  const std::size_t boundaries[] = {0, 1, 3, 6, 10};
  for (std::size_t limit = 0; limit <= text.size() + 1; limit++) {
    std::string_view cut = CutUtf8(text, limit);
    EXPECT_LE(cut.size(), limit);
    EXPECT_TRUE(ValidUtf8(cut)) << limit;
    std::size_t want = 0;
    for (std::size_t b : boundaries) {
      if (b <= limit) want = b;
    }
    EXPECT_EQ(cut.size(), want) << limit;
  }
  EXPECT_EQ(RuneCount(text), 4u);
}

}  // namespace
}  // namespace tarveloquin::base
