#include "protocols/yokogawa/frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveloquin::protocols::yokogawa {
namespace {

TEST(RecorderFrames, GoldenCommands) {
  EXPECT_EQ(BuildOpen(1), "open 01\r\n");
  EXPECT_EQ(BuildClose(1), "close 01\r\n");
  EXPECT_EQ(BuildClose(123), "close 123\r\n");
  EXPECT_EQ(BuildFD(1, 1), "FD 0,01,01\r\n");
  EXPECT_EQ(BuildFD(3, 12), "FD 0,03,12\r\n");
}

TEST(RecorderFrames, Responses) {
  struct Case {
    std::string line, error;  // empty error: success
  };
  const Case cases[] = {
      {"E0\r\n", ""},
      {"E0", ""},
      {"E1  Syntax error \r\n", "yokogawa: Syntax error"},
      {"E2 12,34\n", "yokogawa: multiple errors: 12,34"},
      {"XY\r\n", "yokogawa: unexpected response \"XY\""},
      {"", "yokogawa: unexpected response \"\""},
  };
  for (const Case& c : cases) {
    auto st = ParseResponse(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.line;
    } else {
      ASSERT_FALSE(st) << c.line;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(RecorderFrames, ChannelLinesByColumn) {
  struct Case {
    std::string line;
    int number;
    double value;
    std::string status, kind, unit, alarm;
  };
  const Case cases[] = {
      {"N 001    mV    +12.345\r\n", 1, 12.345, "Normal", "measurement", "mV", ""},
      {"N A01    mV    +12.345", 1, 12.345, "Normal", "computation", "mV", ""},
      {"D 012 H1 degC  -1.5E+02", 12, -150, "Differential", "measurement", "degC", "H1"},
      {"S 003    V     no value", 3, 0, "Skip", "measurement", "V", ""},
      {"B 004    V             ", 4, 0, "B", "measurement", "V", ""},
      {"O 005    %     99999", 5, 99999, "Over", "measurement", "%", ""},
  };
  for (const Case& c : cases) {
    auto ch = ParseChannelLine(c.line);
    ASSERT_TRUE(ch) << c.line << ": " << ch.error().Message();
    EXPECT_EQ(ch->number, c.number) << c.line;
    EXPECT_DOUBLE_EQ(ch->value, c.value) << c.line;
    EXPECT_EQ(ch->status, c.status) << c.line;
    EXPECT_EQ(ch->kind, c.kind) << c.line;
    EXPECT_EQ(ch->unit, c.unit) << c.line;
    EXPECT_EQ(ch->alarm, c.alarm) << c.line;
  }
  struct Bad {
    std::string line, error;
  };
  const Bad bad[] = {
      {"N 001    mV    1", ""},  // 16 characters: long enough
      {"N 001    mV    \r\n", "yokogawa: channel line too short: \"N 001    mV    \""},
      {"N 0x1    mV    +1", "yokogawa: bad channel number in \"N 0x1    mV    +1\""},
      {"N  0     mV    +1", ""},
      {"N 001    mV    1.2.3", "yokogawa: bad value \"1.2.3\" in \"N 001    mV    1.2.3\""},
      {"N 001    mV    +-1", "yokogawa: bad value \"+-1\" in \"N 001    mV    +-1\""},
      {"E 001    mV    ----", "yokogawa: bad value \"----\" in \"E 001    mV    ----\""},
      // Decimal numbers only: the words a float parser also takes are no value.
      {"N 001    mV    nan", "yokogawa: bad value \"nan\" in \"N 001    mV    nan\""},
      {"N 001    mV    -inf", "yokogawa: bad value \"-inf\" in \"N 001    mV    -inf\""},
  };
  for (const Bad& c : bad) {
    auto ch = ParseChannelLine(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(ch) << c.line << ": " << ch.error().Message();
    } else {
      ASSERT_FALSE(ch) << c.line;
      EXPECT_EQ(ch.error().Message(), c.error);
    }
  }
}

TEST(RecorderFrames, DataBlock) {
  const std::vector<std::string> lines = {"EA\r\n",
                                          "DATE 24/05/01\r\n",
                                          "TIME 12:00:00\r\n",
                                          "N 001    mV    +12.345\r\n",
                                          "\r\n",
                                          "E 002    V     -0.5\r\n",
                                          "EN\r\n"};
  auto data = ParseDataBlock(lines);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->dateTime, "24/05/01 12:00:00");
  ASSERT_EQ(data->channels.size(), 2u);
  EXPECT_EQ(data->channels[0].number, 1);
  EXPECT_EQ(data->channels[1].number, 2);
  EXPECT_EQ(data->channels[1].status, "Error");

  const std::vector<std::string> timeOnly = {"EA", "TIME 08:00", "EN"};
  EXPECT_EQ(ParseDataBlock(timeOnly)->dateTime, "08:00");
  const std::vector<std::string> broken = {"EA", "N 001", "EN"};
  auto failed = ParseDataBlock(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "yokogawa: channel line too short: \"N 001\"");
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
