#include "timesync/config.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::timesync {
namespace {

using namespace std::chrono_literals;

TEST(Normalize, Defaults) {
  struct Case {
    base::Duration interval, tolerance;
    base::Duration wantInterval, wantTolerance;
  };
  const Case cases[] = {
      {0s, 0s, 1h, 1s},     {-5s, -1s, 1h, 1s},     {30s, 250ms, 1min, 250ms},
      {1min, 2s, 1min, 2s}, {90min, 1s, 90min, 1s},
  };
  for (const auto& c : cases) {
    Config in;
    in.servers = {"192.0.2.7"};
    in.interval = c.interval;
    in.tolerance = c.tolerance;
    in.setClock = true;
    in.note = "n";
    Config out = Normalize(in);
    EXPECT_EQ(out.interval, c.wantInterval) << c.interval.count();
    EXPECT_EQ(out.tolerance, c.wantTolerance) << c.tolerance.count();
    EXPECT_TRUE(out.setClock);
    EXPECT_EQ(out.note, "n");
  }
}

TEST(Normalize, ServersTrimmedAndDefaultsWhenBlank) {
  Config in;
  in.servers = {"  a.example ", "", "\t", "b.example:1123"};
  EXPECT_EQ(Normalize(in).servers, (std::vector<std::string>{"a.example", "b.example:1123"}));

  in.servers = {" ", "\t"};
  auto defaults = Normalize(in).servers;
  EXPECT_EQ(defaults, DefaultServers());
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& s : defaults) EXPECT_EQ(s.find(':'), std::string::npos) << s;
}

TEST(Address, PortAddedOnlyWhenMissing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.7", "192.0.2.7:123"},       {" 192.0.2.7 ", "192.0.2.7:123"},
      {"192.0.2.7:1123", "192.0.2.7:1123"}, {"time.example", "time.example:123"},
      {"fe80::1", "[fe80::1]:123"},         {"[fe80::1]", "[fe80::1]:123"},
      {"[fe80::1]:1123", "[fe80::1]:1123"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Address(in), want) << in;
}

TEST(ClockRight, SystemServiceKeepsTheClock) {
  auto free = ClockRightFrom(std::nullopt);
  EXPECT_TRUE(free.maySet);
  EXPECT_EQ(free.note, "");

  auto chrony = ClockRightFrom("chronyd");
  EXPECT_FALSE(chrony.maySet);
  EXPECT_EQ(chrony.note, "the system's own time service (chronyd) keeps this machine's time");

  auto kernel = ClockRightFrom("kernel");
  EXPECT_FALSE(kernel.maySet);
  EXPECT_EQ(kernel.note,
            "the system's own time service keeps this machine's time (the kernel reports the "
            "clock synchronised)");

  // Auto takes the answer for this machine and normalises. A time service of another test
  // (chronyd) may start or end meanwhile: compare with an answer that held before and after.
  Config cfg;
  ClockRight here;
  for (int attempt = 0; attempt < 5; attempt++) {
    ClockRight before = AutoSet();
    cfg = Auto();
    here = AutoSet();
    if (before.maySet == here.maySet && before.note == here.note) break;
  }
  EXPECT_EQ(cfg.setClock, here.maySet);
  EXPECT_EQ(cfg.note, here.note);
  EXPECT_EQ(cfg.interval, 1h);
  EXPECT_EQ(cfg.servers, DefaultServers());
}

}  // namespace
}  // namespace tarveloquin::timesync
