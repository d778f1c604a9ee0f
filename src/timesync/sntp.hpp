// The SNTP packet: the 48-byte client request and the checks and arithmetic on a server's answer
// (NTP version 4 header, all numbers big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::timesync {

inline constexpr std::size_t kPacketSize = 48;
inline constexpr std::size_t kMaxAnswerSize = 128;

// The result of one exchange with a server.
struct Sample {
  std::string server;       // the server text as configured
  base::Duration offset{};  // server time minus machine time: positive when the machine is behind
  base::Duration delay{};   // round trip less the server's own time; never below 0
  int stratum = 0;
};

// A timestamp on the wire: seconds since 1900 in the upper 32 bits, fraction in the lower.
std::uint64_t ToNtpTimestamp(base::Time t);
// Seconds below 2^31 belong to the era that starts in February 2036.
base::Time FromNtpTimestamp(std::uint64_t ts);

// The request sent at `t1`: leap 0, version 4, mode 3, and t1 as the transmit timestamp.
std::array<std::uint8_t, kPacketSize> EncodeRequest(base::Time t1);

// Checks an answer to the request sent at `t1` and works out offset and delay; `exchange` is the
// time from sending the request to receiving the answer.
base::Result<Sample> ParseAnswer(std::span<const std::uint8_t> answer, std::string_view server,
                                 base::Time t1, base::Duration exchange);

}  // namespace tarveloquin::timesync
