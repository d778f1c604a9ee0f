#include "routing/router.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json.hpp"
#include "base/prefetch.hpp"
#include "base/text.hpp"
#include "project/calendar.hpp"
#include "project/normalize.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::routing {

namespace {

base::Time FromNanos(std::int64_t ns) {
  return ns == 0 ? base::Time() : base::Time::FromUnixNano(ns, base::Time::Zone::kLocal);
}

// A period of a route or trigger. Settings beyond a century are held at a century: a plain
// conversion of such a number of milliseconds would wrap into a short or negative span.
base::Duration PeriodOf(std::int64_t ms) {
  constexpr std::int64_t kCenturyMs = std::int64_t{100} * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kCenturyMs));
}

}  // namespace

base::Json ToJson(const RouteStats& s) {
  base::Json j = base::Json::object();
  j["published"] = s.published;
  j["suppressed"] = s.suppressed;
  j["skipped"] = s.skipped;
  j["lastPublish"] = base::FormatRfc3339Nano(s.lastPublish);
  j["tags"] = s.tags;
  return j;
}

std::unique_ptr<Router> NewRouter(std::shared_ptr<const project::Project> project,
                                  Deliveries deliveries, CurrentFn current, diag::LogFn logf,
                                  base::Clock& clock) {
  return std::make_unique<Router>(std::move(project), std::move(deliveries), std::move(current),
                                  std::move(logf), clock);
}

std::unique_ptr<Router> NewRouter(const project::Project& project, Deliveries deliveries,
                                  CurrentFn current, diag::LogFn logf, base::Clock& clock) {
  return std::make_unique<Router>(project, std::move(deliveries), std::move(current),
                                  std::move(logf), clock);
}

Router::Router(const project::Project& project, Deliveries deliveries, CurrentFn current,
               diag::LogFn logf, base::Clock& clock)
    : Router(std::make_shared<const project::Project>(project), std::move(deliveries),
             std::move(current), std::move(logf), clock) {}

Router::Router(std::shared_ptr<const project::Project> shared, Deliveries deliveries,
               CurrentFn current, diag::LogFn logf, base::Clock& clock)
    : projectName_(shared->name),
      deliveries_(std::move(deliveries)),
      current_(std::move(current)),
      logf_(std::move(logf)),
      clock_(clock),
      timers_(clock, logf_) {
  project_ = shared;
  const project::Project& project = *shared;
  // A project of more tags than a place counts cannot be loaded in memory in the first place.
  const auto count = static_cast<Place>(
      std::min<std::size_t>(project.tags.size(), std::numeric_limits<Place>::max() - 1));
  // The first place of each tag's identifier, by position.
  std::vector<Place> first(count);
  tagById_.Reserve(count);
  for (Place i = 0; i < count; ++i) {
    const project::Tag& t = project.tags[i];
    // Shares the project rather than copying the tag. The first of two tags of one identifier
    // stays, as before.
    tagById_.Insert(i);
    first[i] = *tagById_.Find(t.tagId);
    // The later of two enabled tags of one name wins.
    if (t.enabled) idByName_[t.name] = t.tagId;
  }
  for (const project::Device& d : project.devices) deviceNames_.emplace(d.id, d.name);
  deviceNames_[""] = "calculated";

  for (const project::Route& r : project.routes) {
    if (!r.enabled) continue;
    auto worker = deliveries_.find(r.destinationId);
    if (worker == deliveries_.end() || worker->second == nullptr) continue;
    auto rs = std::make_unique<RouteState>();
    rs->route = r;
    rs->mode = ModeOf(r);
    rs->delivery = worker->second;
    rs->server = dynamic_cast<adapter::TagServer*>(&worker->second->Destination());
    rs->joined = r.join.has_value();
    rs->joinStrategy = r.join ? r.join->strategy : "";
    rs->grouped = r.payloadMode == "grouped";
    rs->slotOf.assign(count, 0);
    for (Place i = 0; i < count; ++i) {
      const project::Tag& t = project.tags[i];
      if (t.enabled && project::Selected(r, t)) Select(*rs, i, first[i]);
    }
    rs->placeOf.shrink_to_fit();
    CompileSteps(*rs);
    if (rs->server == nullptr) {
      Delivery* d = rs->delivery;
      rs->emitter = std::make_unique<Emitter>(
          r, projectName_, clock_, timers_, [d](adapter::Message m) { d->Enqueue(std::move(m)); },
          [d] { return d->Pending(); });
    }
    routes_.push_back(std::move(rs));
  }

  bool flow = std::any_of(routes_.begin(), routes_.end(), [](const auto& rs) {
    return rs->catchStep && rs->catchStep->scope == "flow";
  });
  if (flow) {
    hookTarget_ = std::make_shared<HookTarget>();
    hookTarget_->router = this;
    std::set<Delivery*> hooked;
    for (const auto& [_, d] : deliveries_) {
      if (d == nullptr || !hooked.insert(d).second) continue;
      d->OnFailure([target = hookTarget_](std::string_view name, const base::Error& err) {
        std::shared_lock lock(target->mu);
        if (target->router != nullptr) target->router->OnDeliveryFailure(name, err);
      });
    }
  }
}

Router::~Router() { Stop(); }

void Router::AddTag(const project::Tag& tag) {
  Place place = 0;
  {
    std::unique_lock lock(tagsMu_);
    if (tagById_.Find(tag.tagId)) return;
    const std::size_t next = project_->tags.size() + discovered_.size();
    if (next >= std::numeric_limits<Place>::max() - 1) return;  // no place left
    auto kept = std::make_shared<const project::Tag>(tag);
    discovered_.push_back(kept);
    place = static_cast<Place>(next);
    tagById_.Insert(place);
    if (kept->enabled) idByName_[kept->name] = kept->tagId;
  }
  if (!tag.enabled) return;
  std::lock_guard lock(mu_);
  for (auto& rs : routes_) {
    if (rs->server != nullptr) continue;
    if (project::Selected(rs->route, tag)) Select(*rs, place, place);
  }
}

void Router::Select(RouteState& rs, Place place, Place first) {
  if (rs.slotOf.size() <= std::max(place, first)) rs.slotOf.resize(std::max(place, first) + 1, 0);
  if (rs.slotOf[first] == 0) {
    rs.states.emplace_back();
    rs.placeOf.push_back(first);
    rs.slotOf[first] = static_cast<std::uint32_t>(rs.states.size());
  }
  rs.slotOf[place] = rs.slotOf[first];
}

std::string_view Router::IdAt::operator()(Place place) const { return router->TagAt(place).tagId; }

const project::Tag& Router::TagAt(Place place) const {
  const std::vector<project::Tag>& own = project_->tags;
  return place < own.size() ? own[place] : *discovered_[place - own.size()];
}

void Router::Start() {
  std::lock_guard lock(taskMu_);
  if (started_ || stopped_) return;
  started_ = true;
  auto add = [&](std::string name, std::function<void(const base::Context&, std::size_t)> body) {
    std::size_t task;
    {
      std::lock_guard sl(sleepMu_);
      task = sleeps_.size();
      sleeps_.emplace_back();
    }
    tasks_.push_back(std::make_unique<base::Task>(
        std::move(name),
        [body = std::move(body), task](const base::Context& ctx) { body(ctx, task); }, logf_));
  };
  for (auto& owned : routes_) {
    RouteState* rs = owned.get();
    if (rs->server != nullptr) continue;
    if (rs->route.trigger && rs->states.empty()) {
      add("route " + rs->route.name + ": trigger",
          [this, rs](const base::Context& ctx, std::size_t task) { Trigger(ctx, *rs, task); });
      continue;
    }
    // A route with a catch step sends quality and destination events only.
    if (rs->catchStep) continue;
    if (rs->mode.publish == PublishMode::kPeriodic) {
      add("route " + rs->route.name + ": periodic",
          [this, rs](const base::Context& ctx, std::size_t task) { Periodic(ctx, *rs, task); });
    }
    if (rs->grouped || (rs->joined && rs->joinStrategy != "latest")) {
      add("route " + rs->route.name + ": flusher",
          [this, rs](const base::Context& ctx, std::size_t task) { Flusher(ctx, *rs, task); });
    }
  }
}

void Router::Stop() {
  std::vector<std::unique_ptr<base::Task>> tasks;
  {
    std::lock_guard lock(taskMu_);
    if (stopped_) return;
    stopped_ = true;
    tasks.swap(tasks_);
  }
  if (hookTarget_) {
    std::unique_lock lock(hookTarget_->mu);
    hookTarget_->router = nullptr;
  }
  for (auto& t : tasks) t->Stop();
  for (auto& rs : routes_) {
    if (rs->emitter) rs->emitter->Stop();
  }
  timers_.Stop();
}

void Router::OnValue(const tags::Value& value) {
  // Most values publish nothing on a route without a heartbeat, and need no time: the clock is
  // read once, by the first route that does.
  base::Time now;
  auto nowOnce = [&] {
    if (now.IsZero()) now = clock_.Now();
    return now;
  };
  // The time a decision reads: only a heartbeat compares it.
  auto decideAt = [&](const RouteState& rs) {
    return rs.mode.publish == PublishMode::kHeartbeat ? nowOnce() : base::Time{};
  };
  for (auto& owned : routes_) {
    RouteState& rs = *owned;
    if (rs.server != nullptr) {
      ServeValue(rs, value, nowOnce());
      continue;
    }
    if (rs.catchStep) {
      OnCatch(rs, value);
      continue;
    }
    if (rs.pre.empty() && !rs.joined && !rs.grouped) {
      // A plain route changes only the tag's own state: the shared side of mu_ holds the table
      // still and the tag's stripe its state, so storing tasks pass each other.
      std::shared_lock shared(mu_);
      PrefetchAhead(rs, value);
      TagState* found = StateOf(rs, value);
      if (found == nullptr) continue;
      TagState& ts = *found;
      bool publish = false;
      {
        std::lock_guard stripe(StripeOf(ts));
        const Decision d = Decide(rs.route, rs.mode, ts, value, decideAt(rs));
        if (d == Decision::kSuppress) rs.suppressed.fetch_add(1, std::memory_order_relaxed);
        if (d == Decision::kSkip) rs.skipped.fetch_add(1, std::memory_order_relaxed);
        publish = d == Decision::kPublish;
        Remember(ts, value, publish, publish ? nowOnce() : base::Time{});
      }
      shared.unlock();
      if (publish) PublishTag(rs, value);
      continue;
    }
    std::unique_lock lock(mu_);
    TagState* found = StateOf(rs, value);
    if (found == nullptr) continue;
    TagState& ts = *found;
    std::optional<tags::Value> shaped;
    const tags::Value* v = &value;
    if (!rs.pre.empty()) {
      shaped = Shape(rs, ts, value);
      if (!shaped) {
        ts.DropShaped();
        rs.suppressed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      v = &*shaped;
    }
    Decision d = Decide(rs.route, rs.mode, ts, *v, decideAt(rs));
    if (d == Decision::kSuppress) rs.suppressed.fetch_add(1, std::memory_order_relaxed);
    if (d == Decision::kSkip) rs.skipped.fetch_add(1, std::memory_order_relaxed);
    const bool publish = d == Decision::kPublish;
    Remember(ts, *v, publish, publish ? nowOnce() : base::Time{});
    if (!publish) continue;
    if (rs.joined || rs.grouped) {
      auto tag = Tag(v->tagId);
      const std::string deviceId = tag ? tag->source.deviceId.str() : std::string();
      if (rs.joined) {
        rs.fresh.insert(deviceId);
        if (rs.joinStrategy != "latest") rs.pendingJoin = true;
        lock.unlock();
        if (rs.joinStrategy == "latest") PublishJoined(rs, false);
      } else {
        rs.pending.insert(deviceId);
      }
      continue;
    }
    lock.unlock();
    PublishTag(rs, *v);
  }
}

void Router::PrefetchAhead(const RouteState& rs, const tags::Value& v) {
  // The tag two places on in the project (tagIndex counts from one): a device's values usually
  // come in that order, and the states lie far apart.
  const std::size_t ahead = std::size_t{v.tagIndex} + 1;
  if (v.tagIndex == 0 || ahead >= rs.slotOf.size()) return;
  // Every line of it: the fields a decision reads lie past the first.
  if (const std::uint32_t slot = rs.slotOf[ahead]; slot != 0)
    base::PrefetchObject(&rs.states[slot - 1]);
}

Router::TagState* Router::StateOf(RouteState& rs, const tags::Value& v) {
  // A project tag's place is its position: the index is checked against the identifier, which
  // a value of another run or a discovered tag may not match.
  if (v.tagIndex != 0 && v.tagIndex <= rs.slotOf.size() && v.tagIndex <= project_->tags.size()) {
    const std::uint32_t slot = rs.slotOf[v.tagIndex - 1];
    if (slot != 0 && project_->tags[v.tagIndex - 1].tagId == v.tagId) return &rs.states[slot - 1];
  }
  return StateById(rs, v.tagId);
}

Router::TagState* Router::StateById(RouteState& rs, std::string_view tagId) {
  std::optional<Place> place;
  {
    std::shared_lock lock(tagsMu_);
    place = tagById_.Find(tagId);
  }
  if (!place || *place >= rs.slotOf.size() || rs.slotOf[*place] == 0) return nullptr;
  return &rs.states[rs.slotOf[*place] - 1];
}

void Router::ServeValue(RouteState& rs, const tags::Value& value, base::Time now) {
  // The tag table of a tag-serving route never changes, so it is read without mu_.
  TagState* ts = StateOf(rs, value);
  if (ts == nullptr) return;
  std::optional<tags::Value> shaped;
  const tags::Value* v = &value;
  if (!rs.pre.empty()) {
    {
      std::lock_guard lock(mu_);
      shaped = Shape(rs, *ts, value);
      if (!shaped) ts->DropShaped();
    }
    if (!shaped) {
      rs.suppressed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    v = &*shaped;
  }
  adapter::TagUpdate u;
  u.tagId = v->tagId;
  u.value = tags::ToJson(v->value);
  u.quality = v->quality;
  u.error = v->error;
  u.sourceTimestamp = v->sourceTimestamp;
  u.gatewayTimestamp = v->gatewayTimestamp;
  rs.server->Update(u);
  rs.published.fetch_add(1, std::memory_order_relaxed);
  rs.lastPublish.store(now.UnixNano(), std::memory_order_relaxed);
  rs.delivery->Served();
}

Router::Schedule Router::Ticker(const base::Context& ctx, std::size_t task, base::Duration every) {
  return [this, &ctx, task, every, next = clock_.Steady() + every]() mutable {
    // The wait ends at a point of the clock: the clock may move between this reading and the
    // sleep.
    base::Instant now = clock_.Steady();
    base::Time wallTarget = clock_.Now().Add(next - now);
    {
      std::lock_guard lock(sleepMu_);
      sleeps_[task] = Sleep{true, next};
    }
    sleepCv_.notify_all();
    base::Wake w = clock_.SleepUntil(ctx, wallTarget);
    {
      std::lock_guard lock(sleepMu_);
      sleeps_[task].asleep = false;
    }
    if (w == base::Wake::kStopped || ctx.Done()) return false;
    now = clock_.Steady();
    next += every;
    while (next <= now) next += every;  // ticks missed while busy are not made up
    return true;
  };
}

Router::Schedule Router::ScheduleOf(const base::Context& ctx, std::size_t task,
                                    const std::optional<project::Trigger>& trigger,
                                    std::int64_t periodMs) {
  if (trigger) {
    project::Calendar cal = trigger->Calendar();
    if (project::Set(cal)) {
      const base::Time made = clock_.Now();
      {
        // Calendar waits are not followed by WaitIdle; it only knows the schedule began.
        std::lock_guard lock(sleepMu_);
        sleeps_[task] = Sleep{true, base::Instant::max()};
      }
      sleepCv_.notify_all();
      // Each firing is the next calendar time after the previous firing.
      return [this, &ctx, cal = std::move(cal), last = made]() mutable {
        auto at = project::Await(cal, ctx, clock_, last);
        if (!at) return false;
        last = *at;
        return true;
      };
    }
  }
  base::Duration every = std::max<base::Duration>(PeriodOf(periodMs), kMinPeriod);
  return Ticker(ctx, task, every);
}

void Router::Periodic(const base::Context& ctx, RouteState& rs, std::size_t task) {
  Schedule schedule = ScheduleOf(ctx, task, rs.route.trigger, rs.route.periodMs);
  while (schedule()) {
    if (rs.joined) {
      PublishJoined(rs, false);
      continue;
    }
    if (rs.grouped) {
      std::lock_guard lock(mu_);
      std::shared_lock tagsLock(tagsMu_);
      for (Place place : rs.placeOf) rs.pending.insert(TagAt(place).source.deviceId.str());
      continue;
    }
    for (const std::string& id : TagIds(rs)) {
      auto v = Value(rs, id);
      if (!v) continue;
      if (!v->quality.Usable()) {
        rs.skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (TagState* ts = StateById(rs, id)) {
          ts->published = true;
          ts->SetLastPublish(clock_.Now());
          ts->lastValue = v->value;
        }
      }
      PublishTag(rs, *v);
    }
  }
}

void Router::Flusher(const base::Context& ctx, RouteState& rs, std::size_t task) {
  Schedule tick = Ticker(ctx, task, kFlushInterval);
  while (tick()) {
    // A join takes precedence over the payload mode.
    if (rs.joined) {
      bool due;
      {
        std::lock_guard lock(mu_);
        due = rs.pendingJoin;
      }
      if (due) PublishJoined(rs, rs.joinStrategy == "zip");
      continue;
    }
    std::set<std::string> devices;
    {
      std::lock_guard lock(mu_);
      devices.swap(rs.pending);
    }
    for (const std::string& d : devices) PublishGroup(rs, d);
  }
}

void Router::Trigger(const base::Context& ctx, RouteState& rs, std::size_t task) {
  const project::Trigger& trigger = *rs.route.trigger;
  Schedule schedule = ScheduleOf(ctx, task, trigger, trigger.intervalMs);
  while (schedule()) {
    const base::Time at = clock_.Now();
    std::string_view text = base::TrimSpace(trigger.payload);
    base::Json payload;
    if (text.empty()) {
      payload = base::Json::object();
      payload["event"] = "trigger";
      payload["route"] = rs.route.name;
      payload["timestamp"] = Timestamp(at);
    } else if (auto parsed = base::ParseJson(text)) {
      payload = std::move(*parsed);
    } else {
      payload = std::string(text);  // not JSON: sent as one JSON string
    }
    Outbound msg;
    const std::string& topic = rs.route.topic;
    msg.topic = Expand(topic.empty() ? std::string_view("tarveloquin/{project}/trigger") : topic,
                       projectName_, nullptr, rs.route.name);
    msg.at = at;
    msg.key = "trigger";
    msg.device = rs.route.name;
    rs.emitter->Send(std::move(msg), payload);
  }
}

void Router::PublishTag(RouteState& rs, const tags::Value& v) {
  auto tag = Tag(v.tagId);
  if (!tag) return;
  const std::string& device = DeviceName(tag->source.deviceId);
  // Written straight in the payload form: the value is not copied into a JSON value, encoded and
  // parsed on its way.
  Outbound msg;
  if (!AppendSinglePayload(msg.payload, device, *tag, v)) return;  // a NaN or an infinity
  const std::string& topic = rs.route.topic;
  AppendExpanded(
      msg.topic,
      topic.empty() ? std::string_view("tarveloquin/{device}/{tag}") : std::string_view(topic),
      projectName_, tag, device);
  msg.at = v.gatewayTimestamp;
  // Only post-steps look at the rest; a route without them does not copy it.
  if (rs.emitter->HasPostSteps()) {
    msg.key = v.tagId;
    msg.device = device;
    msg.tag = SharedTag(v.tagId);
    msg.value = std::make_shared<const tags::Value>(v);
  }
  rs.emitter->SendEncoded(std::move(msg));
}

void Router::PublishGroup(RouteState& rs, const std::string& deviceId) {
  const std::string& device = DeviceName(deviceId);
  std::vector<Reading> readings;
  for (const std::string& id : TagIds(rs)) {
    auto tag = Tag(id);
    if (!tag || tag->source.deviceId != deviceId) continue;
    auto v = Value(rs, id);
    if (!v) continue;
    readings.push_back(Reading{tag->name, device, std::move(*v)});
  }
  auto c = GroupedPayload(device, readings, rs.route.reportBadQuality, clock_.Now());
  if (!c) return;
  Outbound msg;
  const std::string& topic = rs.route.topic;
  msg.topic = Expand(topic.empty() ? std::string_view("tarveloquin/{device}") : topic, projectName_,
                     nullptr, device);
  msg.at = c->at;
  msg.key = deviceId;
  msg.device = device;
  rs.emitter->Send(std::move(msg), c->payload);
}

void Router::PublishJoined(RouteState& rs, bool waitForAll) {
  std::vector<Reading> readings;
  {
    std::lock_guard lock(mu_);
    if (waitForAll) {
      for (const std::string& d : rs.route.selector.deviceIds) {
        if (!rs.fresh.contains(d)) return;  // stays due; the next tick looks again
      }
    }
    rs.fresh.clear();
    rs.pendingJoin = false;
    for (std::size_t k = 0; k < rs.states.size(); ++k) {
      const project::Tag* tag;
      {
        std::shared_lock tagsLock(tagsMu_);
        tag = &TagAt(rs.placeOf[k]);
      }
      auto v = ValueLocked(rs, tag->tagId, &rs.states[k]);
      if (!v) continue;
      readings.push_back(
          Reading{tag->name.str(), DeviceName(tag->source.deviceId.str()), std::move(*v)});
    }
  }
  auto c = JoinedPayload(readings, rs.route.reportBadQuality, clock_.Now());
  if (!c) return;
  Outbound msg;
  const std::string& topic = rs.route.topic;
  msg.topic = Expand(topic.empty() ? std::string_view("tarveloquin/{device}") : topic, projectName_,
                     nullptr, c->name);
  msg.at = c->at;
  msg.key = "join";
  msg.device = c->name;
  rs.emitter->Send(std::move(msg), c->payload);
}

const project::Tag* Router::Tag(std::string_view id) const {
  std::shared_lock lock(tagsMu_);
  auto place = tagById_.Find(id);
  return place ? &TagAt(*place) : nullptr;
}

std::shared_ptr<const project::Tag> Router::SharedTag(std::string_view id) const {
  std::shared_lock lock(tagsMu_);
  auto place = tagById_.Find(id);
  if (!place) return nullptr;
  const std::size_t own = project_->tags.size();
  if (*place >= own) return discovered_[*place - own];
  return std::shared_ptr<const project::Tag>(project_, &project_->tags[*place]);  // shares it
}

std::optional<std::string> Router::TagId(std::string_view name) const {
  std::shared_lock lock(tagsMu_);
  auto it = idByName_.find(name);
  if (it == idByName_.end()) return std::nullopt;
  return std::string(it->second);
}

std::vector<std::string> Router::TagIds(RouteState& rs) {
  std::lock_guard lock(mu_);
  std::shared_lock tagsLock(tagsMu_);
  std::vector<std::string> ids;
  ids.reserve(rs.placeOf.size());
  for (Place place : rs.placeOf) ids.emplace_back(TagAt(place).tagId);
  return ids;
}

const std::string& Router::DeviceName(const std::string& deviceId) const {
  static const std::string kNone;
  auto it = deviceNames_.find(deviceId);
  return it == deviceNames_.end() ? kNone : it->second;
}

std::optional<tags::Value> Router::Value(RouteState& rs, std::string_view tagId) {
  if (rs.pre.empty()) return current_ ? current_(tagId) : std::nullopt;
  std::lock_guard lock(mu_);
  return ValueLocked(rs, tagId);
}

std::optional<tags::Value> Router::ValueLocked(RouteState& rs, std::string_view tagId,
                                               const TagState* ts) {
  if (!rs.pre.empty()) {
    if (ts == nullptr) ts = StateById(rs, tagId);
    if (ts == nullptr || ts->Shaped() == nullptr) return std::nullopt;
    return *ts->Shaped();
  }
  return current_ ? current_(tagId) : std::nullopt;
}

std::map<std::string, RouteStats> Router::Stats() const {
  std::map<std::string, RouteStats> out;
  std::lock_guard lock(mu_);
  for (const auto& rs : routes_) {
    RouteStats s;
    s.published = rs->published.load();
    s.suppressed = rs->suppressed.load();
    s.skipped = rs->skipped.load();
    s.lastPublish = FromNanos(rs->lastPublish.load());
    if (rs->emitter) {
      s.published += rs->emitter->Published();
      s.suppressed += rs->emitter->Suppressed();
      base::Time sent = rs->emitter->LastPublish();
      if (sent.After(s.lastPublish)) s.lastPublish = sent;
    }
    s.tags = static_cast<std::int64_t>(rs->states.size());
    out[rs->route.id] = s;
  }
  return out;
}

bool Router::WaitIdle(base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(sleepMu_);
    bool ok = sleepCv_.wait_until(lock, deadline, [&] {
      base::Instant now = clock_.Steady();
      return std::all_of(sleeps_.begin(), sleeps_.end(),
                         [&](const Sleep& s) { return s.asleep && s.until > now; });
    });
    if (!ok) return false;
  }
  return timers_.WaitIdle(std::chrono::duration_cast<base::Duration>(std::max(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

}  // namespace tarveloquin::routing
