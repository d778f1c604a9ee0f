// What a failed read tells the fault policy, read as the poller reads it: the kind its error
// carries, and whether the client still holds its link. A protocol's kind table runs each fault
// of its device through the real client and compares what the policy is told with the row.
#pragma once

#include <string_view>

#include "base/error.hpp"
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

}  // namespace tarveloquin::testing
