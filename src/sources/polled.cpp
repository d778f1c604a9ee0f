#include "sources/polled.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "sources/answered.hpp"
#include "sources/polled_poller.hpp"
#include "sources/polled_rounds.hpp"
#include "sources/refusal.hpp"
#include "sources/rounds.hpp"
#include "sources/tasks.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::sources {
namespace detail {
namespace {

// Why a test gave up waiting for the exchange a round holds: a round still waiting on the device
// is named with how long the test saw it wait (no longer than the round has held the exchange),
// so the test does not read as a time-out of its own and claims no silence it did not see.
base::Error TestStoppedWaiting(const base::Context& ctx, ExchangeLock& io,
                               std::chrono::steady_clock::time_point askedAt) {
  base::Error cause = StoppedWaiting(ctx);
  auto held = io.HeldFor();
  if (!held || !base::IsTimeout(cause)) return cause;
  const auto seen = std::min(*held, std::chrono::steady_clock::now() - askedAt);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(seen).count();
  return base::Error(fmt::format("the device is being read; it has not answered for {} s", seconds),
                     &base::kTimeout);
}

}  // namespace

base::Status Poller::Write(const base::Context& ctx, const void* parsed, const WriteRequest& req) {
  std::shared_ptr<Conn> conn;
  {
    std::shared_lock lock(connMu_);
    conn = conn_;
  }
  // The lock waits for a read in progress, but no longer than the caller allows: the write goes
  // out between two of the poller's reads.
  ExchangeGuard io(ioMu_, ctx);
  if (!io.Held()) return std::unexpected(StoppedWaiting(ctx));
  if (!conn || !conn->Connected())
    return base::Fail(fmt::format("device {} is not connected", dev_.name));
  if (auto e = ctx.Err()) return std::unexpected(*e);
  requests_.fetch_add(1, std::memory_order_relaxed);
  auto st = spec_.write(ctx, *conn, parsed, req);
  if (!st) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    return st;
  }
  success_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

base::Error Poller::NotConnected() {
  std::string last;
  {
    std::lock_guard lock(mu_);
    last = lastError_;
  }
  std::string text = fmt::format("device {} is not connected", base::Quote(dev_.name));
  if (!last.empty()) text += ": " + last;
  return base::Error(std::move(text), &base::kLostConnection);
}

base::Result<std::shared_ptr<Conn>> Poller::TestLink(const base::Context& ctx, bool connect) {
  if (connect && !LinkUp()) {
    SetState(device::kStateConnecting, "");
    if (auto st = Connect(ctx); !st) {
      SetState(device::kStateError, st.error().Message());
      return std::unexpected(std::move(st.error()));
    }
    SetState(device::kStateConnected, "");
  }
  return Held();
}

std::vector<tags::Value> Poller::TestRead(const base::Context& ctx,
                                          const std::vector<project::Tag>& tags, bool connect,
                                          std::vector<Heard>* heard) {
  std::vector<tags::Value> out;
  out.reserve(tags.size());
  if (heard != nullptr) heard->assign(tags.size(), Heard::kLinkDown);
  // A link that cannot be made fails every tag alike, after one attempt.
  std::optional<base::Error> down;
  if (connect && !tags.empty()) {
    if (auto made = TestLink(ctx, true); !made) down = std::move(made.error());
  }
  for (const project::Tag& tag : tags) {
    tags::Value& v = out.emplace_back();
    v.tagId = tag.tagId;
    if (down) {
      const Heard of = HeardOf(*down, true);
      v.quality = tags::Quality(FailedQuality(of, spec_.timeoutQuality));
      if (heard != nullptr) (*heard)[out.size() - 1] = of;
      v.error = down->Message();
      continue;
    }
    auto parsed = spec_.parse(tag);
    if (!parsed) {
      v.quality = tags::Quality(tags::kConfigError);
      v.error = base::Wrapf(parsed.error(), "device {} tag {}", base::Quote(dev_.name),
                            base::Quote(tag.name))
                    .Message();
      continue;
    }
    bool linkDown = false;
    base::Instant t0 = clock_.Steady();
    base::Result<Reading> read = [&]() -> base::Result<Reading> {
      std::shared_ptr<Conn> conn = Held();
      // One request under the lock the rounds take: it goes out between two of theirs.
      const auto askedAt = std::chrono::steady_clock::now();
      ExchangeGuard io(ioMu_, ctx);
      if (!io.Held()) return std::unexpected(TestStoppedWaiting(ctx, ioMu_, askedAt));
      if (!conn || !conn->Connected()) {
        linkDown = true;
        return std::unexpected(NotConnected());
      }
      // A test asks the device, never what the link keeps of its earlier answers.
      auto got = spec_.testRead ? spec_.testRead(ctx, *conn, parsed->get())
                                : spec_.read(ctx, *conn, parsed->get());
      linkDown = !got && !conn->Connected();
      return got;
    }();
    base::Time end = clock_.Now();
    v.sourceTimestamp = end;
    v.gatewayTimestamp = end;
    const std::size_t at = out.size() - 1;
    if (!read) {
      const Heard of = HeardOf(read.error(), linkDown);
      v.quality = tags::Quality(FailedQuality(of, spec_.timeoutQuality));
      v.error = read.error().Message();
      if (heard != nullptr) (*heard)[at] = of;
      continue;
    }
    if (heard != nullptr) (*heard)[at] = Heard::kAnswered;
    v.responseMs = generic::Ms(clock_.Steady() - t0);
    v.quality = tags::Quality(tags::kGood);
    if (read->value) {
      v.value = std::move(*read->value);
      continue;
    }
    if (auto decoded = DecodeWords(tag, read->words)) {
      v.value = std::move(*decoded);
    } else {
      v.quality = tags::Quality(tags::kConfigError);
      v.error = decoded.error().Message();
    }
    v.raw = std::move(read->words);
  }
  return out;
}

base::Result<Probed> Poller::Probe(const base::Context& ctx, bool connect) {
  // The handshake answers for the device only when this test made it: on a link already up it
  // answered someone else, maybe long ago.
  const bool connects = connect && !LinkUp();
  base::Instant t0 = clock_.Steady();
  auto conn = TestLink(ctx, connect);
  if (!conn) {
    // A link that could not be made is no answer of the device, whatever its error says.
    base::Error err = std::move(conn.error());
    if (HeardOf(err) == Heard::kAnswered) err = err.WithKind(base::kLostConnection);
    return std::unexpected(std::move(err));
  }
  base::Duration connecting = clock_.Steady() - t0;
  const auto askedAt = std::chrono::steady_clock::now();
  ExchangeGuard io(ioMu_, ctx);
  if (!io.Held()) return std::unexpected(TestStoppedWaiting(ctx, ioMu_, askedAt));
  if (!*conn || !(*conn)->Connected()) return std::unexpected(NotConnected());
  if (spec_.connectAnswers && connects) return Probed{.rtt = connecting};
  if (spec_.probe) {
    t0 = clock_.Steady();
    auto what = spec_.probe(ctx, **conn, dev_);
    if (!what) {
      // A request that lost the link got no answer, whatever its error says.
      base::Error err = std::move(what.error());
      if (HeardOf(err) == Heard::kAnswered && !(*conn)->Connected()) {
        err = err.WithKind(base::kLostConnection);
      }
      return std::unexpected(std::move(err));
    }
    return Probed{.what = std::move(*what), .rtt = clock_.Steady() - t0};
  }
  return std::unexpected(base::Error(
      fmt::format("{} has no request that checks a device without one of its tags", spec_.name),
      &kNoProbe));
}

device::Status Poller::Status() {
  device::Status s;
  s.deviceId = dev_.id;
  s.link = link_;
  s.requests = requests_.load(std::memory_order_relaxed);
  s.success = success_.load(std::memory_order_relaxed);
  s.errors = errors_.load(std::memory_order_relaxed);
  s.timeouts = timeouts_.load(std::memory_order_relaxed);
  s.cycles = cycles_.load(std::memory_order_relaxed);
  s.tags = static_cast<std::int64_t>(items_.size());
  s.cycleMs = cycle_.LastMs();
  s.lateCycles = cycle_.Late();
  base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  s.state = dev_.enabled ? state_ : std::string(device::kStateDisabled);
  s.lastError = lastError_;
  s.avgRttMs = rttN_ > 0 ? generic::Ms(rttSum_ / rttN_) : 0;
  s.lastRttMs = generic::Ms(lastRtt_);
  s.lastOkAt = lastOk_;
  s.retryInMs = generic::MsUntil(retryAt_, now);
  return s;
}

}  // namespace detail

namespace {

using detail::Item;
using detail::PolledOps;
using detail::Poller;

class PolledDriver final : public Driver, public Writer, public Tester, public AnswerTeller {
 public:
  PolledDriver(PolledOps spec, diag::LogFn logf, base::Clock& clock)
      : spec_(std::move(spec)), rounds_(clock, std::move(logf)) {}
  ~PolledDriver() override { Close(); }

  const PolledOps& Spec() const { return spec_; }
  std::vector<std::unique_ptr<Poller>>& Pollers() { return pollers_; }

  void Start(const base::Context& ctx, Emit emit) override {
    started_.store(true);
    std::vector<RoundPool::Unit> units;
    units.reserve(pollers_.size());
    for (auto& p : pollers_) {
      Poller* poller = p.get();
      units.push_back({fmt::format("{} poller {}", spec_.name, poller->Device().name),
                       [poller, emit](const base::Context& c) { return poller->Round(c, emit); }});
    }
    rounds_.Start(ctx, std::move(units));
  }

  void Close() override {
    if (!rounds_.Close()) return;
    for (auto& p : pollers_) p->Disconnect();
  }

  std::vector<device::Status> Status() override { return StatusOf(pollers_); }

  bool CanWrite() const override { return static_cast<bool>(spec_.write); }

  bool Tests(std::string_view deviceId) override { return Find(deviceId) != nullptr; }

  std::vector<tags::Value> TestRead(const base::Context& ctx, std::string_view deviceId,
                                    const std::vector<project::Tag>& tags) override {
    Poller* poller = Find(deviceId);
    if (poller == nullptr) {
      std::vector<tags::Value> out(tags.size());
      for (std::size_t i = 0; i < tags.size(); ++i) {
        out[i].tagId = tags[i].tagId;
        out[i].quality = tags::Quality(tags::kConfigError);
        out[i].error = NotServed(deviceId).Message();
      }
      return out;
    }
    return poller->TestRead(ctx, tags, !started_.load());
  }

  std::vector<TestReading> TestReadAnswers(const base::Context& ctx, std::string_view deviceId,
                                           const std::vector<project::Tag>& tags) override {
    std::vector<Heard> heard;
    std::vector<tags::Value> values;
    if (Poller* poller = Find(deviceId)) {
      values = poller->TestRead(ctx, tags, !started_.load(), &heard);
    } else {
      values = TestRead(ctx, deviceId, tags);
    }
    std::vector<TestReading> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Heard of = i < heard.size() ? heard[i] : HeardByQuality(values[i]);
      out.push_back({std::move(values[i]), of});
    }
    return out;
  }

  base::Result<Probed> Probe(const base::Context& ctx, std::string_view deviceId) override {
    Poller* poller = Find(deviceId);
    if (poller == nullptr) return std::unexpected(NotServed(deviceId));
    return poller->Probe(ctx, !started_.load());
  }

  base::Status Write(const base::Context& ctx, const WriteRequest& req) override {
    if (!spec_.write) return base::Failf("{} is read-only in this runtime", spec_.name);
    Poller* poller = Find(req.tag.source.deviceId);
    if (!poller) return std::unexpected(NotServed(req.tag.source.deviceId));
    if (const Item* item = poller->Find(req.tag.tagId)) {
      return poller->Write(ctx, item->parsed.get(), req);
    }
    auto parsed = spec_.parse(req.tag);
    if (!parsed) return std::unexpected(parsed.error());
    return poller->Write(ctx, parsed->get(), req);
  }

 private:
  Poller* Find(std::string_view deviceId) {
    for (auto& p : pollers_) {
      if (p->Device().id == deviceId) return p.get();
    }
    return nullptr;
  }
  static base::Error NotServed(std::string_view deviceId) {
    return base::Fail(fmt::format("device {} is not polled by this driver", base::Quote(deviceId)))
        .error();
  }

  const PolledOps spec_;
  std::vector<std::unique_ptr<Poller>> pollers_;  // fixed after building
  RoundPool rounds_;                              // the pollers' rounds
  // Start was called: tests use the rounds' links; before, a test connects itself.
  std::atomic<bool> started_{false};
};

}  // namespace

namespace detail {
namespace {

// Adds the device's kept tags to its poller.
base::Status AddTags(Poller& poller, const PolledOps& spec,
                     const std::map<std::string, std::vector<generic::KeptTag>, std::less<>>& kept,
                     const Deps& deps) {
  const project::Device& d = poller.Device();
  if (auto it = kept.find(d.id); it != kept.end()) {
    for (const auto& k : it->second) {
      auto parsed = spec.parse(k.tag);
      if (!parsed) {
        return std::unexpected(base::Wrapf(parsed.error(), "device {} tag {}", base::Quote(d.name),
                                           base::Quote(k.tag.name)));
      }
      poller.Add(k.tag, k.interval, std::move(*parsed), Resolve(deps, k.tag.tagId));
    }
  }
  poller.Built();
  return {};
}

class OneDeviceRounds final : public PolledRounds {
 public:
  OneDeviceRounds(PolledOps spec, PolledDevice device, const Deps& deps, base::Clock& clock)
      : spec_(std::move(spec)), poller_(spec_, std::move(device), deps.logf, clock) {}
  ~OneDeviceRounds() override { poller_.Disconnect(); }
  Poller& Of() { return poller_; }
  const PolledOps& Spec() const { return spec_; }
  std::optional<base::Duration> Round(const base::Context& ctx, const Emit& emit) override {
    return poller_.Round(ctx, emit);
  }
  device::Status Status() override { return poller_.Status(); }

 private:
  const PolledOps spec_;
  Poller poller_;
};

}  // namespace

base::Result<std::unique_ptr<Driver>> NewPolled(PolledOps ops, const project::Project& project,
                                                std::vector<PolledDevice> devices,
                                                const Deps& deps) {
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  auto kept = generic::KeptTags(project);
  auto driver = std::make_unique<PolledDriver>(std::move(ops), deps.logf, clock);
  const PolledOps& spec = driver->Spec();
  for (auto& dev : devices) {
    auto poller = std::make_unique<Poller>(spec, std::move(dev), deps.logf, clock);
    if (auto st = AddTags(*poller, spec, kept, deps); !st) return std::unexpected(st.error());
    driver->Pollers().push_back(std::move(poller));
  }
  return std::unique_ptr<Driver>(std::move(driver));
}

base::Result<std::unique_ptr<PolledRounds>> NewPolledRounds(PolledOps ops,
                                                            const project::Project& project,
                                                            PolledDevice device, const Deps& deps) {
  base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
  auto rounds = std::make_unique<OneDeviceRounds>(std::move(ops), std::move(device), deps, clock);
  if (auto st = AddTags(rounds->Of(), rounds->Spec(), generic::KeptTags(project), deps); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<PolledRounds>(std::move(rounds));
}

}  // namespace detail

base::Result<tags::AnyValue> DecodeWords(const project::Tag& tag,
                                         std::span<const std::uint16_t> words) {
  auto type = detail::DataTypeOf(tag);
  if (!type) return std::unexpected(type.error());
  int bit = static_cast<int>(std::clamp<std::int64_t>(tag.bit, -1, 1 << 20));
  return tags::Decode(words, *type, tags::ParseByteOrder(tag.byteOrder), bit);
}

base::Result<std::vector<std::uint16_t>> LittleEndianWords(std::span<const std::uint8_t> bytes,
                                                           int elementSize) {
  if (elementSize < 1) return base::Fail("element size must be positive");
  auto size = static_cast<std::size_t>(elementSize);
  if (bytes.size() < size) return base::Failf("need {} bytes, got {}", elementSize, bytes.size());
  std::vector<std::uint8_t> ordered;
  ordered.reserve(bytes.size());
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    for (std::size_t i = size; i > 0; --i) ordered.push_back(bytes[at + i - 1]);
  }
  if (ordered.size() == 1) return std::vector<std::uint16_t>{ordered[0]};
  if (ordered.size() % 2 != 0) ordered.push_back(0);
  std::vector<std::uint16_t> words;
  words.reserve(ordered.size() / 2);
  for (std::size_t i = 0; i < ordered.size(); i += 2) {
    words.push_back(static_cast<std::uint16_t>(ordered[i] << 8 | ordered[i + 1]));
  }
  return words;
}

int WordCount(std::string_view dataType) {
  auto type = tags::ParseDataType(dataType);
  return type ? tags::Words(*type, 1) : 1;
}

}  // namespace tarveloquin::sources
