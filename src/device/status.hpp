// The acquisition status of one device as the management API and the UI show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/time.hpp"

namespace tarveloquin::device {

inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDisabled = "disabled";

struct Status {
  std::string deviceId;
  std::string name;  // left out when empty; the engine fills it from the project
  // "disconnected" (before the first attempt and after a lost link), "connecting", "connected",
  // "error" (the last attempt failed or the listener stopped), "disabled".
  std::string state;
  std::string lastError;         // left out when empty
  std::string link;              // the protocol's description of the device's link
  std::uint64_t requests = 0;    // requests sent, or samples received by a pushed driver
  std::uint64_t success = 0;     // requests that succeeded, or samples received
  std::uint64_t timeouts = 0;    // reads that timed out
  std::uint64_t exceptions = 0;  // protocol exception replies, where the protocol has them
  std::uint64_t errors = 0;      // failed connects, reads and writes, stopped listeners
  double avgRttMs = 0;
  double lastRttMs = 0;
  base::Time lastOkAt;  // always written; the zero time when never
  std::uint64_t cycles = 0;
  std::int64_t tags = 0;
  std::int64_t retryInMs = 0;  // until the next connection attempt; 0 when none is pending
  double cycleMs = 0;
  std::uint64_t lateCycles = 0;

  bool operator==(const Status&) const = default;
};

base::Json ToJson(const Status& s);

}  // namespace tarveloquin::device
