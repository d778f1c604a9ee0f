#include "engine/traffic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/json.hpp"

namespace tarveloquin::engine {
namespace {

using namespace std::chrono_literals;

TEST(ModbusTrafficTest, RecordsFrames) {
  diag::Ring<ModbusTraffic> ring(10);
  std::uint64_t seq = 40;
  TrafficDeps deps{.ring = &ring, .nextId = [&] { return ++seq; }};
  base::Time at = base::Time::FromUnix(1'767'225'600, 0);
  OnModbusTraffic(deps, {.time = at,
                         .link = "10.0.0.5:502",
                         .tx = true,
                         .transactionId = 9,
                         .unit = 1,
                         .function = 3,
                         .address = 0,
                         .quantity = 10,
                         .raw = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
                         .status = "sent"});
  OnModbusTraffic(deps, {.time = at,
                         .link = "10.0.0.5:502",
                         .transactionId = 9,
                         .unit = 1,
                         .function = 0x83,
                         .raw = {0x01, 0x83, 0x02},
                         .rtt = 1234567ns,
                         .status = "exception",
                         .exception = 2});
  OnModbusTraffic(deps, {.time = at,
                         .link = "/dev/ttyUSB0 9600/N/8/1",
                         .transactionId = -1,
                         .unit = 4,
                         .function = 3,
                         .rtt = 1s,
                         .status = "timeout",
                         .note = "no answer in 1s"});
  std::vector<ModbusTraffic> got = ring.Snapshot();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(base::WriteJson(ToJson(got[0])),
            R"({"id":41,"time":"2026-01-01T00:00:00Z","link":"10.0.0.5:502","direction":"tx",)"
            R"("transactionId":9,"unitId":1,"function":3,"address":0,"quantity":10,)"
            R"("rawHex":"01 03 00 00 00 0A","responseMs":0,"status":"sent"})");
  EXPECT_EQ(base::WriteJson(ToJson(got[1])),
            R"({"id":42,"time":"2026-01-01T00:00:00Z","link":"10.0.0.5:502","direction":"rx",)"
            R"("transactionId":9,"unitId":1,"function":131,"address":-1,"quantity":0,)"
            R"("rawHex":"01 83 02","responseMs":1.234,"status":"exception","exception":2})");
  EXPECT_EQ(got[2].direction, "rx");
  EXPECT_EQ(got[2].rawHex, "");
  EXPECT_EQ(got[2].responseMs, 1000);
  EXPECT_EQ(ToJson(got[2])["note"], "no answer in 1s");

  ring.SetEnabled(false);
  OnModbusTraffic(deps, {.status = "sent"});
  EXPECT_EQ(seq, 43U) << "a switched-off ring drew an identifier";
  EXPECT_EQ(ring.Snapshot().size(), 3U);
}

}  // namespace
}  // namespace tarveloquin::engine
