#include "routing/decision.hpp"

#include <chrono>
#include <cmath>

#include "base/json.hpp"

namespace tarveloquin::routing {

namespace {

// Only the number kinds (NaN and infinities included): a boolean or a text that reads as a number
// is no number to a deadband.
std::optional<double> NumberKindValue(const tags::AnyValue& v) {
  switch (v.GetKind()) {
    case tags::AnyValue::Kind::kInt:
      return static_cast<double>(*v.Int());
    case tags::AnyValue::Kind::kUint:
      return static_cast<double>(*v.Uint());
    case tags::AnyValue::Kind::kDouble:
      return *v.Double();
    default:
      return std::nullopt;
  }
}

bool Structured(const tags::AnyValue& v) {
  return v.GetKind() == tags::AnyValue::Kind::kList || v.GetKind() == tags::AnyValue::Kind::kObject;
}

}  // namespace

DeadbandKind KindOf(const project::Deadband& db) {
  if (db.type == "percent") return DeadbandKind::kPercent;
  if (db.type == "absolute") return DeadbandKind::kAbsolute;
  return DeadbandKind::kNone;
}

bool Changed(const tags::AnyValue& last, const tags::AnyValue& next, const project::Deadband& db) {
  return Changed(last, next, db, KindOf(db));
}

bool Changed(const tags::AnyValue& last, const tags::AnyValue& next, const project::Deadband& db,
             DeadbandKind kind) {
  auto a = NumberKindValue(last);
  auto b = NumberKindValue(next);
  if (a && b) {
    // A NaN has no distance to a number: a change to or from one always counts.
    if (std::isnan(*a) != std::isnan(*b)) return true;
    double diff = std::fabs(*b - *a);
    bool differ = *a != *b;
    // Two 64-bit integers can differ where their doubles do not.
    if (!differ && last.GetKind() == next.GetKind() &&
        last.GetKind() != tags::AnyValue::Kind::kDouble) {
      differ = !(last == next);
    }
    if (kind == DeadbandKind::kPercent) {
      if (*a == 0) return *b != 0;
      return differ && diff >= std::fabs(*a) * db.value / 100;
    }
    if (kind == DeadbandKind::kAbsolute) return differ && diff >= db.value;
    return differ;
  }
  if (last.GetKind() != next.GetKind()) return true;
  if (Structured(last)) {
    base::JsonWriteOptions canonical;
    canonical.sortKeys = true;
    return base::WriteJson(tags::ToJson(last), canonical) !=
           base::WriteJson(tags::ToJson(next), canonical);
  }
  return !(last == next);
}

DecideMode ModeOf(const project::Route& route) {
  DecideMode mode{.deadband = KindOf(route.deadband)};
  if (route.publishMode == "periodic") mode.publish = PublishMode::kPeriodic;
  if (route.publishMode == "on-change-heartbeat") mode.publish = PublishMode::kHeartbeat;
  return mode;
}

Decision Decide(const project::Route& route, DecideMode mode, const TagPublishState& s,
                const tags::Value& v, base::Time now) {
  const bool usable = v.quality.Usable();
  if (mode.publish == PublishMode::kPeriodic) {
    if (!usable && route.reportBadQuality && v.quality != s.lastQuality && s.published) {
      return Decision::kPublish;
    }
    return Decision::kHold;
  }
  if (usable) {
    if (!s.published || !s.lastUsable) return Decision::kPublish;
    if (Changed(s.lastValue, v.value, route.deadband, mode.deadband)) return Decision::kPublish;
    // Compared in milliseconds: a huge heartbeat setting would overflow as nanoseconds.
    if (mode.publish == PublishMode::kHeartbeat &&
        std::chrono::floor<std::chrono::milliseconds>(now.Sub(s.LastPublish())).count() >=
            route.heartbeatMs) {
      return Decision::kPublish;
    }
    return Decision::kSuppress;
  }
  if (route.reportBadQuality && (s.lastUsable || !s.published) && v.quality != s.lastQuality) {
    return Decision::kPublish;
  }
  return Decision::kSkip;
}

void Remember(TagPublishState& s, const tags::Value& v, bool published, base::Time now) {
  const bool usable = v.quality.Usable();
  if (published) {
    s.published = true;
    s.SetLastPublish(now);
    if (usable) s.lastValue = v.value;
  }
  s.lastUsable = usable;
  s.lastQuality = v.quality;
}

}  // namespace tarveloquin::routing
