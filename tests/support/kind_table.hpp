// A protocol's kind table: each fault its byte-level peer plays, read through the protocol's own
// client and driver, with what the read tells the fault rules of the device (sources::Heard, from
// the error's kinds) and the quality its tag shows. A time-out or a lost link that reaches the
// driver without its kind reads as an answer and fails its row.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "sources/answered.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::testing {

inline std::string_view HeardName(sources::Heard h) {
  switch (h) {
    case sources::Heard::kAnswered:
      return "answered";
    case sources::Heard::kSilent:
      return "silent";
    case sources::Heard::kLinkDown:
      return "link down";
    case sources::Heard::kRefusedCredentials:
      return "credentials refused";
    case sources::Heard::kStopped:
      return "stopped";
  }
  return "?";
}

struct KindRow {
  std::string fault;
  std::function<void()> play;  // makes the peer play the fault (and undoes the last row's)
  sources::Heard heard;        // what the read tells the fault rules
  std::string_view quality;    // what the tag shows
};

// Plays each row and reads `tag` of device `deviceId` through `driver` (not started: each read
// connects when the link is down), each read within `within`.
inline void CheckKinds(sources::Driver& driver, std::string_view deviceId, const project::Tag& tag,
                       const std::vector<KindRow>& rows, base::Duration within) {
  sources::Tester* tester = sources::TesterOf(driver);
  ASSERT_NE(tester, nullptr);
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.fault);
    if (row.play) row.play();
    auto got =
        sources::TestReadAnswers(*tester, base::Context().WithTimeout(within), deviceId, {tag});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(HeardName(got[0].heard), HeardName(row.heard)) << got[0].value.error;
    EXPECT_EQ(got[0].value.quality, row.quality) << got[0].value.error;
  }
}

}  // namespace tarveloquin::testing
