#include "protocols/pid/controller.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarveloquin::protocols::pid {

namespace {
constexpr double kDefaultDerivFilter = 10;
constexpr double kSmallestDt = 0.001;
}  // namespace

pid::Params Controller::Normalised(pid::Params p) {
  if (p.cvMin > p.cvMax) std::swap(p.cvMin, p.cvMax);
  if (!(p.derivFilter > 0)) p.derivFilter = kDefaultDerivFilter;
  return p;
}

Controller Controller::New(const pid::Params& params, double startOutput) {
  Controller c;
  c.p_ = Normalised(params);
  c.cv_ = c.Clamp(startOutput);
  return c;
}

void Controller::SetParams(const pid::Params& params) {
  p_ = Normalised(params);
  rebase_ = true;
}

void Controller::Init(double output) {
  cv_ = Clamp(output);
  havePv_ = false;
  dFilt_ = 0;
  rebase_ = true;
}

void Controller::Restore(double output, double integral) {
  cv_ = Clamp(output);
  integral_ = integral;
  havePv_ = false;
  dFilt_ = 0;
  rebase_ = false;
}

double Controller::Clamp(double x) const {
  if (std::isnan(x)) return p_.cvMin;
  return std::max(p_.cvMin, std::min(p_.cvMax, x));
}

double Controller::Scale() const { return p_.pvMax != p_.pvMin ? 100 / (p_.pvMax - p_.pvMin) : 1; }

Output Controller::Step(const Inputs& in, double dt) {
  const double e = in.sp - in.pv;
  if (!(dt > 0)) dt = kSmallestDt;
  const double scale = Scale();
  const double s = p_.direct ? -1 : 1;
  const double es = scale * s * e;
  const double p = p_.kp * es;

  // The derivative acts on the measurement, so a setpoint step gives no kick.
  if (p_.td > 0 && havePv_ && in.pvFault.empty()) {
    const double raw = scale * -s * p_.kp * p_.td * (in.pv - lastPv_) / dt;
    const double alpha = dt / (p_.td / p_.derivFilter + dt);
    dFilt_ += alpha * (raw - dFilt_);
  } else {
    dFilt_ = 0;
  }
  if (in.pvFault.empty()) {
    lastPv_ = in.pv;
    havePv_ = true;
  }

  if (in.overrun) {
    cv_ = Clamp(cv_);
    rebase_ = true;
    return {cv_, kStatusFailsafe, e};
  }
  if (!in.pvFault.empty()) {
    cv_ = p_.failsafeToValue ? Clamp(p_.failsafeValue) : Clamp(cv_);
    rebase_ = true;
    return {cv_, in.pvFault, e};
  }
  if (in.track) {
    cv_ = Clamp(in.trackValue);
    rebase_ = true;
    return {cv_, kStatusTracking, e};
  }
  if (in.manual) {
    cv_ = Clamp(in.manualCv);
    rebase_ = true;
    return {cv_, kStatusOk, e};
  }

  if (rebase_) {
    integral_ = cv_ - p - dFilt_;
    rebase_ = false;
  }
  double u = integral_ + p + dFilt_;
  if (p_.ti > 0) {
    const double delta = es * (p_.kp / p_.ti) * dt;
    const bool pushesPastMax = u >= p_.cvMax && delta > 0;
    const bool pushesPastMin = u <= p_.cvMin && delta < 0;
    if (!pushesPastMax && !pushesPastMin) {
      integral_ += delta;
      u += delta;
    }
  }
  if (!std::isfinite(u) || !std::isfinite(integral_) || !std::isfinite(dFilt_)) {
    // An overflowing term would pin the output to a limit and leave a non-finite integral behind
    // for good: hold the last output and start the next automatic step afresh from it.
    integral_ = cv_;
    dFilt_ = 0;
    rebase_ = true;
    return {cv_, kStatusOk, e};
  }
  double out = Clamp(u);
  if (p_.rateLimit > 0) {
    const double m = p_.rateLimit * dt;
    out = cv_ + std::max(-m, std::min(m, out - cv_));
  }
  // Back-calculation: the integral takes up what the limits and the rate limit held back.
  const double d = out - (p + integral_ + dFilt_);
  if (d != 0) integral_ += d;
  cv_ = out;
  return {out, kStatusOk, e};
}

}  // namespace tarveloquin::protocols::pid
