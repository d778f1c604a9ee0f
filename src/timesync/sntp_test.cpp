#include "timesync/sntp.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/text.hpp"

namespace tarveloquin::timesync {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kUnixEpochInNtp = 2'208'988'800ull << 32;  // 0x83AA7E80_00000000

void PutU64(std::vector<std::uint8_t>& p, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; i++) p[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A well-formed server answer to the request sent at t1, with T2 and T3 as given.
std::vector<std::uint8_t> Answer(base::Time t1, std::uint64_t t2, std::uint64_t t3) {
  std::vector<std::uint8_t> p(48, 0);
  p[0] = 0x24;  // leap 0, version 4, mode 4 (server)
  p[1] = 2;
  PutU64(p, 24, ToNtpTimestamp(t1));
  PutU64(p, 32, t2);
  PutU64(p, 40, t3);
  return p;
}

TEST(NtpTimestamp, KnownValuesAndEras) {
  EXPECT_EQ(ToNtpTimestamp(base::Time::FromUnix(0)), kUnixEpochInNtp);
  EXPECT_EQ(ToNtpTimestamp(base::Time::FromUnix(0, 500'000'000)), kUnixEpochInNtp | 0x80000000u);
  EXPECT_EQ(FromNtpTimestamp(kUnixEpochInNtp | 0x40000000u), base::Time::FromUnix(0, 250'000'000));
  // The last second of era 0 and the first of era 1 (2036-02-07T06:28:16Z).
  EXPECT_EQ(base::FormatRfc3339(FromNtpTimestamp(0xFFFFFFFFull << 32)), "2036-02-07T06:28:15Z");
  EXPECT_EQ(base::FormatRfc3339(FromNtpTimestamp(0)), "2036-02-07T06:28:16Z");
  // Seconds from 2^31 on are still era 0; below it, era 1.
  EXPECT_EQ(base::FormatRfc3339(FromNtpTimestamp(0x80000000ull << 32)), "1968-01-20T03:14:08Z");
  EXPECT_EQ(base::FormatRfc3339(FromNtpTimestamp(0x7FFFFFFFull << 32)), "2104-02-26T09:42:23Z");
  // A request sent after the roll-over carries the seconds modulo 2^32.
  EXPECT_EQ(ToNtpTimestamp(base::Time::FromUnix(2'085'978'496 + 10)) >> 32, 10u);
}

TEST(EncodeRequest, ClientHeaderAndTransmitTime) {
  auto p = EncodeRequest(base::Time::FromUnix(0, 500'000'000));
  EXPECT_EQ(base::HexSpaced(std::span<const std::uint8_t>(p)),
            "23 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 83 AA 7E 80 80 00 00 00");
}

TEST(ParseAnswer, Rejections) {
  const base::Time t1 = base::Time::FromUnix(1'767'225'600, 123'456'789);
  const std::uint64_t now = ToNtpTimestamp(t1);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"short", [](auto& p) { p.resize(47); }, "the answer is 47 bytes, too short for NTP"},
      {"empty", [](auto& p) { p.clear(); }, "the answer is 0 bytes, too short for NTP"},
      {"client mode", [](auto& p) { p[0] = 0x23; }, "the answer is not a server's (mode 3)"},
      {"broadcast mode", [](auto& p) { p[0] = 0x25; }, "the answer is not a server's (mode 5)"},
      {"kiss of death RATE",
       [](auto& p) {
         p[1] = 0;
         p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E';
       },
       "the server refused the request (RATE)"},
      {"kiss code with trailing zero and blank",
       [](auto& p) {
         p[1] = 0;
         p[12] = 'N', p[13] = 'O', p[14] = ' ', p[15] = 0;
       },
       "the server refused the request (NO)"},
      {"stratum 16", [](auto& p) { p[1] = 16; }, "the server's own clock is not set"},
      {"leap indicator 3", [](auto& p) { p[0] = 0xE4; }, "the server's own clock is not set"},
      {"originate seconds differ", [](auto& p) { p[27] ^= 1; },
       "the answer is not to this request"},
      {"originate fraction differs", [](auto& p) { p[31] ^= 1; },
       "the answer is not to this request"},
      {"transmit seconds zero", [](auto& p) { p[40] = p[41] = p[42] = p[43] = 0; },
       "the answer carries no usable time"},
      {"transmit before receive", [&](auto& p) { PutU64(p, 40, now - (1ull << 32)); },
       "the answer carries no usable time"},
  };
  for (const auto& c : cases) {
    auto p = Answer(t1, now, now);
    c.edit(p);
    auto got = ParseAnswer(p, "s", t1, 0s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Leap indicator 1 or 2 (a leap second announced) is fine, as is a longer datagram.
  auto p = Answer(t1, now, now);
  p[0] = 0x64;
  p.resize(68, 0);
  EXPECT_TRUE(ParseAnswer(p, "s", t1, 0s));
}

TEST(ParseAnswer, OffsetAndDelay) {
  const base::Time t1 = base::Time::FromUnix(1'767'225'600);
  const std::uint64_t base = ToNtpTimestamp(t1);
  const std::uint64_t ms = (1ull << 32) / 1000;  // one millisecond of fraction, rounded down
  struct Case {
    const char* name;
    std::uint64_t t2, t3;
    base::Duration exchange;
    std::int64_t wantOffsetMs, wantDelayMs;  // to the millisecond: fractions lose < 1 ns
  };
  const Case cases[] = {
      // Server 1 s ahead, 10 ms in the server, 100 ms round trip.
      {"machine behind", base + (1ull << 32) + 20 * ms, base + (1ull << 32) + 30 * ms, 100ms, 975,
       90},
      // Server 2 s behind the machine.
      {"machine ahead", base - (2ull << 32), base - (2ull << 32), 0ms, -2000, 0},
      // A server that claims more time inside than the exchange took: delay 0, not negative.
      {"negative delay", base, base + 50 * ms, 10ms, 20, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseAnswer(Answer(t1, c.t2, c.t3), "192.0.2.7", t1, c.exchange);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(got->offset).count(), c.wantOffsetMs)
        << c.name;
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(got->delay).count(), c.wantDelayMs)
        << c.name;
    EXPECT_EQ(got->server, "192.0.2.7");
    EXPECT_EQ(got->stratum, 2);
  }
}

TEST(ParseAnswer, AnswerFromTheNextEra) {
  // Machine and server both 30 days past the 2036 roll-over; the server is 5 s ahead.
  const base::Time t1 = base::Time::FromUnix(2'085'978'496 + 30 * 86400);
  const std::uint64_t server = (30ull * 86400 + 5) << 32;
  auto got = ParseAnswer(Answer(t1, server, server), "s", t1, 0s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->offset, 5s);
}

}  // namespace
}  // namespace tarveloquin::timesync
