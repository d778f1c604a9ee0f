#include "protocols/canopen/sdo.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::canopen::sdo {
namespace {

using tarveloquin::testing::BytesFromHex;

Bytes RequestBytes(const Request& r) { return Bytes(r.begin(), r.end()); }

TEST(CanopenSdoMessages, Requests) {
  const Bytes two = {0xAA, 0xBB};
  const Bytes four = {1, 2, 3, 4};
  const Bytes five = {1, 2, 3, 4, 5};
  struct Case {
    std::string name;
    Request got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"upload initiate", UploadInitiate(0x1018, 2), "40 18 10 02 00 00 00 00"},
      {"upload segment, toggle 0", UploadSegment(0), "60 00 00 00 00 00 00 00"},
      {"upload segment, toggle 1", UploadSegment(1), "70 00 00 00 00 00 00 00"},
      {"expedited download of 2 bytes", DownloadExpedited(0x6200, 1, two),
       "2b 00 62 01 aa bb 00 00"},
      {"expedited download of 4 bytes", DownloadExpedited(0x6200, 1, four),
       "23 00 62 01 01 02 03 04"},
      {"segmented download initiate, 5 bytes", DownloadInitiate(0x2000, 0, 5),
       "21 00 20 00 05 00 00 00"},
      {"last segment of 5 bytes", DownloadSegment(0, five, true), "05 01 02 03 04 05 00 00"},
      {"empty last segment", DownloadSegment(0, {}, true), "0f 00 00 00 00 00 00 00"},
      {"full segment, toggle 1, not last", DownloadSegment(1, Bytes(7, 0xEE), false),
       "10 ee ee ee ee ee ee ee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestBytes(c.got), BytesFromHex(c.want));
  }
}

TEST(CanopenSdoMessages, UploadInitiateAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::string wantData;  // hex, when expedited
    bool expedited = false;
    std::optional<std::uint32_t> size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"expedited without size indication gives 4 bytes", "42 00 10 00 11 22 33 44", "11 22 33 44",
       true},
      {"expedited with n = 2 gives 2 bytes", "4b 00 10 00 11 22 33 44", "11 22", true},
      {"segmented with a size", "41 00 10 00 14 00 00 00", "", false, 20},
      {"segmented without a size", "40 00 10 00 14 00 00 00", "", false},
      {"bytes beyond the eighth are ignored", "4f 00 10 00 7f 01 02 03 04", "7f", true},
      {"short answer", "43 00 10 00 01 02 03", "", false, std::nullopt,
       "canopen: short SDO response"},
      {"a download answer to an upload", "60 00 10 00 00 00 00 00", "", false, std::nullopt,
       "canopen: unexpected SDO response 0x60 to an upload"},
      {"abort with a row", "80 00 10 00 00 00 02 06", "", false, std::nullopt,
       "canopen: node refused 0x1000/0: the object does not exist in the object dictionary"},
      {"abort without a row", "80 18 10 03 78 56 34 12", "", false, std::nullopt,
       "canopen: node refused 0x1018/3: abort code 0x12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUploadInitiate(BytesFromHex(c.answer));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->expedited, c.expedited);
    EXPECT_EQ(got->data, BytesFromHex(c.wantData));
    EXPECT_EQ(got->size, c.size);
  }
  auto abort = ParseUploadInitiate(BytesFromHex("80 00 10 00 00 00 02 06"));
  EXPECT_TRUE(base::Is(abort.error(), kAborted));
}

TEST(CanopenSdoMessages, SegmentAnswers) {
  // Upload segments: toggle, unused bytes, last.
  const Bytes answer = BytesFromHex("15 61 62 63 64 65 00 00");  // the piece points into it
  auto piece = ParseUploadSegment(answer, 1);
  ASSERT_TRUE(piece) << piece.error().Message();
  EXPECT_EQ(Bytes(piece->data.begin(), piece->data.end()), BytesFromHex("61 62 63 64 65"));
  EXPECT_TRUE(piece->last);
  const char* toggle = "canopen: segmented upload out of step (toggle bit)";
  EXPECT_EQ(ParseUploadSegment(BytesFromHex("10 00 00 00 00 00 00 00"), 0).error().Message(),
            toggle);
  EXPECT_EQ(ParseUploadSegment(BytesFromHex("20 00 00 00 00 00 00 00"), 0).error().Message(),
            toggle);
  EXPECT_EQ(ParseUploadSegment(BytesFromHex("80 00 20 01 00 00 03 05"), 0).error().Message(),
            "canopen: node refused 0x2000/1: toggle bit not alternated");

  EXPECT_TRUE(CheckDownloadSegment(BytesFromHex("30 00 00 00 00 00 00 00"), 1));
  EXPECT_EQ(CheckDownloadSegment(BytesFromHex("20 00 00 00 00 00 00 00"), 1).error().Message(),
            "canopen: segmented download out of step (toggle bit)");
  EXPECT_EQ(CheckDownloadSegment(BytesFromHex("60 00 00 00 00 00 00 00"), 0).error().Message(),
            "canopen: segmented download out of step (toggle bit)");
  EXPECT_TRUE(CheckDownloadInitiate(BytesFromHex("60 00 20 00 00 00 00 00")));
  EXPECT_EQ(CheckDownloadInitiate(BytesFromHex("43 00 20 00 00 00 00 00")).error().Message(),
            "canopen: unexpected SDO response 0x43 to a download");
}

TEST(CanopenSdoMessages, AnswersNamingAnotherObject) {
  struct Case {
    std::string answer;
    bool another;
  };
  const std::vector<Case> cases = {
      {"43 00 10 00 01 00 00 00", false},                       // the request's object
      {"43 18 10 01 01 00 00 00", true},                        // an upload answer for 0x1018/1
      {"60 00 10 01 00 00 00 00", true},                        // a download answer for 0x1000/1
      {"80 00 20 00 00 00 02 06", true},                        // an abort for 0x2000/0
      {"80 00 10 00 00 00 02 06", false},                       // an abort for the request's object
      {"00 18 10 01 00 00 00 00", false},                       // segments name no object
      {"30 18 10 01 00 00 00 00", false}, {"43 18 10", false},  // too short to tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(NamesAnotherObject(BytesFromHex(c.answer), 0x1000, 0), c.another);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen::sdo
