// When a link held: the one rule every source and the MQTT client follow to choose between
// starting their back-off over and going on with it.
//
// A link that came up held when it stayed up for the reconnect interval (the back-off's first
// wait), or when its protocol says it did; never when its protocol says it did not (a broker
// session another client with the same identifier took back, a device that never gave a good
// answer). A data message alone says nothing: a peer that answers once and then fails (an agent
// whose samples fail after its first document, a device that drops the link after one reply)
// must be backed off like one that never answers, or it is dialled again and again at once.
//
// After a link that held, the next attempt comes at once and the back-off starts over; after one
// that did not, the attempt waits the back-off, which grows (PauseAfterFailure).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace tarveloquin::sources {

// What the link's protocol says of it, beside how long it was up.
enum class LinkSays {
  kNothing,  // up time alone decides
  kHeld,     // held, however short it was
  kNotHeld,  // did not hold, however long it was
};

constexpr bool LinkHeld(base::Duration up, base::Duration reconnectInterval,
                        LinkSays says = LinkSays::kNothing) {
  if (says == LinkSays::kNotHeld) return false;
  return says == LinkSays::kHeld || up >= reconnectInterval;
}

// The wait of the back-off after an attempt that failed. When the peer's address can be looked
// at (`takesConnections`: a broker), a peer that took no connections as the wait began is looked
// at every reconnect interval and the wait ends as soon as it takes one again, so a peer back
// within that interval is reached at once however far the back-off has grown. A peer that takes
// connections but refused the attempt (a login, a session) waits the whole back-off. False when
// the context ended.
inline bool PauseAfterFailure(base::Clock& clock, const base::Context& ctx, base::Duration pause,
                              base::Duration reconnectInterval,
                              const std::function<bool()>& takesConnections) {
  const base::Duration step =
      std::max<base::Duration>(reconnectInterval, std::chrono::milliseconds(10));
  if (!takesConnections || pause <= step || takesConnections()) {
    return clock.Sleep(ctx, pause) == base::Wake::kElapsed;
  }
  const base::Instant until = clock.Steady() + pause;
  for (;;) {
    const base::Duration left = until - clock.Steady();
    if (left <= base::Duration::zero()) return !ctx.Done();
    if (clock.Sleep(ctx, std::min(left, step)) != base::Wake::kElapsed) return false;
    if (takesConnections()) return true;
  }
}

}  // namespace tarveloquin::sources
