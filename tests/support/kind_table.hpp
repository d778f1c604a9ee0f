// A protocol's kind table: each fault of its device run through the real client, with what the
// failed read tells the fault policy. Two readings of it: what the poller is told of the error
// and the link (Told, TellOf), and what the read says of the device (sources::Heard, from the
// error's kinds) with the quality its tag shows (CheckKinds). A time-out or a lost link that
// reaches the driver without its kind reads as an answer and fails its row.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sources/answered.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::testing {

enum class Told {
  kAnswered,     // the device answered with an error of its own (the tag BAD, the link kept)
  kTimeout,      // nothing came in time (the tag TIMEOUT)
  kLinkLost,     // the link is gone (the tag DISCONNECTED)
  kManyFailed,   // a request of several items failed as a request: read them one by one
  kManyRefused,  // the device does not take requests of several items
};

inline std::string_view NameOf(Told t) {
  switch (t) {
    case Told::kAnswered:
      return "answered";
    case Told::kTimeout:
      return "time-out";
    case Told::kLinkLost:
      return "link lost";
    case Told::kManyFailed:
      return "many-tag read failed";
    case Told::kManyRefused:
      return "many-tag read refused";
  }
  return "?";
}

// `connected`: the client still holds its link after the failed read.
inline Told TellOf(const base::Error& err, bool connected) {
  if (base::Is(err, sources::kManyRefused)) return Told::kManyRefused;
  if (base::IsTimeout(err)) return Told::kTimeout;
  if (base::IsLostConnection(err) || !connected) return Told::kLinkLost;
  if (base::Is(err, sources::kManyFailed)) return Told::kManyFailed;
  return Told::kAnswered;
}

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
    EXPECT_EQ(got[0].value.quality.Text(), row.quality) << got[0].value.error;
  }
}

}  // namespace tarveloquin::testing
