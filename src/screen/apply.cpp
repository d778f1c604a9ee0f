#include <cmath>

#include "screen/desktop.hpp"

namespace tarveloquin::screen {

namespace {

double HoldToUnit(double v) {
  if (std::isnan(v) || v < 0) return 0;
  return v > 1 ? 1 : v;
}

}  // namespace

void Apply(Injector& injector, const Message& m) {
  if (m.t == kMove) {
    injector.Move(HoldToUnit(m.x), HoldToUnit(m.y));
  } else if (m.t == kDown || m.t == kUp) {
    if (m.b < 0 || m.b > 2) return;
    injector.Move(HoldToUnit(m.x), HoldToUnit(m.y));
    injector.Button(static_cast<int>(m.b), m.t == kDown);
  } else if (m.t == kWheel) {
    if (m.dy != 0) injector.Wheel(m.dy);
  } else if (m.t == kKey) {
    if (!m.k.empty() && m.k.size() <= kMaxKeyName) injector.Key(m.k, m.down);
  } else if (m.t == kText) {
    if (!m.s.empty() && m.s.size() <= kMaxText) injector.Text(m.s);
  }
}

}  // namespace tarveloquin::screen
