#include "protocols/wits0/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/wits0/address.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

// Scans `text` fed in pieces of `piece` bytes (0: whole) and gives the records.
std::vector<Record> ScanText(const std::string& text, std::size_t piece = 0) {
  std::vector<Record> out;
  std::size_t at = 0;
  auto st = ScanRecords(
      [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
        std::size_t n = std::min(size, text.size() - at);
        if (piece > 0) n = std::min(n, piece);
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
      },
      [&](Record&& r) { out.push_back(std::move(r)); });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

std::string Codes(const Record& r) {
  std::string out;
  for (const Item& it : r) out += (out.empty() ? "" : " ") + it.code + "=" + it.raw;
  return out;
}

TEST(Wits0Records, Scanner) {
  const std::vector<Record> four = ScanText("&&\n0108  1234.5\n0113abc\n!!\n");
  ASSERT_EQ(four.size(), 1u);
  ASSERT_EQ(four[0].size(), 2u);
  EXPECT_EQ(four[0][0], (Item{.code = "0108",
                              .record = 1,
                              .item = 8,
                              .raw = "1234.5",
                              .value = 1234.5,
                              .isNum = true}));
  EXPECT_EQ(four[0][1], (Item{.code = "0113", .record = 1, .item = 13, .raw = "abc"}));

  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> records;  // Codes of each record
  };
  const std::vector<Case> cases = {
      {"CRLF and blanks", "  &&  \r\n\r\n 0108 1 \r\n   \r\n!!\r\n", {"0108=1"}},
      {"outside records ignored",
       "0101 x\n&&\n0102 y\n!!\n0103 z\n&&\n0104 w\n!!",
       {"0102=y", "0104=w"}},
      {"&& restarts", "&&\n0101 a\n&&\n0102 b\n!!\n", {"0102=b"}},
      {"bad lines skipped", "&&\n01\nA108 2\n0108 3\n!!\n", {"0108=3"}},
      {"empty record", "&&\n!!\n", {""}},
      {"never closed", "&&\n0101 a\n!!\n&&\n0102 b\n", {"0101=a"}},
      {"!! alone", "!!\n!!\n", {}},
      {"same code twice", "&&\n0101 1\n0101 2\n!!\n", {"0101=1 0101=2"}},
      {"last line without LF", "&&\n0101 1\n!!", {"0101=1"}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const auto got = ScanText(c.text, piece);
      std::vector<std::string> codes;
      for (const Record& r : got) codes.push_back(Codes(r));
      EXPECT_EQ(codes, c.records) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Wits0Records, LongLinesAndReadErrors) {
  // A line just under 1 MiB passes in any chunking; one over fails.
  RecordScanner ok([](Record&&) {});
  const std::string almost(kMaxLine, '7');
  EXPECT_TRUE(ok.Feed(almost.substr(0, 1000)));
  EXPECT_TRUE(ok.Feed(almost.substr(1000)));
  EXPECT_TRUE(ok.Feed("\n"));
  RecordScanner longOne([](Record&&) {});
  auto st = longOne.Feed(almost + "8");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wits0: line longer than 1048576 bytes");
  EXPECT_TRUE(base::Is(st.error(), kLineTooLong));
  RecordScanner longWhole([](Record&&) {});
  EXPECT_FALSE(longWhole.Feed(almost + "8\n"));

  // An open record is bounded too: one that never closes ends the stream instead of growing;
  // up to the bound it arrives whole, and "&&" starts the count again.
  const std::size_t fits = kMaxRecord / (sizeof(Item) + 6);
  std::string lines;
  for (std::size_t i = 0; i < fits; ++i) lines += "0101 1\n";
  std::size_t items = 0;
  RecordScanner bounded([&](Record&& r) { items = r.size(); });
  EXPECT_TRUE(bounded.Feed("&&\n" + lines + "!!\n"));
  EXPECT_EQ(items, fits);
  EXPECT_TRUE(bounded.Feed("&&\n" + lines + "&&\n" + lines + "!!\n"));
  RecordScanner unclosed([](Record&&) {});
  st = unclosed.Feed("&&\n" + lines + "0101 1\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wits0: a record of more than 4194304 bytes without \"!!\"");
  EXPECT_TRUE(base::Is(st.error(), kRecordTooLong));
  RecordScanner bigLines([](Record&&) {});
  const std::string big = "0101 " + std::string(kMaxLine - 5, '7') + "\n";
  st = bigLines.Feed("&&\n" + big + big + big + big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kRecordTooLong));

  auto failed =
      ScanRecords([](char*, std::size_t) -> base::Result<std::size_t> { return base::Fail("cut"); },
                  [](Record&&) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cut");
}

TEST(Wits0Records, ParseLine) {
  EXPECT_EQ(ParseLine("01").error().Message(),
            "wits0: line \"01\" is shorter than the 4-digit code");
  EXPECT_EQ(ParseLine(" 01a8 5").error().Message(),
            "wits0: \"01a8\" is not a four-digit record/item code");
  auto it = ParseLine("0124ON\r\n");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->raw, "ON");
  EXPECT_FALSE(it->isNum);
  EXPECT_EQ(it->item, 24);
  it = ParseLine("9999 -1.5e3");
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->isNum);
  EXPECT_EQ(it->value, -1500);
  EXPECT_EQ(it->record, 99);
  it = ParseLine("0101 12abc");
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->isNum);
  EXPECT_EQ(it->value, 0);
}

TEST(Wits0Records, Key) {
  struct Case {
    std::string address;
    std::string key;  // empty: refused with `error`
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"0108", "0108", ""},
           {"  0108 ", "0108", ""},
           {"RECORD=1 ITEM=8", "0108", ""},
           {"record = 1 item = 8", "0108", ""},
           {"record=12item=34 trailing", "1234", ""},
           {"ABCD", "abcd", ""},
           {"record=0 item=8", "", "wits0: record and item are two digits each, 1-99"},
           {"record=1 item=100", "", "wits0: record and item are two digits each, 1-99"},
           {"record=1 item=99999999999999999999", "",
            "wits0: record and item are two digits each, 1-99"},
           {"108", "", "wits0: \"108\" is not a 4-digit code, e.g. 0108"},
           {"", "", "wits0: no code, e.g. 0108 or record=1 item=8"},
           {"record 1 item 8", "", "wits0: \"record 1 item 8\" is not record=N item=M"},
       }) {
    auto got = Key(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
      EXPECT_EQ(*got, c.key) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::wits0
