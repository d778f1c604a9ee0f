#include "protocols/pid/controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarveloquin::protocols::pid {
namespace {

Params PiTuning(double kp, double ti) { return {.kp = kp, .ti = ti, .cvMin = 0, .cvMax = 100}; }

Inputs Auto(double sp, double pv) { return {.pv = pv, .sp = sp}; }

struct TimedInputs {
  Inputs in;
  double dt = 1;
};

struct ControllerCase {
  std::string name;
  Params params;
  double start = 40;
  std::vector<TimedInputs> before;  // steps taken first
  TimedInputs step;
  double wantCv = 0;
  std::string_view wantStatus = kStatusOk;
};

// The controller's rules, each shown by the output of one step.
TEST(ControllerTest, StepsAsTheRulesSay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Params derivative{.kp = 1, .td = 1, .cvMin = 0, .cvMax = 100, .derivFilter = 1e12};
  Params rateLimited = PiTuning(1, 0);
  rateLimited.rateLimit = 2;
  Params failsafeHigh = PiTuning(2, 30);
  failsafeHigh.failsafeToValue = true;
  failsafeHigh.failsafeValue = 150;
  Params halfSpan = PiTuning(1, 1);
  halfSpan.pvMax = 200;
  Params direct = PiTuning(2, 10);
  direct.direct = true;
  Params reversedLimits{.kp = 1, .cvMin = 100, .cvMax = 0};
  Params raisedMin{.kp = 1, .cvMin = 10, .cvMax = 100};

  const std::vector<ControllerCase> cases = {
      {"first automatic step without integral keeps the start",
       PiTuning(2, 0),
       40,
       {},
       {Auto(50, 30)},
       40},
      {"first automatic step adds one integral increment",
       PiTuning(2, 10),
       40,
       {},
       {Auto(50, 30)},
       44},
      {"the increment is clamped", PiTuning(2, 1), 90, {}, {Auto(50, 30)}, 100},
      {"without a PV range the error is in engineering units",
       PiTuning(1, 1),
       40,
       {},
       {Auto(60, 50)},
       50},
      {"with a PV range of 200 an error of 10 counts as 5", halfSpan, 40, {}, {Auto(60, 50)}, 45},
      {"direct action raises the output when the PV is above the setpoint",
       direct,
       40,
       {},
       {Auto(30, 50)},
       44},
      {"a setpoint step moves P but gives no derivative kick",
       derivative,
       40,
       {{Auto(50, 50)}},
       {Auto(60, 50)},
       50},
      {"a rising PV gives a negative derivative",
       derivative,
       40,
       {{Auto(50, 50)}},
       {Auto(50, 51)},
       38},
      {"a rate limit of 2 with dt 0.5 moves up by 1",
       rateLimited,
       40,
       {{Auto(50, 50)}},
       {Auto(80, 50), 0.5},
       41},
      {"and down by 1",
       rateLimited,
       40,
       {{Auto(50, 50)}, {Auto(80, 50), 0.5}},
       {Auto(20, 50), 0.5},
       40},
      {"a late cycle with a PV fault holds",
       failsafeHigh,
       40,
       {},
       {{.pv = 0, .pvFault = kStatusBadPv, .sp = 50, .overrun = true}},
       40,
       kStatusFailsafe},
      {"a fail-safe value beyond the limits gives the nearer limit",
       failsafeHigh,
       40,
       {},
       {{.pv = 0, .pvFault = kStatusBadPv, .sp = 50}},
       100,
       kStatusBadPv},
      {"a PV fault without a fail-safe value holds",
       PiTuning(2, 30),
       40,
       {},
       {{.pv = 0, .pvFault = kStatusCommLoss, .sp = 50}},
       40,
       kStatusCommLoss},
      // Step 3 re-bases the integral with the derivative from the last good PV (50, not the
      // faulted 999); step 4 shows it: with 999 taken the output would sit at 0.
      {"after a PV fault the derivative starts from the last good PV",
       derivative,
       40,
       {{Auto(50, 50)}, {{.pv = 999, .pvFault = kStatusBadPv, .sp = 50}}, {Auto(50, 52), 0.5}},
       {Auto(50, 52)},
       44},
      {"dt 0 counts as 1 ms", PiTuning(1, 1), 40, {}, {Auto(50, 40), 0}, 40.01},
      {"a negative dt counts as 1 ms", PiTuning(1, 1), 40, {}, {Auto(50, 40), -3}, 40.01},
      {"Kp 0 holds the output in automatic", PiTuning(0, 10), 40, {}, {Auto(90, 0)}, 40},
      {"tracking follows its value",
       PiTuning(2, 10),
       40,
       {},
       {{.pv = 50, .sp = 50, .track = true, .trackValue = 55}},
       55,
       kStatusTracking},
      {"tracking comes before manual",
       PiTuning(2, 10),
       40,
       {},
       {{.pv = 50, .sp = 50, .manual = true, .manualCv = 20, .track = true, .trackValue = 55}},
       55,
       kStatusTracking},
      {"manual reports OK",
       PiTuning(2, 10),
       40,
       {},
       {{.pv = 50, .sp = 50, .manual = true, .manualCv = 30}},
       30},
      {"a PV fault comes before tracking",
       PiTuning(2, 10),
       40,
       {},
       {{.pv = 50, .pvFault = kStatusBadPv, .sp = 50, .track = true, .trackValue = 55}},
       40,
       kStatusBadPv},
      {"manual with NaN gives the lower limit",
       raisedMin,
       40,
       {},
       {{.pv = 50, .sp = 50, .manual = true, .manualCv = nan}},
       10},
      {"limits given the wrong way round are swapped",
       reversedLimits,
       150,
       {},
       {Auto(50, 50)},
       100},
  };
  for (const ControllerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Controller ctl = Controller::New(c.params, c.start);
    for (const TimedInputs& b : c.before) ctl.Step(b.in, b.dt);
    Output out = ctl.Step(c.step.in, c.step.dt);
    EXPECT_NEAR(out.cv, c.wantCv, 1e-9);
    EXPECT_EQ(out.status, c.wantStatus);
    EXPECT_EQ(out.error, c.step.in.sp - c.step.in.pv);
    EXPECT_EQ(ctl.CV(), out.cv);
  }
}

// After rate limiting the integral is back-calculated: P + integral + D is the limited output.
TEST(ControllerTest, RateLimitBackCalculatesTheIntegral) {
  Params p = PiTuning(1, 0);
  p.rateLimit = 2;
  Controller ctl = Controller::New(p, 40);
  ctl.Step(Auto(50, 50), 1);
  ctl.Step(Auto(80, 50), 0.5);
  EXPECT_DOUBLE_EQ(ctl.State().integral, 41 - 30);
}

// At the upper limit with the error still pushing up, the integral stays where it is; in the step
// in which the error turns the output comes off the limit.
TEST(ControllerTest, SaturationDoesNotWindUp) {
  Controller ctl = Controller::New(PiTuning(0.1, 10), 40);
  for (int i = 0; i < 100; ++i) ctl.Step(Auto(100, 0), 1);
  ASSERT_EQ(ctl.CV(), 100);
  const double held = ctl.State().integral;
  EXPECT_DOUBLE_EQ(held, 90);  // the limit less P
  for (int i = 0; i < 50; ++i) ctl.Step(Auto(100, 0), 1);
  EXPECT_DOUBLE_EQ(ctl.State().integral, held);
  Output turned = ctl.Step(Auto(0, 1), 1);
  EXPECT_NEAR(turned.cv, 89.89, 1e-9);
}

TEST(ControllerTest, ModesAndStateOperations) {
  Params p = PiTuning(2, 30);
  Controller ctl = Controller::New(p, 40);
  EXPECT_TRUE(ctl.Held());
  ctl.Step(Auto(50, 50), 1);
  EXPECT_FALSE(ctl.Held());
  EXPECT_DOUBLE_EQ(ctl.State().integral, 40);

  ctl.Restore(55, 12);
  EXPECT_FALSE(ctl.Held());
  EXPECT_EQ(ctl.State().cv, 55);
  // The next automatic step continues from the restored integral instead of re-basing.
  EXPECT_DOUBLE_EQ(ctl.Step(Auto(50, 50), 1).cv, 12);

  ctl.Init(70);
  EXPECT_TRUE(ctl.Held());
  EXPECT_DOUBLE_EQ(ctl.State().integral, 12);  // kept until the next automatic step re-bases it
  EXPECT_DOUBLE_EQ(ctl.Step(Auto(50, 50), 1).cv, 70);

  Params q = p;
  q.cvMin = 90;
  q.cvMax = 80;
  q.derivFilter = 0;
  ctl.SetParams(q);
  EXPECT_TRUE(ctl.Held());
  EXPECT_EQ(ctl.Params().cvMin, 80);
  EXPECT_EQ(ctl.Params().cvMax, 90);
  EXPECT_EQ(ctl.Params().derivFilter, 10);
  EXPECT_EQ(ctl.CV(), 70);  // unchanged until the next step clamps it
  EXPECT_EQ(ctl.Step(Auto(50, 50), 1).cv, 80);

  EXPECT_EQ(ctl.Scale(), 1);
  EXPECT_EQ(ctl.Clamp(std::numeric_limits<double>::quiet_NaN()), 80);
}

// A term that overflows must not leave a non-finite integral behind: the output holds and the next
// step starts afresh from it.
TEST(ControllerTest, AnOverflowingStepHoldsAndRebases) {
  Controller ctl = Controller::New(PiTuning(1e308, 1e-308), 40);
  Output out = ctl.Step(Auto(1e308, -1e308), 1);
  EXPECT_EQ(out.cv, 40);
  EXPECT_TRUE(std::isfinite(ctl.State().integral));
  EXPECT_TRUE(ctl.Held());

  Controller calm = Controller::New(PiTuning(2, 30), 40);
  calm.Step(Auto(std::numeric_limits<double>::infinity(), 50), 1);
  EXPECT_TRUE(std::isfinite(calm.State().integral));
  EXPECT_DOUBLE_EQ(calm.Step(Auto(50, 50), 1).cv, 40);
}

// A first-order plant: the PV follows K * output with time constant tau.
struct FirstOrderPlant {
  double pv = 0;
  double gain = 1;
  double tau = 10;
  void Advance(double cv, double dt) { pv += (gain * cv - pv) * dt / tau; }
};

TEST(ControllerTest, OnAFirstOrderPlantTheLoopSettles) {
  Controller ctl = Controller::New(PiTuning(1, 10), 0);
  FirstOrderPlant plant;
  for (int i = 0; i < 300; ++i) plant.Advance(ctl.Step(Auto(50, plant.pv), 1).cv, 1);
  EXPECT_NEAR(plant.pv, 50, 0.01);
  EXPECT_NEAR(ctl.CV(), 50, 0.01);
}

TEST(ControllerTest, AfterSaturationTheLoopLeavesTheLimitAtOnce) {
  Controller ctl = Controller::New(PiTuning(1, 10), 0);
  FirstOrderPlant plant;
  // An unreachable setpoint holds the output at its limit for a long time.
  for (int i = 0; i < 500; ++i) plant.Advance(ctl.Step(Auto(150, plant.pv), 1).cv, 1);
  ASSERT_EQ(ctl.CV(), 100);
  ASSERT_NEAR(plant.pv, 100, 0.01);
  double first = ctl.Step(Auto(50, plant.pv), 1).cv;
  EXPECT_LT(first, 100);
  plant.Advance(first, 1);
  double lowest = plant.pv;
  for (int i = 0; i < 300; ++i) {
    plant.Advance(ctl.Step(Auto(50, plant.pv), 1).cv, 1);
    lowest = std::min(lowest, plant.pv);
  }
  EXPECT_NEAR(plant.pv, 50, 0.01);
  EXPECT_GT(lowest, 40);  // a wound-up integral would overshoot far below
}

TEST(ControllerTest, ManualToAutomaticIsBumpless) {
  Controller ctl = Controller::New(PiTuning(1, 10), 0);
  FirstOrderPlant plant;
  Inputs manual{.sp = 70, .manual = true, .manualCv = 60};
  for (int i = 0; i < 200; ++i) {
    manual.pv = plant.pv;
    plant.Advance(ctl.Step(manual, 1).cv, 1);
  }
  ASSERT_NEAR(plant.pv, 60, 0.01);
  // Error 10: P alone would jump the output by 10; the transfer adds only the integral step.
  EXPECT_NEAR(ctl.Step(Auto(70, plant.pv), 1).cv, 61, 0.01);
}

}  // namespace
}  // namespace tarveloquin::protocols::pid
