// The PID algorithm of a loop: ideal form with the gain in front of all three terms, derivative on
// the measurement through a first-order filter, conditional integration at the output limits,
// back-calculation after clamping and rate limiting, and bumpless transfer into automatic.
//
// A Controller is a plain state object: no clock, no I/O, no lock. Its loop owns it and steps it
// from the loop's one task; nothing else may touch it while the loop runs. Step allocates nothing.
#pragma once

#include <string_view>

namespace tarveloquin::protocols::pid {

// The tuning of one loop.
struct Params {
  double kp = 0;        // gain, in front of all three terms
  double ti = 0;        // integral time in seconds; 0 or less: no integration
  double td = 0;        // derivative time in seconds; 0 or less: no derivative
  bool direct = false;  // the output rises when the PV rises above the setpoint
  double cvMin = 0;
  double cvMax = 0;
  double rateLimit = 0;    // largest output change per second; 0 or less: none
  double derivFilter = 0;  // N: the derivative filter's time constant is td / N
  double pvMin = 0;        // PV range; equal ends: the error stays in engineering units
  double pvMax = 0;
  bool failsafeToValue = false;  // on a PV fault go to failsafeValue, else hold
  double failsafeValue = 0;
};

// The status words a step gives.
inline constexpr std::string_view kStatusOk = "OK";
inline constexpr std::string_view kStatusTracking = "TRACKING";
inline constexpr std::string_view kStatusFailsafe = "FAILSAFE";
inline constexpr std::string_view kStatusBadPv = "BAD_PV";
inline constexpr std::string_view kStatusCommLoss = "COMM_LOSS";

// What the loop gathered for one step.
struct Inputs {
  double pv = 0;
  std::string_view pvFault;  // empty when PV and setpoint are usable, else the status word
  double sp = 0;
  bool manual = false;
  double manualCv = 0;
  bool track = false;
  double trackValue = 0;
  bool overrun = false;  // the cycle came late
};

struct Output {
  double cv = 0;
  std::string_view status;  // one of the words above, or the inputs' pvFault
  double error = 0;         // SP - PV in engineering units
};

struct ControllerState {
  double cv = 0;
  double integral = 0;
};

class Controller {
 public:
  // Normalises the tuning (limits in order, a filter divisor of at least something) and starts
  // at `startOutput`, clamped; the first automatic step continues from it without a bump.
  static Controller New(const pid::Params& params, double startOutput);

  const pid::Params& Params() const { return p_; }
  // New tuning, normalised as New does; output, integral and filter stay, the next automatic step
  // re-bases.
  void SetParams(const pid::Params& params);
  // Sets the output and forgets the PV; the next automatic step re-bases the integral on it.
  void Init(double output);
  ControllerState State() const { return {cv_, integral_}; }
  // Sets output and integral; the next automatic step continues from that integral.
  void Restore(double output, double integral);
  // True while the next automatic step re-bases the integral on the current output.
  bool Held() const { return rebase_; }
  double CV() const { return cv_; }

  // The output limits applied to x; NaN gives the lower limit.
  double Clamp(double x) const;
  // The factor that turns an error into percent of the PV span; 1 without a span.
  double Scale() const;

  // One cycle, `dt` seconds after the previous one (0 or less counts as 1 ms). The status of the
  // output may point into `in.pvFault`.
  Output Step(const Inputs& in, double dt);

 private:
  Controller() = default;
  static pid::Params Normalised(pid::Params p);

  pid::Params p_;
  double integral_ = 0;  // in output units
  double dFilt_ = 0;     // the filtered derivative term, in output units
  double lastPv_ = 0;
  bool havePv_ = false;
  double cv_ = 0;  // always within the limits
  bool rebase_ = true;
};

}  // namespace tarveloquin::protocols::pid
