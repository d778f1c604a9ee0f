#include "device/status.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace tarveloquin::device {
namespace {

TEST(StatusTest, JsonKeysAndTheirOmissions) {
  Status never{.deviceId = "d1", .state = "disconnected", .link = "tcp 10.0.0.5:502"};
  EXPECT_EQ(base::WriteJson(ToJson(never)),
            R"({"deviceId":"d1","state":"disconnected","link":"tcp 10.0.0.5:502","requests":0,)"
            R"("success":0,"timeouts":0,"exceptions":0,"errors":0,"avgRttMs":0,"lastRttMs":0,)"
            R"("lastOkAt":"0001-01-01T00:00:00Z","cycles":0,"tags":0,"retryInMs":0,"cycleMs":0,)"
            R"("lateCycles":0})");

  Status busy{.deviceId = "d2",
              .name = "Press 4",
              .state = "error",
              .lastError = "refused",
              .requests = 18446744073709551615u,
              .avgRttMs = 1.5,
              .lastOkAt = base::Time::FromUnixMilli(1500),
              .retryInMs = 4000,
              .lateCycles = 2};
  base::Json j = ToJson(busy);
  EXPECT_EQ(j["name"], "Press 4");
  EXPECT_EQ(j["lastError"], "refused");
  EXPECT_EQ(base::WriteJson(j["requests"]), "18446744073709551615");
  EXPECT_EQ(j["lastOkAt"], "1970-01-01T00:00:01.5Z");
}

}  // namespace
}  // namespace tarveloquin::device
