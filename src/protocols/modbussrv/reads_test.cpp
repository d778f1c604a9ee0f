#include "protocols/modbussrv/reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/modbussrv/destination.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbussrv {
namespace {

using tarveloquin::testing::BytesFromHex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string Hex(ByteView b) { return base::HexSpaced(b); }

TEST(ModbusServerEncode, TypesClampsAndByteOrders) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* type;
    const char* order;
    double value;
    std::vector<std::uint16_t> words;
  } cases[] = {
      {"float32", "ABCD", 1.0, {0x3F80, 0x0000}},
      {"float32", "BADC", 1.0, {0x803F, 0x0000}},
      {"float32", "CDAB", 1.0, {0x0000, 0x3F80}},
      {"float32", "DCBA", 1.0, {0x0000, 0x803F}},
      {"bcd", "ABCD", 1.0, {0x3F80, 0x0000}},  // an unknown type is float32
      {"int16", "ABCD", 40000, {0x7FFF}},
      {"int16", "ABCD", -40000, {0x8000}},
      {"int16", "ABCD", 2.5, {0x0003}},
      {"int16", "ABCD", -2.5, {0xFFFD}},
      {"int16", "ABCD", kNaN, {0x0000}},
      {"int16", "BADC", 258, {0x0201}},
      {"int16", "CDAB", 258, {0x0102}},  // one word: only a byte swap changes it
      {"uint16", "ABCD", -1, {0x0000}},
      {"uint16", "ABCD", kInf, {0xFFFF}},
      {"int32", "ABCD", -1, {0xFFFF, 0xFFFF}},
      {"int32", "CDAB", 65538, {0x0002, 0x0001}},
      {"int32", "ABCD", -kInf, {0x8000, 0x0000}},
      {"uint32", "ABCD", 5e9, {0xFFFF, 0xFFFF}},
      {"uint32", "DCBA", 0x01020304, {0x0403, 0x0201}},
      {"float64", "ABCD", 1.0, {0x3FF0, 0x0000, 0x0000, 0x0000}},
      {"float64", "CDAB", 1.0, {0x0000, 0x0000, 0x0000, 0x3FF0}},
      {"float64", "DCBA", 1.0, {0x0000, 0x0000, 0x0000, 0xF03F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.order, c.value));
    EXPECT_THAT(Encode(c.type, c.order, c.value), ElementsAreArray(c.words));
  }
}

// A destination with unit 1 and these tags, at fixed places:
//   F  float32 0.1 at holding 4..5        C0, C2, C9  true at coils 0, 2, 9
//   B  bool true at holding 20            N  number never updated at holding 30..31
//   T  number 2.0, then TIMEOUT, at input 0..1
//   S  number whose reading is a text, at holding 40..41
class Served : public ::testing::Test {
 protected:
  std::unique_ptr<Destination> Make(std::string_view badQuality) {
    auto cfg = Parse(base::Json::parse(fmt::format(R"({{"badQuality":"{}","map":[
        {{"tag":"F","space":"holding","address":4}},{{"tag":"C0","space":"coil","address":0}},
        {{"tag":"C2","space":"coil","address":2}},{{"tag":"C9","space":"coil","address":9}},
        {{"tag":"B","space":"holding","address":20}},{{"tag":"N","space":"holding","address":30}},
        {{"tag":"T","space":"input","address":0}},{{"tag":"S","space":"holding","address":40}}]}})",
                                                   badQuality)));
    EXPECT_TRUE(cfg);
    adapter::Deps deps{.logf =
                           [this](std::string_view level, std::string_view msg) {
                             if (level == "warning") warnings_.emplace_back(msg);
                           },
                       .name = "D",
                       .clock = &clock_};
    auto d = std::make_unique<Destination>(*cfg, deps);
    std::vector<adapter::TagInfo> tags;
    for (const char* id : {"F", "C0", "C2", "C9", "B", "N", "T", "S"}) {
      const bool boolean = id[0] == 'C' || id[0] == 'B';
      tags.push_back(
          {.id = id, .name = id, .device = "Dev", .dataType = boolean ? "bool" : "number"});
    }
    d->Configure(tags);
    auto good = [&](const char* id, base::Json v) {
      d->Update({.tagId = id, .value = std::move(v), .quality = "GOOD"});
    };
    good("F", base::Json(0.1));
    good("C0", base::Json(true));
    good("C2", base::Json(true));
    good("C9", base::Json(true));
    good("B", base::Json(true));
    good("T", base::Json(2.0));
    good("S", base::Json("abc"));
    d->Update({.tagId = "T", .value = base::Json(), .quality = "TIMEOUT", .error = "no answer"});
    warnings_.clear();
    return d;
  }

  std::string Ask(Destination& d, std::uint8_t unit, std::string_view pdu) {
    auto answer = d.Handle(unit, BytesFromHex(pdu));
    return answer ? Hex(*answer) : "none";
  }

  base::FakeClock clock_;
  std::vector<std::string> warnings_;
};

TEST_F(Served, RequestsAndTheirAnswers) {
  auto d = Make("exception");
  const std::string bits2000 = "01 FA" + [] {
    std::string s;
    for (int i = 0; i < 250; i++) s += i == 0 ? " 05" : i == 1 ? " 02" : " 00";
    return s;
  }();
  struct Case {
    const char* name;
    std::uint8_t unit;
    const char* pdu;
    std::string answer;
  } cases[] = {
      {"holding 0-9 around one float32", 1, "03 00 00 00 0A",
       "03 14 00 00 00 00 00 00 00 00 3D CC CC CD 00 00 00 00 00 00 00 00"},
      {"unit 0 is answered", 0, "03 00 04 00 02", "03 04 3D CC CC CD"},
      {"unit 255 is answered", 255, "03 00 04 00 02", "03 04 3D CC CC CD"},
      {"unit 2 is not", 2, "03 00 04 00 02", "none"},
      {"empty PDU", 1, "", "none"},
      {"the second word of a float32 alone", 1, "03 00 05 00 01", "03 02 CC CD"},
      {"boolean in a register", 1, "03 00 14 00 01", "03 02 00 01"},
      {"coils 0, 2 and 9", 1, "01 00 00 00 0A", "01 02 05 02"},
      {"2000 coils", 1, "01 00 00 07 D0", bits2000},
      {"2001 coils", 1, "01 00 00 07 D1", "81 03"},
      {"no registers", 1, "03 00 00 00 00", "83 03"},
      {"126 registers", 1, "03 00 00 00 7E", "83 03"},
      {"short PDU", 1, "03 00 00 00", "83 03"},
      {"write single register", 1, "06 00 04 00 01", "86 01"},
      {"write multiple registers", 1, "10 00 04 00 01 02 00 01", "90 01"},
      {"device identification", 1, "2B 0E 01 00", "AB 01"},
      {"nothing placed", 1, "03 00 64 00 0A", "83 02"},
      {"no discrete input placed", 1, "02 00 00 00 08", "82 02"},
      {"never updated", 1, "03 00 1E 00 02", "83 04"},
      {"one bad tag spoils the block", 1, "04 00 00 00 02", "84 04"},
      {"a reading that is no number", 1, "03 00 28 00 01", "83 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(*d, c.unit, c.pdu), c.answer);
  }
}

TEST_F(Served, BadQualityPolicies) {
  struct Case {
    const char* policy;
    std::string timedOut;  // input 0..1: 2.0, then TIMEOUT
    std::string never;     // holding 30..31: no update yet
  } cases[] = {
      {"exception", "84 04", "83 04"},
      {"hold", "04 04 40 00 00 00", "83 04"},
      {"zero", "04 04 00 00 00 00", "03 04 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto d = Make(c.policy);
    EXPECT_EQ(Ask(*d, 1, "04 00 00 00 02"), c.timedOut);
    EXPECT_EQ(Ask(*d, 1, "03 00 1E 00 02"), c.never);
  }
}

TEST_F(Served, RefusalWarningsOncePerReasonAndMinute) {
  auto d = Make("exception");
  Ask(*d, 1, "03 00 64 00 0A");
  Ask(*d, 1, "03 00 64 00 0A");
  Ask(*d, 1, "04 00 00 00 02");
  Ask(*d, 1, "03 00 1E 00 01");
  EXPECT_THAT(
      warnings_,
      ElementsAre("destination D: read of holding 100..109 refused: nothing is served at holding "
                  "100..109 (exception 02); the served map is in the log at start and in the map "
                  "file",
                  "destination D: read of input 0..1 refused: Dev/T at input 0 has quality "
                  "TIMEOUT (no answer); the whole block is answered with exception 04 as set by "
                  "\"When a tag's quality is not good\"",
                  "destination D: read of holding 30..30 refused: Dev/N at holding 30 has not "
                  "been read from its device yet (exception 04)"));
  warnings_.clear();
  clock_.Advance(std::chrono::seconds(59));
  Ask(*d, 1, "03 00 64 00 0A");
  EXPECT_TRUE(warnings_.empty());
  clock_.Advance(std::chrono::seconds(1));
  Ask(*d, 1, "03 00 64 00 0A");
  Ask(*d, 1, "03 00 64 00 0B");  // another range is another reason
  EXPECT_EQ(warnings_.size(), 2u);

  // A master that asks for ever new ranges does not grow the remembered reasons without end:
  // those whose minute has passed are forgotten.
  for (int first = 1000; first < 1500; first++) {
    Ask(*d, 1, fmt::format("03 {:02X} {:02X} 00 01", first >> 8, first & 0xFF));
  }
  EXPECT_GE(d->RefusalKeys(), 500u);
  clock_.Advance(std::chrono::seconds(61));
  Ask(*d, 1, "03 00 64 00 0C");
  EXPECT_EQ(d->RefusalKeys(), 1u);
}

// Any PDU a master may send gets no answer or a well-formed one: an exception of its function
// code, or a read answer whose byte count matches and that fits a Modbus frame.
TEST_F(Served, AnswersToArbitraryPdusAreWellFormed) {
  auto d = Make("hold");
  std::mt19937 rng(41);
  for (int i = 0; i < 20000; i++) {
    Bytes pdu(rng() % 9);
    for (auto& b : pdu) b = static_cast<std::uint8_t>(rng());
    if (!pdu.empty() && rng() % 2 == 0) pdu[0] = static_cast<std::uint8_t>(1 + rng() % 4);
    // Small addresses and quantities, so that placed tags are met often.
    if (pdu.size() >= 5 && rng() % 2 == 0) {
      pdu[1] = 0;
      pdu[3] = static_cast<std::uint8_t>(rng() % 8);
    }
    auto answer = d->Handle(1, pdu);
    if (pdu.empty()) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer) << base::HexSpaced(pdu);
    ASSERT_GE(answer->size(), 2u);
    ASSERT_LE(answer->size(), 253u);
    if ((*answer)[0] == (pdu[0] | 0x80)) {
      EXPECT_EQ(answer->size(), 2u);
      EXPECT_GE((*answer)[1], 1);
      EXPECT_LE((*answer)[1], 4);
    } else {
      ASSERT_EQ((*answer)[0], pdu[0]) << base::HexSpaced(pdu);
      EXPECT_LE(pdu[0], 4);
      EXPECT_EQ((*answer)[1], answer->size() - 2) << base::HexSpaced(pdu);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::modbussrv
