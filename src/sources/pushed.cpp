#include "sources/pushed.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/durations.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "sources/answered.hpp"
#include "sources/generic.hpp"
#include "sources/held.hpp"
#include "sources/polled.hpp"
#include "sources/tasks.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;

// The silence limit of a device with no configured tags, whose keys all come by discovery.
constexpr base::Duration kSilenceWithoutTags = std::chrono::seconds(30);

using detail::PushedDevice;
using detail::PushedOps;

class PushedListener {
 public:
  PushedListener(const PushedOps& spec, PushedDevice dev, const Deps& deps, base::Clock& clock)
      : spec_(spec),
        dev_(std::move(dev.device)),
        bind_(std::move(dev.bind)),
        link_(std::move(dev.link)),
        ownSilence_(dev.silence),
        takesConnections_(std::move(dev.takesConnections)),
        logf_(deps.logf),
        discover_(deps.discover),
        resolve_(deps.resolve),
        clock_(clock) {}

  const project::Device& Device() const { return dev_; }

  // While building: files a configured tag under its key.
  void Add(const project::Tag& tag, const std::string& key, milliseconds interval) {
    tags_.push_back(tag);
    const TagHandle handle = resolve_ ? resolve_(tag.tagId) : TagHandle();
    building_[key].push_back({std::make_shared<const project::Tag>(tag), handle});
    ++tagCount_;
    base::Duration own = OwnSilence();
    if (own <= base::Duration::zero()) {
      own = interval > milliseconds::zero()
                ? base::SaturatingMul(base::SaturatingDuration(interval), 10)
                : base::Duration(std::chrono::seconds(30));
    }
    silence_ = std::max(silence_, own);
  }
  // A device without configured tags takes the protocol's own limit, but never less than
  // kSilenceWithoutTags.
  void FinishBuild() {
    for (auto& [key, filed] : building_) {
      byKey_.emplace(key, std::make_shared<const Filed>(std::move(filed)));
    }
    building_.clear();
    if (silence_ <= base::Duration::zero()) silence_ = std::max(OwnSilence(), kSilenceWithoutTags);
  }
  base::Duration Silence() const { return silence_; }

  void Run(const base::Context& ctx, const Emit& emit);
  void Watch(const base::Context& ctx, const Emit& emit);
  device::Status Status();
  void CloseListener();

 private:
  void Take(const Emit& emit, Sample sample);
  // The protocol's own silence limit of the device; zero or less when it sets none.
  base::Duration OwnSilence() const { return ownSilence_; }
  // Stores the state and its error; logs a change of state when `log` is true.
  void SetState(std::string_view state, std::string error, bool log = true);

  // Set at construction and while building, then only read.
  const PushedOps& spec_;  // the driver's, which outlives its listeners
  const project::Device dev_;
  const std::function<base::Result<std::unique_ptr<Listener>>(const std::vector<project::Tag>&)>
      bind_;
  const std::string link_;
  const base::Duration ownSilence_;
  const std::function<bool(const base::Context&)> takesConnections_;  // may be empty
  const diag::LogFn logf_;
  const std::function<bool(const project::Tag&)> discover_;
  const Resolver resolve_;  // used while building
  base::Clock& clock_;
  std::vector<project::Tag> tags_;  // the configured tags, handed to bind
  base::Duration silence_{};

  std::atomic<std::uint64_t> samples_{0}, errors_{0};

  std::mutex mu_;
  // The tags of a key with their handles. A list is replaced, never changed, so a sample takes
  // it with one shared reference, not a copy of its tags.
  struct FiledTag {
    std::shared_ptr<const project::Tag> tag;
    TagHandle handle;  // invalid for a discovered tag: its values go by name
  };
  using Filed = std::vector<FiledTag>;
  std::map<std::string, std::shared_ptr<const Filed>, std::less<>> byKey_;  // guarded by mu_
  std::map<std::string, Filed> building_;                  // while building, then moved into byKey_
  std::int64_t tagCount_ = 0;                              // guarded by mu_
  std::shared_ptr<Listener> listener_;                     // guarded by mu_
  std::string state_{device::kStateDisconnected};          // guarded by mu_
  std::string lastError_;                                  // guarded by mu_
  std::map<std::string, base::Time, std::less<>> lastAt_;  // guarded by mu_
  base::Time lastAny_;                                     // guarded by mu_
  std::set<std::string, std::less<>> staleSent_;           // guarded by mu_
  base::Time retryAt_;                                     // guarded by mu_
};

void PushedListener::SetState(std::string_view state, std::string error, bool log) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = state_ != state;
    state_ = state;
    lastError_ = error;
  }
  if (changed && log) generic::LogState(logf_, spec_.name, dev_.name, state, error);
}

void PushedListener::Run(const base::Context& ctx, const Emit& emit) {
  const generic::Backoff backoff(dev_.limits);
  base::Duration wait = backoff.first;
  // The failure text last logged since the last run that held. While it is set the device is
  // failing: its attempts log nothing of their own, and a failure is logged again only when its
  // text changes, so a device that stays down leaves one line rather than three per attempt.
  std::optional<std::string> logged;
  while (!ctx.Done()) {
    const bool failing = logged.has_value();
    SetState(device::kStateConnecting, "", !failing);
    std::optional<base::Error> outcome;
    bool held = false;
    auto bound = bind_(tags_);
    if (bound) {
      std::shared_ptr<Listener> l(std::move(*bound));
      {
        std::lock_guard lock(mu_);
        listener_ = l;
      }
      // Shared with the delivery and link-up functions, which a listener's own task may still
      // hold for a moment after Run returned.
      struct Up {
        std::mutex mu;
        std::optional<base::Instant> at;  // when the link came up
        bool said = false;                // "connected" was logged for this attempt
      };
      auto up = std::make_shared<Up>();
      // The link is up: the device shows "connected" (logged unless a failure is being repeated;
      // then the first value says it). A value before the listener said so counts as up too.
      auto markUp = [this, up, failing](bool delivering) {
        bool state = false;
        bool log = false;
        {
          std::lock_guard lock(up->mu);
          if (!up->at) {
            up->at = clock_.Steady();
            state = true;
          }
          if (!up->said && (!failing || delivering)) log = up->said = true;
        }
        if (state) SetState(device::kStateConnected, "", false);
        if (log) generic::LogState(logf_, spec_.name, dev_.name, device::kStateConnected, "");
      };
      auto delivered = std::make_shared<std::atomic<bool>>(false);
      Deliver deliver = [this, &emit, delivered, markUp](Sample s) {
        if (!delivered->exchange(true, std::memory_order_relaxed)) markUp(true);
        Take(emit, std::move(s));
      };
      auto st = l->Listen(ctx, deliver, [markUp] { markUp(false); });
      l->Close();
      {
        std::lock_guard lock(mu_);
        listener_.reset();
      }
      // The one rule of held.hpp, from the time the link came up; a listener whose Run says its
      // link did not hold counts as a failed attempt, whatever its time up.
      std::optional<base::Instant> upAt;
      {
        std::lock_guard lock(up->mu);
        upAt = up->at;
      }
      held = upAt.has_value() &&
             LinkHeld(clock_.Steady() - *upAt, backoff.first,
                      !st && base::Is(st.error(), kLinkNotHeld) ? LinkSays::kNotHeld
                                                                : LinkSays::kNothing);
      if (!st) outcome = st.error();
    } else {
      outcome = bound.error();
    }
    if (ctx.Done()) return;
    if (held) {
      wait = backoff.first;
      logged.reset();
    }

    errors_.fetch_add(1, std::memory_order_relaxed);
    std::string text = outcome ? outcome->Message() : std::string("listener stopped");
    const bool logIt = logged != text;
    SetState(device::kStateError, text, logIt);
    if (logIt) logged = text;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, list] : byKey_) {
        for (const FiledTag& t : *list) ids.push_back(t.tag->tagId);
      }
    }
    base::Time now = clock_.Now();
    for (const auto& id : ids) emit(generic::QualityOnly(id, tags::kDisconnected, text, now));
    {
      std::lock_guard lock(mu_);
      retryAt_ = now.Add(wait);
    }
    // A peer whose address can be looked at is tried again as soon as it is back.
    std::function<bool()> back;
    if (takesConnections_) back = [&] { return takesConnections_(ctx); };
    if (!PauseAfterFailure(clock_, ctx, wait, backoff.first, back)) return;
    wait = backoff.Next(wait);
  }
}

void PushedListener::Take(const Emit& emit, Sample sample) {
  std::shared_ptr<const Filed> list;
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(sample.key); it != byKey_.end()) list = it->second;
  }
  if (sample.quality) {
    // A quality alone: no reading arrived, so neither the silence watch nor discovery counts it.
    base::Time now = clock_.Now();
    if (!list) return;
    for (const FiledTag& t : *list) {
      emit(generic::QualityOnly(t.tag->tagId, sample.quality->Text(), sample.error, now));
    }
    return;
  }
  if (!list || list->empty()) {
    // The engine's discover is a callback into the running project: it is asked with no lock held.
    if (!sample.tag || !discover_ || !discover_(*sample.tag)) return;
    bool added = false;
    {
      std::lock_guard lock(mu_);
      auto& filed = byKey_[sample.key];
      if (!filed || filed->empty()) {
        filed = std::make_shared<const Filed>(
            Filed{{std::make_shared<const project::Tag>(*sample.tag), TagHandle()}});
        ++tagCount_;
        added = true;
      }
      list = filed;
    }
    if (added) {
      diag::Logf(logf_, "info", "{} {}: new tag {} from {}", spec_.name, dev_.name,
                 base::Quote(sample.tag->name), sample.key);
    }
  }

  base::Time arrival = clock_.Now();
  base::Time source = sample.at.IsZero() ? arrival : sample.at;
  samples_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    lastAt_.insert_or_assign(sample.key, arrival);
    lastAny_ = arrival;
    staleSent_.erase(sample.key);
  }
  const std::optional<tags::AnyValue>& given = sample.value;
  for (const FiledTag& filed : *list) {
    const project::Tag& tag = *filed.tag;
    tags::Value v;
    v.tagId = tag.tagId;
    v.quality = tags::Quality(tags::kGood);
    v.raw = sample.words;
    v.sourceTimestamp = source;
    v.gatewayTimestamp = arrival;
    if (given) {
      v.value = *given;
    } else {
      auto decoded = DecodeWords(tag, sample.words);
      if (decoded) {
        v.value = std::move(*decoded);
      } else {
        v.quality = tags::Quality(tags::kConfigError);
        v.error = decoded.error().Message();
      }
    }
    emit(filed.handle, std::move(v));
  }
}

void PushedListener::Watch(const base::Context& ctx, const Emit& emit) {
  if (spec_.noWatchdog) return;
  const base::Duration period = std::max<base::Duration>(silence_ / 4, milliseconds(250));
  while (clock_.Sleep(ctx, period) == base::Wake::kElapsed) {
    base::Time now = clock_.Now();
    std::vector<std::pair<std::string, base::Duration>> noted;
    {
      std::lock_guard lock(mu_);
      if (state_ != device::kStateConnected) continue;
      for (const auto& [key, list] : byKey_) {
        auto at = lastAt_.find(key);
        base::Time last = at != lastAt_.end() ? at->second : lastAny_;
        if (last.IsZero()) continue;
        base::Duration age = now.Sub(last);
        if (age < silence_ || staleSent_.contains(key)) continue;
        staleSent_.insert(key);
        for (const FiledTag& t : *list) noted.emplace_back(t.tag->tagId, age);
      }
    }
    for (const auto& [id, age] : noted) {
      auto rounded = std::chrono::round<std::chrono::seconds>(age);
      emit(generic::QualityOnly(id, tags::kStale, "no sample for " + base::FormatDuration(rounded),
                                now));
    }
  }
}

void PushedListener::CloseListener() {
  std::lock_guard lock(mu_);
  if (listener_) {
    listener_->Close();
    listener_.reset();
  }
}

device::Status PushedListener::Status() {
  device::Status s;
  s.deviceId = dev_.id;
  s.link = link_;
  s.requests = s.success = samples_.load(std::memory_order_relaxed);
  s.errors = errors_.load(std::memory_order_relaxed);
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  s.state = dev_.enabled ? state_ : std::string(device::kStateDisabled);
  s.lastError = lastError_;
  s.tags = tagCount_;
  s.lastOkAt = lastAny_;
  s.retryInMs = generic::MsUntil(retryAt_, now);
  return s;
}

class PushedDriver final : public Driver {
 public:
  PushedDriver(PushedOps spec, diag::LogFn logf)
      : spec_(std::move(spec)), tasks_(std::move(logf)) {}
  ~PushedDriver() override { Close(); }

  const PushedOps& Spec() const { return spec_; }
  std::vector<std::unique_ptr<PushedListener>>& Listeners() { return listeners_; }

  void Start(const base::Context& ctx, Emit emit) override {
    std::vector<TaskGroup::Spec> specs;
    for (auto& l : listeners_) {
      PushedListener* listener = l.get();
      specs.push_back({fmt::format("{} listener {}", spec_.name, listener->Device().name),
                       [listener, emit](const base::Context& c) { listener->Run(c, emit); }});
      specs.push_back({fmt::format("{} silence watch {}", spec_.name, listener->Device().name),
                       [listener, emit](const base::Context& c) { listener->Watch(c, emit); }});
    }
    tasks_.Start(ctx, std::move(specs));
  }

  void Close() override {
    if (!tasks_.Close()) return;
    for (auto& l : listeners_) l->CloseListener();
  }

  std::vector<device::Status> Status() override { return StatusOf(listeners_); }

 private:
  const PushedOps spec_;
  std::vector<std::unique_ptr<PushedListener>> listeners_;  // fixed after building
  TaskGroup tasks_;
};

class HybridDriver final : public Driver, public Tester, public AnswerTeller {
 public:
  HybridDriver(std::unique_ptr<Driver> polled, std::unique_ptr<Driver> pushed)
      : polled_(std::move(polled)), pushed_(std::move(pushed)) {}
  ~HybridDriver() override { Close(); }

  void Start(const base::Context& ctx, Emit emit) override {
    polled_->Start(ctx, emit);
    pushed_->Start(ctx, std::move(emit));
  }
  void Close() override {
    pushed_->Close();
    polled_->Close();
  }
  std::vector<device::Status> Status() override {
    std::map<std::string, device::Status, std::less<>> pushed;
    for (auto& s : pushed_->Status()) pushed.emplace(s.deviceId, std::move(s));
    std::vector<device::Status> out = polled_->Status();
    for (auto& s : out) {
      auto it = pushed.find(s.deviceId);
      if (it == pushed.end()) continue;
      s.success += it->second.success;
      if (it->second.lastOkAt.After(s.lastOkAt)) s.lastOkAt = it->second.lastOkAt;
      if (s.lastError.empty()) s.lastError = it->second.lastError;
    }
    return out;
  }

  // Tests go to the polled half, which holds the device's link.
  bool Tests(std::string_view deviceId) override {
    Tester* t = TesterOf(*polled_);
    return t != nullptr && t->Tests(deviceId);
  }
  std::vector<tags::Value> TestRead(const base::Context& ctx, std::string_view deviceId,
                                    const std::vector<project::Tag>& tags) override {
    return TesterOf(*polled_)->TestRead(ctx, deviceId, tags);
  }
  std::vector<TestReading> TestReadAnswers(const base::Context& ctx, std::string_view deviceId,
                                           const std::vector<project::Tag>& tags) override {
    return sources::TestReadAnswers(*TesterOf(*polled_), ctx, deviceId, tags);
  }
  base::Result<Probed> Probe(const base::Context& ctx, std::string_view deviceId) override {
    return TesterOf(*polled_)->Probe(ctx, deviceId);
  }

 private:
  std::unique_ptr<Driver> polled_;
  std::unique_ptr<Driver> pushed_;
};

}  // namespace

namespace detail {

base::Result<std::unique_ptr<Driver>> NewPushed(PushedOps ops, const project::Project& project,
                                                std::vector<PushedDevice> devices,
                                                const Deps& deps) {
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  auto kept = generic::KeptTags(project);
  auto driver = std::make_unique<PushedDriver>(std::move(ops), deps.logf);
  const PushedOps& spec = driver->Spec();
  for (auto& dev : devices) {
    auto listener = std::make_unique<PushedListener>(spec, std::move(dev), deps, clock);
    const project::Device& d = listener->Device();
    if (auto it = kept.find(d.id); it != kept.end()) {
      for (const auto& k : it->second) {
        auto key = spec.key(k.tag);
        if (!key) {
          return std::unexpected(base::Wrapf(key.error(), "device {} tag {}", base::Quote(d.name),
                                             base::Quote(k.tag.name)));
        }
        listener->Add(k.tag, *key, k.interval);
      }
    }
    listener->FinishBuild();
    driver->Listeners().push_back(std::move(listener));
  }
  return std::unique_ptr<Driver>(std::move(driver));
}

std::unique_ptr<Driver> NewHybrid(std::unique_ptr<Driver> polled, std::unique_ptr<Driver> pushed) {
  return std::make_unique<HybridDriver>(std::move(polled), std::move(pushed));
}

}  // namespace detail

}  // namespace tarveloquin::sources
