// Whether a route publishes a tag's new value: publish mode, deadband, heartbeat and bad-quality
// reporting.
#pragma once

#include "base/time.hpp"
#include "project/route.hpp"
#include "tags/value.hpp"

namespace tarveloquin::routing {

// What a route remembers of one tag.
// Kept for every tag of every route: the two flags sit together, after the larger fields.
struct TagPublishState {
  tags::AnyValue lastValue;  // the last published usable value
  tags::Quality lastQuality;
  // When something of the tag was last published, in seconds and nanoseconds since 1970: a run
  // keeps one state per tag and route, and a whole time is twice the size.
  std::int64_t lastPublishSec = 0;
  std::int32_t lastPublishNanos = 0;
  bool published = false;   // something of the tag was published
  bool lastUsable = false;  // the last value seen was usable

  base::Time LastPublish() const { return base::Time::FromUnix(lastPublishSec, lastPublishNanos); }
  void SetLastPublish(base::Time t) {
    lastPublishSec = t.Unix();
    lastPublishNanos = t.Nanosecond();
  }
};

enum class Decision {
  kPublish,
  kHold,      // not published, nothing counted (periodic routes send on their own ticks)
  kSuppress,  // not published: unchanged
  kSkip,      // not published: an unusable value that is not reported
};

// Whether `next` differs from `last` under a deadband. Numbers (of any number kind) compare as
// doubles; lists and objects by their canonical JSON text; everything else by kind and equality.
bool Changed(const tags::AnyValue& last, const tags::AnyValue& next, const project::Deadband& db);

// A normalised route's publish mode and deadband type, read from their texts once rather than for
// every value: any mode but these two decides as "on-change", any type but these two as "none".
enum class PublishMode { kOnChange, kHeartbeat, kPeriodic };
enum class DeadbandKind { kNone, kAbsolute, kPercent };
struct DecideMode {
  PublishMode publish = PublishMode::kOnChange;
  DeadbandKind deadband = DeadbandKind::kNone;
};
DeadbandKind KindOf(const project::Deadband& db);
DecideMode ModeOf(const project::Route& route);

// Changed, with the deadband's type read already (KindOf(db)).
bool Changed(const tags::AnyValue& last, const tags::AnyValue& next, const project::Deadband& db,
             DeadbandKind kind);

// The decision for the value `v` arriving at `now` on a normalised route whose mode is `mode`
// (ModeOf(route)).
Decision Decide(const project::Route& route, DecideMode mode, const TagPublishState& s,
                const tags::Value& v, base::Time now);
inline Decision Decide(const project::Route& route, const TagPublishState& s, const tags::Value& v,
                       base::Time now) {
  return Decide(route, ModeOf(route), s, v, now);
}

// The tag state after the decision.
void Remember(TagPublishState& s, const tags::Value& v, bool published, base::Time now);

}  // namespace tarveloquin::routing
