#include "api/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarveloquin::api {
namespace {

using std::chrono::minutes;

TEST(LoginThrottleTest, AttemptsStillBeingCheckedCountTowardsTheLimit) {
  base::FakeClock clock;
  LoginThrottle t(clock, 3, minutes(10), minutes(10));
  // A burst of parallel attempts: only as many are checked as failures could be allowed.
  EXPECT_TRUE(t.Begin("10.0.0.9"));
  EXPECT_TRUE(t.Begin("10.0.0.9"));
  EXPECT_TRUE(t.Begin("10.0.0.9"));
  EXPECT_FALSE(t.Begin("10.0.0.9"));
  EXPECT_TRUE(t.Begin("10.0.0.7"));  // another address is not held back
  t.End("10.0.0.7", true);

  // One of the three succeeds: that frees its place, the two failures stay.
  t.End("10.0.0.9", true);
  t.End("10.0.0.9", false);
  t.End("10.0.0.9", false);
  EXPECT_TRUE(t.Begin("10.0.0.9"));
  t.End("10.0.0.9", false);  // the third failure locks the address out
  EXPECT_FALSE(t.Begin("10.0.0.9"));
  clock.Advance(minutes(9));
  EXPECT_FALSE(t.Begin("10.0.0.9"));
  clock.Advance(minutes(1));
  EXPECT_TRUE(t.Begin("10.0.0.9"));
  t.End("10.0.0.9", true);
}

TEST(LoginThrottleTest, FailuresAgeOutOfTheWindow) {
  base::FakeClock clock;
  LoginThrottle t(clock, 2, minutes(10), minutes(10));
  ASSERT_TRUE(t.Begin("a"));
  t.End("a", false);
  clock.Advance(minutes(11));
  ASSERT_TRUE(t.Begin("a"));
  t.End("a", false);  // the first failure has aged out: no lock-out
  EXPECT_TRUE(t.Begin("a"));
}

}  // namespace
}  // namespace tarveloquin::api
