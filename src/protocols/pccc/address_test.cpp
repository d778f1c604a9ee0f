// File addresses as users write them: what parses, and every refusal word for word.
#include "protocols/pccc/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::pccc {
namespace {

TEST(PcccAddress, Parses) {
  struct Case {
    std::string text;
    std::string letter;
    int file, element, sub, bit;
  };
  const Case cases[] = {
      {"N7:0", "N", 7, 0, 0, -1},           {"  n7:10 ", "N", 7, 10, 0, -1},
      {"b3:0/2", "B", 3, 0, 0, 2},          {"F8:3", "F", 8, 3, 0, -1},
      {"L9:0", "L", 9, 0, 0, -1},           {"T4:0/13", "T", 4, 0, 0, 13},
      {"N300:1000", "N", 300, 1000, 0, -1}, {"N65535:65535", "N", 65535, 65535, 0, -1},
      {"T4:0.ACC", "T", 4, 0, 2, -1},       {"t4:1.pre", "T", 4, 1, 1, -1},
      {"C5:2.ACC/3", "C", 5, 2, 2, 3},      {"R6:0.LEN", "R", 6, 0, 1, -1},
      {"R6:0.POS", "R", 6, 0, 2, -1},       {"N+7:+0", "N", 7, 0, 0, -1},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->letter, c.letter) << c.text;
    EXPECT_EQ(a->file, c.file) << c.text;
    EXPECT_EQ(a->element, c.element) << c.text;
    EXPECT_EQ(a->sub, c.sub) << c.text;
    EXPECT_EQ(a->bit, c.bit) << c.text;
  }
}

TEST(PcccAddress, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"N7", "pccc: address \"N7\" missing ':' (want e.g. N7:0)"},
      {"N7:0/16", "pccc: bad bit in \"N7:0/16\""},
      {"N7:0/-1", "pccc: bad bit in \"N7:0/-1\""},
      {"N7:0/", "pccc: bad bit in \"N7:0/\""},
      {"N7:x", "pccc: bad element in \"N7:X\""},
      {"N7:", "pccc: bad element in \"N7:\""},
      {"N7:-1", "pccc: bad element in \"N7:-1\""},
      {"ST9:0",
       "pccc: unknown file type \"ST\" in \"ST9:0\" (use N, F, L, B, T, C, S, R, O, I, A)"},
      {"X7:0", "pccc: unknown file type \"X\" in \"X7:0\" (use N, F, L, B, T, C, S, R, O, I, A)"},
      {"7:0", "pccc: unknown file type \"\" in \"7:0\" (use N, F, L, B, T, C, S, R, O, I, A)"},
      {"N:5", "pccc: address \"N:5\" missing file number"},
      {"N7X:5", "pccc: bad file number in \"N7X:5\""},
      // Sub-elements only where the file type has them.
      {"N7:0.ACC", "pccc: bad element in \"N7:0.ACC\""},
      {"T4:0.DN", "pccc: bad element in \"T4:0.DN\""},
      {"R6:0.ACC", "pccc: bad element in \"R6:0.ACC\""},
      {"T4:0.", "pccc: bad element in \"T4:0.\""},
      // What the wire's 16-bit fields cannot carry.
      {"N65536:0", "pccc: file number in \"N65536:0\" must be 0-65535"},
      {"N-1:0", "pccc: file number in \"N-1:0\" must be 0-65535"},
      {"N99999999999999999999:0",
       "pccc: file number in \"N99999999999999999999:0\" must be 0-65535"},
      {"N7:65536", "pccc: element in \"N7:65536\" must be 0-65535"},
      {"N7:99999999999999999999", "pccc: element in \"N7:99999999999999999999\" must be 0-65535"},
  };
  for (const Case& c : cases) {
    auto a = ParseAddress(c.text);
    ASSERT_FALSE(a.has_value()) << c.text;
    EXPECT_EQ(a.error().Message(), c.error);
  }
}

TEST(PcccAddress, Sizes) {
  for (const char* letter : {"N", "B", "S", "O", "I", "A"}) EXPECT_EQ(FileElementSize(letter), 2);
  for (const char* letter : {"F", "L"}) EXPECT_EQ(FileElementSize(letter), 4);
  for (const char* letter : {"T", "C", "R"}) EXPECT_EQ(FileElementSize(letter), 6);
  EXPECT_EQ(ReadSize(ParseAddress("T4:0").value()), 6);
  EXPECT_EQ(ValueSize(ParseAddress("T4:0").value()), 2);
  EXPECT_EQ(ReadSize(ParseAddress("T4:0.ACC").value()), 2);
  EXPECT_EQ(ValueSize(ParseAddress("L9:0").value()), 4);
  EXPECT_EQ(ValueSize(ParseAddress("L9:0/3").value()), 4);
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc
