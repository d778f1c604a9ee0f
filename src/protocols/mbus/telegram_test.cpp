#include "protocols/mbus/telegram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "protocols/mbus/driver.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

Bytes TelegramHex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

// The fixed header of the test telegrams: id 12345678, manufacturer ABB, version 1, water.
constexpr std::string_view kHeader = "78 56 34 12 42 04 01 07 2A 00 00 00";

// One record per row: the bytes after the header and what the first record decodes to.
TEST(MbusRecords, DecoderTable) {
  struct Case {
    std::string name;
    std::string records;
    std::string quantity;
    std::string unit;
    bool numeric;
    double value;
    std::string text;
    std::uint32_t storage = 0;
    std::uint32_t tariff = 0;
    std::string function = "instantaneous";
  };
  const Case cases[] = {
      {"int32 volume", "04 13 10 27 00 00", "volume", "m3", true, 10, ""},
      {"negative int16", "02 5A FB FF", "flowTemperature", "degC", true, -0.5, ""},
      {"int8 busAddress", "01 7A 05", "busAddress", "", true, 5, ""},
      {"int24 negative", "03 03 FF FF FF", "energy", "Wh", true, -1, ""},
      {"int48", "06 03 00 00 00 00 01 00", "energy", "Wh", true, 4294967296.0, ""},
      {"int64", "07 03 FF FF FF FF FF FF FF FF", "energy", "Wh", true, -1, ""},
      {"BCD 8 digits", "0C 06 78 56 34 12", "energy", "Wh", true, 12345678e3, ""},
      {"negative BCD", "0C 06 78 56 34 F1", "energy", "Wh", true, -1345678e3, ""},
      {"invalid BCD", "0C 06 7A 56 34 12", "energy", "Wh", false, 0, "7A 56 34 12"},
      {"BCD 2 digits", "09 2B 42", "power", "W", true, 42, ""},
      {"BCD 12 digits", "0E 13 01 00 00 00 00 10", "volume", "m3", true, 100000000.001, ""},
      {"float32", "05 2E 00 00 C0 3F", "power", "W", true, 1500, ""},
      {"float32 to seven digits", "05 2B 7B 14 48 42", "power", "W", true, 50.02, ""},
      {"float32 scaled", "05 13 7B 14 48 42", "volume", "m3", true, 0.05002, ""},
      {"type G date", "42 6C 1F 34", "date", "", false, 0, "2024-04-31", 1},
      {"type G in int32", "04 6C 1F 34 00 00", "date", "", false, 0, "2024-04-31"},
      {"type F date time", "04 6D 05 0D 1E 34", "dateTime", "", false, 0, "2024-04-30T13:05"},
      {"time unit by n", "02 22 05 00", "onTime", "h", true, 5, ""},
      {"DIFE tariff", "84 10 13 01 00 00 00", "volume", "m3", true, 1e-3, "", 0, 1},
      {"two DIFEs", "84 90 10 13 01 00 00 00", "volume", "m3", true, 1e-3, "", 0, 5},
      {"DIFE storage", "C4 03 13 01 00 00 00", "volume", "m3", true, 1e-3, "", 7, 0},
      {"maximum", "14 13 01 00 00 00", "volume", "m3", true, 1e-3, "", 0, 0, "maximum"},
      {"LVAR text", "0D 78 03 43 42 41", "fabricationNumber", "", false, 0, "ABC"},
      {"LVAR positive BCD", "0D 13 C2 34 12", "volume", "m3", true, 1.234, ""},
      {"LVAR negative BCD", "0D 13 D2 34 12", "volume", "m3", true, -1.234, ""},
      {"LVAR BCD no digits", "0D 13 C0", "volume", "m3", true, 0, ""},
      {"LVAR BCD bad digit", "0D 13 C1 3A", "volume", "m3", false, 0, "3A"},
      {"LVAR BCD sign nibble", "0D 13 C1 F1", "volume", "m3", false, 0, "F1"},
      {"LVAR binary", "0D 13 E2 10 27", "volume", "m3", true, 10, ""},
      {"LVAR binary negative", "0D 13 E1 FF", "volume", "m3", true, -1e-3, ""},
      {"LVAR float kept as bytes", "0D 13 F4 00 00 80 3F", "volume", "m3", false, 0, "00 00 80 3F"},
      {"VIFE kept, no scale", "04 FD 17 0A 00 00 00", "vif-0x7D", "", true, 10, ""},
      {"no data", "00 13", "volume", "m3", false, 0, ""},
      {"2Fh filler skipped", "2F 2F 01 7A 05", "busAddress", "", true, 5, ""},
  };
  for (const Case& c : cases) {
    auto t = ParseVariableData(TelegramHex(std::string(kHeader) + " " + c.records));
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    ASSERT_FALSE(t->records.empty()) << c.name;
    const Record& r = t->records[0];
    EXPECT_EQ(r.quantity, c.quantity) << c.name;
    EXPECT_EQ(r.unit, c.unit) << c.name;
    EXPECT_EQ(r.numeric, c.numeric) << c.name;
    if (c.numeric) {
      EXPECT_EQ(r.value, c.value) << c.name;
    }
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.storageNumber, c.storage) << c.name;
    EXPECT_EQ(r.tariff, c.tariff) << c.name;
    EXPECT_EQ(r.function, c.function) << c.name;
  }
}

// A unit outside the tables travels as text after the VIF (and its VIFEs), last character
// first, and the data the DIF declares follows it: the record reads with that unit and every
// record after it is framed from the right bytes.
TEST(MbusRecords, PlainTextUnits) {
  struct Want {
    std::string quantity;
    std::string unit;
    bool numeric;
    double value;
    std::string text;
  };
  struct Case {
    std::string name;
    std::string records;
    std::vector<Want> want;
  };
  const std::string spaces = "          ";
  const double kAnyValue = NAN;  // numeric; its VIFE's scaling is not what this test checks
  const Case cases[] = {
      {"int32 in kWh",
       "04 7C 03 68 57 6B 4D 00 00 00 0D 78 03 43 42 41",
       {{"kWh", "kWh", true, 77, ""}, {"fabricationNumber", "", false, 0, "ABC"}}},
      // Two records of a meter's reply: a customer text and a battery time.
      {"text and int16",
       "0D 7C 08 44 49 20 2E 74 73 75 63 0A 20 20 20 20 20 20 20 20 20 20 "
       "02 7C 09 65 6D 69 74 20 2E 74 61 62 4A 14 01 7A 05",
       {{"cust. ID", "cust. ID", false, 0, spaces},
        {"bat. time", "bat. time", true, 5194, ""},
        {"busAddress", "", true, 5, ""}}},
      {"BCD after the text",
       "0B 7C 01 56 34 12 00 01 7A 05",
       {{"V", "V", true, 1234, ""}, {"busAddress", "", true, 5, ""}}},
      {"empty text",
       "01 7C 00 2A 01 7A 05",
       {{"", "", true, 42, ""}, {"busAddress", "", true, 5, ""}}},
      // FCh: the VIFEs come first, then the text.
      {"extended plain-text VIF",
       "02 FC 74 03 48 52 25 74 44 01 7A 05",
       {{"%RH", "%RH", true, kAnyValue, ""}, {"busAddress", "", true, 5, ""}}},
  };
  for (const Case& c : cases) {
    auto t = ParseVariableData(TelegramHex(std::string(kHeader) + " " + c.records));
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    ASSERT_EQ(t->records.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Record& r = t->records[i];
      const Want& w = c.want[i];
      SCOPED_TRACE(c.name + " record " + std::to_string(i));
      EXPECT_EQ(r.quantity, w.quantity);
      EXPECT_EQ(r.unit, w.unit);
      EXPECT_EQ(r.numeric, w.numeric);
      if (w.numeric && !std::isnan(w.value)) {
        EXPECT_EQ(r.value, w.value);
      }
      EXPECT_EQ(r.text, w.text);
    }
  }
  auto fc = ParseVariableData(TelegramHex(std::string(kHeader) + " 02 FC 74 03 48 52 25 74 44"));
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->records[0].vife, Bytes{0x74});
  EXPECT_EQ(fc->records[0].raw, (Bytes{0x74, 0x44}));
}

TEST(MbusRecords, HeaderAndRecordChain) {
  auto t = ParseVariableData(TelegramHex(
      std::string(kHeader) + " 04 13 10 27 00 00 2F 0D 7C 01 41 02 43 42 01 7A 05 0F 99 98 97"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->header.id, "12345678");
  EXPECT_EQ(t->header.manufacturer, "ABB");
  EXPECT_EQ(t->header.version, 1);
  EXPECT_EQ(t->header.mediumName, "water");
  EXPECT_EQ(t->header.accessNo, 0x2A);
  ASSERT_EQ(t->records.size(), 3u);  // 0Fh ends the records; the rest is not decoded
  EXPECT_EQ(t->records[1].quantity, "A");
  EXPECT_EQ(t->records[1].text, "BC");
  EXPECT_EQ(t->records[1].raw, (Bytes{0x43, 0x42}));
  EXPECT_EQ(RecordString(t->records[0]), "volume = 10 m3");
  EXPECT_EQ(RecordString(t->records[2]), "busAddress = 5");

  auto bare = ParseVariableData(TelegramHex(kHeader));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->records.empty());
  // A top nibble Fh in the last identification byte gives no digit.
  auto f = ParseVariableData(TelegramHex("78 56 34 F2 42 04 01 07 2A 00 00 00"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.id, "2345678");
}

TEST(MbusRecords, Faults) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string h = std::string(kHeader) + " ";
  const Case cases[] = {
      {"78 56 34 12 42", "mbus: variable data header needs 12 bytes, got 5"},
      {"7A 56 34 12 42 04 01 07 2A 00 00 00",
       "mbus: identification number is not valid BCD (7A 56 34 12)"},
      {h + "84", "mbus: record ended inside a DIFE"},
      {h + "04", "mbus: record ended before its VIF"},
      {h + "04 93", "mbus: record ended inside a VIFE"},
      {h + "0D 78", "mbus: variable-length record has no length byte"},
      {h + "0D 78 05 41 42", "mbus: variable-length record declares 5 bytes, 2 left"},
      {h + "04 13 10 27", "mbus: record declares 4 data bytes, 2 left"},
      {h + "04 7C", "mbus: plain-text VIF has no length byte"},
      {h + "04 7C 03 68 57", "mbus: plain-text VIF declares 3 characters, 2 left"},
      {h + "04 7C 01 41 4D 00", "mbus: record declares 4 data bytes, 2 left"},
      {h + "0D 7C 01 41", "mbus: variable-length record has no length byte"},
      {h + "0D 13 CA 00 00", "mbus: variable-length record has reserved length code 0xCA"},
      {h + "0D 13 DF 00", "mbus: variable-length record has reserved length code 0xDF"},
      {h + "0D 13 F7 00", "mbus: variable-length record has reserved length code 0xF7"},
      {h + "0D 13 C3 34 12", "mbus: variable-length record declares 3 bytes, 2 left"},
  };
  for (const Case& c : cases) {
    auto t = ParseVariableData(TelegramHex(c.bytes));
    ASSERT_FALSE(t) << c.bytes;
    EXPECT_EQ(t.error().Message(), c.error) << c.bytes;
  }
  // A fault after one good record: the telegram keeps that record, and the fault as its cut.
  auto partial = ParseVariableData(TelegramHex(h + "01 7A 05 04 13 10 27"));
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->records.size(), 1u);
  ASSERT_TRUE(partial->cut.has_value());
  EXPECT_EQ(partial->cut->Message(), "mbus: record declares 4 data bytes, 2 left");
  auto reserved = ParseVariableData(TelegramHex(h + "01 7A 05 0D 13 CA 00 00 01 7A 06"));
  ASSERT_TRUE(reserved);
  ASSERT_EQ(reserved->records.size(), 1u);
  ASSERT_TRUE(reserved->cut.has_value());
  EXPECT_EQ(reserved->cut->Message(), "mbus: variable-length record has reserved length code 0xCA");
  // The record past the fault names the fault, not only the count.
  auto past = ValueOf(*reserved, {.index = 2});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(),
            "mbus: the telegram ends after 1 records, before record 2: mbus: variable-length "
            "record has reserved length code 0xCA");
  EXPECT_FALSE(ParseVariableData(TelegramHex(h + "01 7A 05"))->cut.has_value());
  std::vector<Record> recs;
  auto st = ParseRecords(TelegramHex("01 7A 05 04 13 10 27"), recs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mbus: record declares 4 data bytes, 2 left");
  EXPECT_EQ(recs.size(), 1u);
}

TEST(MbusRecords, Helpers) {
  EXPECT_EQ(DecodeManufacturer(0x0442), "ABB");
  EXPECT_EQ(MediumName(0x07), "water");
  EXPECT_EQ(MediumName(0x19), "A/D converter");
  EXPECT_EQ(MediumName(0x2A), "medium-0x2A");
  const VifInfo v = DecodeVif(0x13);
  EXPECT_EQ(v.exponent, -3);
  EXPECT_TRUE(v.known);
  EXPECT_EQ(DecodeVif(0xFB).quantity, "vif-0x7B");
  EXPECT_FALSE(DecodeVif(0x6F).known);
  EXPECT_EQ(DecodeVif(0x4F).exponent, -2);
  EXPECT_EQ(DecodeDate(TelegramHex("1F")), "");
  EXPECT_EQ(DecodeDate(TelegramHex("FF FF")), "2027-15-31");  // y 127 reads as 1900 + y
  EXPECT_EQ(DecodeDateTime(TelegramHex("05 0D 1E")), "");
  Header h;
  h.status = 0x1F;
  EXPECT_EQ(StatusFlags(h), (std::vector<std::string>{"applicationError-3", "powerLow",
                                                      "permanentError", "temporaryError"}));
  h.status = 0xE0;
  EXPECT_TRUE(StatusFlags(h).empty());
  Record date{.quantity = "date", .text = "2024-04-30"};
  EXPECT_EQ(RecordString(date), "date = 2024-04-30");
  Record tiny{.quantity = "volume", .unit = "m3", .value = 1e-6, .numeric = true};
  EXPECT_EQ(RecordString(tiny), "volume = 1e-06 m3");
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus
