// The router of one project run: it offers every stored tag value to the routes that select its
// tag, decides whether the value goes out, builds the message and hands it to the destination's
// delivery worker (or gives a tag-serving destination the new value), and runs the periodic
// publishers and the flushers of grouped and joined routes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/destination.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/task.hpp"
#include "base/text_index.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "routing/decision.hpp"
#include "routing/delivery.hpp"
#include "routing/emitter.hpp"
#include "routing/timers.hpp"
#include "tags/value.hpp"
#include "transform/expr.hpp"

namespace re2 {
class RE2;
}

namespace tarveloquin::routing {

// The delivery workers of a run by destination identifier; the engine owns them.
using Deliveries = std::map<std::string, Delivery*, std::less<>>;
// A tag's current value in the tag value store, if it has one.
using CurrentFn = std::function<std::optional<tags::Value>(std::string_view tagId)>;

struct RouteStats {
  std::uint64_t published = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t skipped = 0;
  base::Time lastPublish;  // the zero time before the first hand-over
  std::int64_t tags = 0;   // tags the route selects, discovered ones included

  bool operator==(const RouteStats&) const = default;
};
base::Json ToJson(const RouteStats& s);

// The interval of the flusher of grouped and joined routes.
inline constexpr base::Duration kFlushInterval = std::chrono::milliseconds(150);
// The shortest interval of a periodic publisher.
inline constexpr base::Duration kMinPeriod = std::chrono::milliseconds(100);

class Router {
 public:
  // Builds the routes of `project` (a normalised project). A route is taken when it is enabled
  // and `deliveries` holds a worker for its destination; the others are left out silently.
  // `current` may be empty (no tag has a current value); so may `logf`. The workers and `clock`
  // must outlive the router.
  Router(const project::Project& project, Deliveries deliveries, CurrentFn current,
         diag::LogFn logf, base::Clock& clock = base::SystemClock());
  // The same over a shared project, whose tags the router then shares instead of copying them.
  Router(std::shared_ptr<const project::Project> project, Deliveries deliveries, CurrentFn current,
         diag::LogFn logf, base::Clock& clock = base::SystemClock());
  ~Router();  // stops
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A tag a source discovered while the project runs. A known identifier is never added twice;
  // tag-serving routes never gain tags. Called under the engine's tag lock.
  void AddTag(const project::Tag& tag);
  // Starts the periodic publishers and flushers. Once, right after construction.
  void Start();
  // Ends the tasks and the timers; a debounced message and a batch not yet flushed are dropped.
  // May be called twice.
  void Stop();

  // Offers one stored value to every route. Runs on the storing task, concurrently with other
  // calls; holds no router lock while a message or tag update is handed on.
  void OnValue(const tags::Value& value);

  // One entry per taken route, by route identifier.
  std::map<std::string, RouteStats> Stats() const;

  // For tests on a FakeClock: waits (real time, up to `timeout`) until every task of the router
  // and every post-step timer sleeps with nothing due at the clock's present reading.
  bool WaitIdle(base::Duration timeout = std::chrono::seconds(10));

 private:
  using SeenSubjects = std::map<std::size_t, std::optional<tags::AnyValue>>;
  // A tag's place in the router's tag list: the project's tags by position, then the discovered
  // ones in the order they came.
  using Place = std::uint32_t;
  // What a route keeps of one tag it selects.
  struct TagState : TagPublishState {
    // What the pre-steps keep of a tag; held apart and made when first needed, so the tags of
    // routes without pre-steps carry one pointer, not room for a whole value.
    struct Kept {
      // The last value that passed every pre-step.
      std::optional<tags::Value> shaped;
      // By step position: the subject a "changed" rule saw last (none: the value had no subject).
      SeenSubjects seen;
    };
    std::unique_ptr<Kept> kept;

    const tags::Value* Shaped() const { return kept && kept->shaped ? &*kept->shaped : nullptr; }
    void DropShaped() {
      if (kept) kept->shaped.reset();
    }
    Kept& Keep() {
      if (!kept) kept = std::make_unique<Kept>();
      return *kept;
    }
  };

  // One condition, expression or cast step, ready to run.
  struct CompiledStep {
    CompiledStep();
    ~CompiledStep();
    CompiledStep(CompiledStep&&) noexcept;
    CompiledStep& operator=(CompiledStep&&) noexcept;

    std::size_t index = 0;  // position in the route's step list
    project::Step step;
    std::optional<transform::Expr> expr;  // an "expression" step that compiled
    // A "condition" step: one slot per rule, set for "regex" rules whose pattern compiled.
    std::vector<std::unique_ptr<re2::RE2>> regex;
  };

  struct RouteState {
    project::Route route;
    DecideMode mode;  // ModeOf(route)
    Delivery* delivery = nullptr;
    adapter::TagServer* server = nullptr;  // set: a tag-serving route
    std::unique_ptr<Emitter> emitter;      // the post-steps and hand-over; none when tag-serving
    std::vector<CompiledStep> pre;         // condition, expression and cast steps, in order
    std::optional<project::Step> catchStep;
    bool grouped = false;
    bool joined = false;
    std::string joinStrategy;

    // Guarded by the router's mu_ (a tag-serving route's tags never change and are read freely).
    // The states of the tags the route selects, in the order it took them (project order, then
    // discovered tags): a deque, so a state never moves while the route gains tags.
    std::deque<TagState> states;
    std::vector<Place> placeOf;  // by state: its tag's place in the router's tag list
    // By place in the router's tag list: the index of the tag's state plus one; 0 (or past the
    // end) where the route selects no tag. A project tag's place is its position in the project
    // (tags::Value::tagIndex - 1); where the project holds an identifier twice, both places and
    // the first's lead to one state.
    std::vector<std::uint32_t> slotOf;
    std::set<std::string> pending;  // devices whose grouped message is due
    std::set<std::string> fresh;    // devices published since the last joined message
    bool pendingJoin = false;
    std::map<std::string, tags::Quality> seenQuality;
    bool exprWarned = false;

    std::atomic<std::uint64_t> published{0};  // tag updates given to a tag server
    std::atomic<std::uint64_t> suppressed{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::int64_t> lastPublish{0};  // nanoseconds since 1970; tag updates only
  };

  // A router task's wait, for WaitIdle.
  struct Sleep {
    bool asleep = false;
    base::Instant until;
  };

  // Sorts a route's steps into pre-steps, post-steps (kept by the emitter) and the catch step,
  // compiling expressions and patterns once.
  void CompileSteps(RouteState& rs);
  // Runs the pre-steps over a value; none when a step drops it. Caller holds mu_.
  std::optional<tags::Value> Shape(RouteState& rs, TagState& ts, const tags::Value& v);
  // Whether a value leaves a condition step by the route's output. Caller holds mu_.
  bool ConditionPasses(const CompiledStep& cs, const project::Tag& tag, const tags::Value& v,
                       RouteState& rs, TagState& ts);
  // An expression step's result; none when the value is dropped. Caller holds mu_.
  std::optional<double> Evaluate(RouteState& rs, const CompiledStep& cs, double input);
  // A value on a route with a catch step: a quality event when its tag's quality changes.
  void OnCatch(RouteState& rs, const tags::Value& v);
  // A failed delivery of another destination: a destination event on every "flow" catch route.
  void OnDeliveryFailure(std::string_view name, const base::Error& err);
  // The trigger task of a route with a trigger and no tags.
  void Trigger(const base::Context& ctx, RouteState& rs, std::size_t task);
  void ServeValue(RouteState& rs, const tags::Value& v, base::Time now);
  // Fetches ahead the route's state of the tag a few places after the value's; under mu_.
  static void PrefetchAhead(const RouteState& rs, const tags::Value& v);
  // The route's state of a value's tag, by its tagIndex when that checks out, else by name; null
  // when the route does not select the tag. Caller holds mu_ (either side).
  TagState* StateOf(RouteState& rs, const tags::Value& v);
  // The same by identifier.
  TagState* StateById(RouteState& rs, std::string_view tagId);
  // Gives the route a state for the tag at `place` (whose identifier was first entered at
  // `first`); the caller holds mu_ alone or builds the route.
  void Select(RouteState& rs, Place place, Place first);

  // A schedule: waits for its next firing; false at the stop.
  using Schedule = std::function<bool()>;
  // Ticks of `every` on the router's clock, the first one `every` after the call, for the task
  // numbered `task` (its waits are what WaitIdle looks at). A missed tick is not made up.
  Schedule Ticker(const base::Context& ctx, std::size_t task, base::Duration every);
  // The schedule of a periodic route: every `periodMs` milliseconds, at least 100.
  Schedule ScheduleOf(const base::Context& ctx, std::size_t task,
                      const std::optional<project::Trigger>& trigger, std::int64_t periodMs);
  void Periodic(const base::Context& ctx, RouteState& rs, std::size_t task);
  void Flusher(const base::Context& ctx, RouteState& rs, std::size_t task);

  void PublishTag(RouteState& rs, const tags::Value& v);
  void PublishGroup(RouteState& rs, const std::string& deviceId);
  void PublishJoined(RouteState& rs, bool waitForAll);

  // Look-ups; Tag, SharedTag and TagId take the read side of tagsMu_. A tag once entered stays
  // for the router's life, so Tag gives it without a reference of its own: no count that every
  // storing task would change.
  const project::Tag* Tag(std::string_view id) const;
  std::shared_ptr<const project::Tag> SharedTag(std::string_view id) const;
  std::optional<std::string> TagId(std::string_view name) const;
  std::vector<std::string> TagIds(RouteState& rs);  // takes mu_
  // The tag at a place the router gave (tagsMu_ taken for a discovered one).
  const project::Tag& TagAt(Place place) const;
  const std::string& DeviceName(const std::string& deviceId) const;
  // The route's current value of a tag: the shaped value on routes with pre-steps, else the
  // store's. Value takes mu_ for routes with pre-steps; ValueLocked expects it held.
  std::optional<tags::Value> Value(RouteState& rs, std::string_view tagId);
  // `ts`: the tag's state on the route, where the caller has it.
  std::optional<tags::Value> ValueLocked(RouteState& rs, std::string_view tagId,
                                         const TagState* ts = nullptr);

  // Set at construction.
  const std::string projectName_;
  const Deliveries deliveries_;
  const CurrentFn current_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  std::unordered_map<std::string, std::string> deviceNames_;  // by device identifier
  Timers timers_;                                             // before routes_: the emitters use it
  std::vector<std::unique_ptr<RouteState>> routes_;           // the list never changes

  // The state of every route and tag. Taken alone by everything but one path: a value on a route
  // without pre-steps, grouping or joining takes its shared side and the stripe of its tag's state
  // (StripeOf), which guards that state against other such values; whoever holds mu_ alone may
  // touch any tag's state without a stripe.
  mutable std::shared_mutex mu_;
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::array<Stripe, 64> stripes_;  // one cache line each
  std::mutex& StripeOf(const TagState& ts) {
    const std::uint64_t mixed =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&ts)) * 0x9E3779B97F4A7C15ULL;
    return stripes_[mixed >> 58].mu;  // the top 6 bits: 0..63
  }

  // Looks texts up by std::string_view, without a key of their own.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  // The router's tag list: a tag once entered stays for the router's life. The project's tags
  // are owned by project_, discovered ones by discovered_.
  mutable std::shared_mutex tagsMu_;
  std::shared_ptr<const project::Project> project_;              // set at construction
  std::vector<std::shared_ptr<const project::Tag>> discovered_;  // guarded by tagsMu_
  // The identifier of the tag at a place; the caller holds tagsMu_ for a discovered one.
  struct IdAt {
    const Router* router = nullptr;
    std::string_view operator()(Place place) const;
  };
  // The places by identifier, the first tag of an identifier kept; guarded by tagsMu_.
  base::TextIndex<IdAt> tagById_{IdAt{this}};
  std::unordered_map<std::string_view, std::string_view> idByName_;  // enabled tags; tagsMu_

  std::mutex sleepMu_;  // taken last
  std::condition_variable sleepCv_;
  std::vector<Sleep> sleeps_;  // one per task; guarded by sleepMu_

  // Failure hooks stay with the workers after the router is gone: they reach it through this,
  // which Stop clears.
  struct HookTarget {
    std::shared_mutex mu;
    Router* router = nullptr;  // guarded by mu
  };
  std::shared_ptr<HookTarget> hookTarget_;

  std::mutex taskMu_;  // Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<base::Task>> tasks_;
};

// A new router; see Router's constructor.
std::unique_ptr<Router> NewRouter(std::shared_ptr<const project::Project> project,
                                  Deliveries deliveries, CurrentFn current, diag::LogFn logf,
                                  base::Clock& clock = base::SystemClock());
std::unique_ptr<Router> NewRouter(const project::Project& project, Deliveries deliveries,
                                  CurrentFn current, diag::LogFn logf,
                                  base::Clock& clock = base::SystemClock());

}  // namespace tarveloquin::routing
