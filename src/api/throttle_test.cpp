#include "api/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarveloquin::api {
namespace {

using std::chrono::minutes;
constexpr LoginAdmission kCheck = LoginAdmission::kCheck;
constexpr LoginAdmission kRecord = LoginAdmission::kRecord;
constexpr LoginAdmission kRefuse = LoginAdmission::kRefuse;

TEST(LoginThrottleTest, AttemptsStillBeingCheckedCountTowardsTheLimit) {
  base::FakeClock clock;
  LoginThrottle t(clock, 3, minutes(10), minutes(10));
  // A burst of parallel attempts: only as many are checked as failures could be allowed.
  EXPECT_EQ(t.Begin("10.0.0.9"), kCheck);
  EXPECT_EQ(t.Begin("10.0.0.9"), kCheck);
  EXPECT_EQ(t.Begin("10.0.0.9"), kCheck);
  EXPECT_EQ(t.Begin("10.0.0.9"), kRecord);
  EXPECT_EQ(t.Begin("10.0.0.7"), kCheck);  // another address is not held back
  t.End("10.0.0.7", true);

  // One of the three succeeds: that frees its place, the two failures stay.
  t.End("10.0.0.9", true);
  t.End("10.0.0.9", false);
  t.End("10.0.0.9", false);
  EXPECT_EQ(t.Begin("10.0.0.9"), kCheck);
  t.End("10.0.0.9", false);  // the third failure locks the address out
  EXPECT_EQ(t.Begin("10.0.0.9"), kRecord);
  clock.Advance(minutes(9));
  EXPECT_EQ(t.Begin("10.0.0.9"), kRefuse);
  clock.Advance(minutes(1));
  EXPECT_EQ(t.Begin("10.0.0.9"), kCheck);
  t.End("10.0.0.9", true);
}

TEST(LoginThrottleTest, FailuresAgeOutOfTheWindow) {
  base::FakeClock clock;
  LoginThrottle t(clock, 2, minutes(10), minutes(10));
  ASSERT_EQ(t.Begin("a"), kCheck);
  t.End("a", false);
  clock.Advance(minutes(11));
  ASSERT_EQ(t.Begin("a"), kCheck);
  t.End("a", false);  // the first failure has aged out: no lock-out
  EXPECT_EQ(t.Begin("a"), kCheck);
}

// A flood from a locked-out address is recorded once per lock-out, not once per attempt.
TEST(LoginThrottleTest, OnlyTheFirstRefusalOfEachLockOutIsRecorded) {
  base::FakeClock clock;
  LoginThrottle t(clock, 2, minutes(10), minutes(10));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(t.Begin("a"), kCheck);
      t.End("a", false);
    }
    EXPECT_EQ(t.Begin("a"), kRecord);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(t.Begin("a"), kRefuse);
    EXPECT_EQ(t.Begin("b"), kCheck);  // another address has its own record
    t.End("b", true);
    clock.Advance(minutes(10));
  }
}

}  // namespace
}  // namespace tarveloquin::api
