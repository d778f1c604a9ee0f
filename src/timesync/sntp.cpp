#include "timesync/sntp.hpp"

#include <fmt/format.h>

namespace tarveloquin::timesync {

namespace {

constexpr std::int64_t kSecondsFrom1900To1970 = 2'208'988'800;
constexpr std::uint64_t kEraSplit = 1ull << 31;
constexpr std::uint64_t kEraLength = 1ull << 32;

constexpr std::size_t kRefIdAt = 12;
constexpr std::size_t kOriginateAt = 24;
constexpr std::size_t kReceiveAt = 32;
constexpr std::size_t kTransmitAt = 40;

std::uint64_t ReadU64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; i++) v = (v << 8) | b[at + i];
  return v;
}

void WriteU64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; i++) b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Nanoseconds since 1970 of a decoded timestamp; every timestamp fits (eras end in 2104).
std::int64_t NtpUnixNano(std::uint64_t ts) { return FromNtpTimestamp(ts).UnixNano(); }

}  // namespace

std::uint64_t ToNtpTimestamp(base::Time t) {
  // Modulo 2^32 by unsigned wrap-around, so times from 2036 on land in the next era.
  std::uint64_t seconds =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.Unix() + kSecondsFrom1900To1970));
  std::uint64_t fraction = (static_cast<std::uint64_t>(t.Nanosecond()) << 32) / 1'000'000'000u;
  return (seconds << 32) | fraction;
}

base::Time FromNtpTimestamp(std::uint64_t ts) {
  std::uint64_t seconds = ts >> 32;
  std::uint64_t fraction = ts & 0xFFFF'FFFFu;
  std::int64_t unix = static_cast<std::int64_t>(seconds) - kSecondsFrom1900To1970;
  if (seconds < kEraSplit) unix += static_cast<std::int64_t>(kEraLength);
  auto nanos = static_cast<std::int64_t>((fraction * 1'000'000'000u) >> 32);
  return base::Time::FromUnix(unix, nanos);
}

std::array<std::uint8_t, kPacketSize> EncodeRequest(base::Time t1) {
  std::array<std::uint8_t, kPacketSize> p{};
  p[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
  WriteU64(p, kTransmitAt, ToNtpTimestamp(t1));
  return p;
}

base::Result<Sample> ParseAnswer(std::span<const std::uint8_t> answer, std::string_view server,
                                 base::Time t1, base::Duration exchange) {
  if (answer.size() < kPacketSize) {
    return base::Failf("the answer is {} bytes, too short for NTP", answer.size());
  }
  int mode = answer[0] & 0x07;
  if (mode != 4) return base::Failf("the answer is not a server's (mode {})", mode);
  int stratum = answer[1];
  if (stratum == 0) {
    // A kiss-of-death: the reference identifier carries the reason as four characters.
    std::string code(reinterpret_cast<const char*>(answer.data() + kRefIdAt), 4);
    while (!code.empty() && (code.back() == '\0' || code.back() == ' ')) code.pop_back();
    return base::Failf("the server refused the request ({})", code);
  }
  if (stratum > 15 || answer[0] >= 192) return base::Fail("the server's own clock is not set");

  if (ReadU64(answer, kOriginateAt) != ToNtpTimestamp(t1)) {
    return base::Fail("the answer is not to this request");
  }
  std::uint64_t received = ReadU64(answer, kReceiveAt);
  std::uint64_t transmitted = ReadU64(answer, kTransmitAt);
  if ((transmitted >> 32) == 0) return base::Fail("the answer carries no usable time");
  std::int64_t t2 = NtpUnixNano(received);
  std::int64_t t3 = NtpUnixNano(transmitted);
  if (t3 < t2) return base::Fail("the answer carries no usable time");

  std::int64_t t1ns = t1.UnixNano();
  std::int64_t t4ns = t1ns + exchange.count();
  // The sum of both differences can pass 2^63 for wild answers; 128 bits hold it.
  __int128 twice = static_cast<__int128>(t2 - t1ns) + static_cast<__int128>(t3 - t4ns);
  auto offset = static_cast<std::int64_t>(twice / 2);  // truncates toward zero
  std::int64_t delay = exchange.count() - (t3 - t2);
  if (delay < 0) delay = 0;

  Sample s;
  s.server = std::string(server);
  s.offset = base::Duration(offset);
  s.delay = base::Duration(delay);
  s.stratum = stratum;
  return s;
}

}  // namespace tarveloquin::timesync
