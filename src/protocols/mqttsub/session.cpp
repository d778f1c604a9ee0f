#include "protocols/mqttsub/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "adapter/destination.hpp"
#include "base/channel.hpp"
#include "base/text.hpp"
#include "protocols/mqtt/ordered_workers.hpp"
#include "protocols/mqtt/reply.hpp"
#include "protocols/mqttsub/filter.hpp"
#include "protocols/mqttsub/path.hpp"
#include "protocols/mqttsub/payload.hpp"
#include "sources/generic.hpp"
#include "sources/pushed.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::mqttsub {

using namespace std::chrono_literals;

struct Discovered {
  std::mutex mu;
  std::unordered_set<std::string> topics;  // guarded by mu
};

namespace {

constexpr base::Duration kConnectWait = 12s;
constexpr base::Duration kSubscribeWait = 8s;
constexpr base::Duration kLibraryConnectTimeout = 10s;
constexpr base::Duration kKeepAlive = 30s;
constexpr base::Duration kDisconnectGrace = 250ms;
// The longest wait for the client's report of a loss it has seen (it looks at the broker first).
constexpr base::Duration kLossReport = 3s;
constexpr base::Duration kCommandWrite = 15s;
constexpr base::Duration kWarnEvery = 60s;
constexpr int kCommandTasks = 4;
constexpr std::size_t kCommandsWaiting = 1000;
// Topics whose last warning time is kept; beyond it, those older than a minute are forgotten.
constexpr std::size_t kWarnedTopics = 10000;

// Run's failure before the connection held: the framework goes on backing off, as after a failed
// attempt, instead of starting over.
base::Error NotHeld(base::Error err) {
  std::string text = err.Message();
  return base::Error::Wrap(std::move(text), std::move(err), &sources::kLinkNotHeld);
}

bool IsLogicNode(const project::Device& d) {
  return d.protocol == "sequence" || d.protocol == "script";
}

// Everything of one session that the MQTT library's thread, the workers and the tag store's
// listener reach. The store may call its listener once more after the remover returned, so the
// listener holds the state, not the session.
class SessionState {
 public:
  SessionState(const project::Device& dev, const DeviceShare& share, const sources::Deps& deps)
      : dev_(dev),
        deps_(deps),
        clock_(deps.clock ? *deps.clock : base::SystemClock()),
        filter_(base::TrimSpace(dev.topic)),
        prefix_(FixedPrefix(dev.topic)),
        url_(BrokerUrl(dev)),
        qos_(static_cast<int>(std::clamp<std::int64_t>(dev.qos, 0, 2))),
        wiring_(share.wiring),
        discovered_(share.discovered),
        text_(share.text) {
    for (const auto& [tagId, topic] : wiring_->outcomes) outcomeTopics_.insert(topic);
  }
  ~SessionState() { Close(); }

  base::Status Build(const std::vector<project::Tag>& tags);
  // `up` is called once connected and subscribed.
  base::Status Run(const base::Context& ctx, sources::Deliver deliver,
                   const std::function<void()>& up, const std::shared_ptr<SessionState>& self);
  void Close() {
    if (workers_) workers_->Stop();
    if (client_) client_->Close(kDisconnectGrace);
  }

 private:
  // Run's error for a lost connection; logs a takeover.
  base::Error LostError(const mqtt::Loss& loss);
  void OnMessage(const mqtt::IncomingMessage& m);
  void Dispatch(const mqtt::IncomingMessage& m, const WriteTarget& target);
  void Command(const std::string& topic, const std::string& payload, const WriteTarget& target);
  void OnResult(const tags::Value& v);
  std::optional<project::Tag> Propose(const std::string& topic, const tags::AnyValue& value);
  // Whether the value may be kept for `key` (kept_text.hpp). A refusal is warned for the topic,
  // and the tags of `key`, which `known` says there are, go BAD with its reason: the source's
  // value is now the text refused, not the one they had.
  bool Keep(const std::string& topic, const std::string& key, const tags::AnyValue& value,
            bool known);
  // Logs at "warning" unless a warning for `topic` was logged less than a minute ago.
  template <typename... Args>
  void Warn(const std::string& topic, fmt::format_string<Args...> format, Args&&... args);

  // Set at construction and by Build, then only read.
  const project::Device dev_;
  const sources::Deps deps_;
  base::Clock& clock_;
  const std::string filter_;
  const std::string prefix_;
  const std::string url_;
  const int qos_;
  const std::shared_ptr<const Wiring> wiring_;
  const std::shared_ptr<Discovered> discovered_;
  const std::shared_ptr<KeptText> text_;
  std::set<std::string, std::less<>> outcomeTopics_;
  bool dynamic_ = false;
  std::unordered_map<std::string, std::vector<Path>> byTopic_;
  std::unique_ptr<mqtt::Client> client_;
  std::unique_ptr<mqtt::OrderedWorkers> workers_;

  base::Channel<mqtt::Loss> lost_{1};  // the connection-lost notice; a second one is dropped
  sources::Deliver deliver_;           // set by Run before delivering_
  std::atomic<bool> delivering_{false};
  std::atomic<bool> capWarned_{false};

  std::mutex sentMu_;
  std::map<std::string, base::Time, std::less<>> sent_;  // guarded by sentMu_
  std::mutex warnMu_;
  std::unordered_map<std::string, base::Time> warned_;  // guarded by warnMu_
};

base::Status SessionState::Build(const std::vector<project::Tag>& tags) {
  if (auto st = CheckFilter(dev_.topic); !st) return st;
  dynamic_ = tags.empty() && filter_.find_first_of("+#") != std::string::npos;
  for (const project::Tag& t : tags) {
    auto path = ParsePath(t.source.path);
    if (!path) return base::Fail(base::Wrapf(path.error(), "tag {}", base::Quote(t.name)));
    byTopic_[path->topic].push_back(*path);
    if (!prefix_.empty() && !path->topic.starts_with(prefix_)) {
      byTopic_[prefix_ + path->topic].push_back(*path);
    }
  }
  mqtt::ClientOptions opts{
      .serverUri = url_,
      .clientId = ClientIdOf(dev_),
      .username = std::string(base::TrimSpace(dev_.username)),
      .password = deps_.secret ? deps_.secret(dev_.id, "password") : std::string(),
      .keepAlive = kKeepAlive,
      .cleanSession = true,
      .connectTimeout = kLibraryConnectTimeout,
      // The device's own back-off decides when a connection held (sources/held.hpp).
      .reconnectInterval = sources::generic::Backoff(dev_.limits).first,
      // Longer than the device's longest wait before it reconnects: a connection another client
      // with the same identifier takes back after that wait has not held.
      .takeoverWindow = sources::generic::Backoff(dev_.limits).most + kConnectWait,
  };
  if (dev_.tls) {
    opts.tls = mqtt::TlsSettings{.insecureSkipVerify = dev_.tlsInsecureSkipVerify};
    if (!deps_.dataDir.empty()) opts.tlsDir = std::filesystem::path(deps_.dataDir) / "mqtt-tls";
  }
  mqtt::ClientCallbacks callbacks{
      .onLost = [this](const mqtt::Loss& loss) { lost_.TrySend(mqtt::Loss(loss)); },
      .onMessage = [this](const mqtt::IncomingMessage& m) { OnMessage(m); },
  };
  auto client = mqtt::Client::Make(std::move(opts), std::move(callbacks), deps_.logf, clock_);
  if (!client) return base::Fail(client.error());
  client_ = std::move(*client);
  if (!wiring_->writes.empty()) {
    workers_ = std::make_unique<mqtt::OrderedWorkers>(kCommandTasks, kCommandsWaiting, deps_.logf);
  }
  return {};
}

base::Status SessionState::Run(const base::Context& ctx, sources::Deliver deliver,
                               const std::function<void()>& up,
                               const std::shared_ptr<SessionState>& self) {
  deliver_ = std::move(deliver);
  delivering_.store(true, std::memory_order_release);
  if (dev_.tls && dev_.tlsInsecureSkipVerify) {
    diag::Logf(deps_.logf, "warning",
               "MQTT in {}: connecting to {} without checking the broker's certificate "
               "(tlsInsecureSkipVerify); anyone between the gateway and the broker can pose as it",
               dev_.name, url_);
  }
  if (auto st = client_->ConnectNow(kConnectWait, ctx); !st) {
    if (ctx.Done()) return {};
    if (base::IsTimeout(st.error())) {
      return base::Fail(
          NotHeld(base::Error(fmt::format("timed out connecting to {}", url_), &base::kTimeout)));
    }
    return base::Fail(NotHeld(base::Wrapf(st.error(), "connecting to {}", url_)));
  }
  if (auto st = client_->Subscribe(filter_, qos_, kSubscribeWait); !st) {
    // A connection lost meanwhile is reported by the client too, after a look at the broker: that
    // report (another client taking the session, above all) says more than the subscription's.
    std::optional<mqtt::Loss> lost;
    if (!client_->Connected()) lost = lost_.Receive(ctx.WithTimeout(kLossReport));
    client_->Close(kDisconnectGrace);
    if (lost) return base::Fail(LostError(*lost));
    if (base::IsTimeout(st.error())) {
      return base::Fail(NotHeld(
          base::Error(fmt::format("timed out subscribing to {}", filter_), &base::kTimeout)));
    }
    return base::Fail(NotHeld(base::Wrapf(st.error(), "subscribing to {}", filter_)));
  }
  base::Remover stopFollowing;
  if (deps_.tags != nullptr && !wiring_->outcomes.empty()) {
    stopFollowing = deps_.tags->Subscribe([self](const tags::Value& v) { self->OnResult(v); });
  }
  up();
  if (dynamic_) {
    diag::Logf(deps_.logf, "info",
               "MQTT in {}: subscribed to {} on {}; each topic becomes a tag as its first message "
               "arrives ({} writable targets)",
               dev_.name, filter_, url_, wiring_->Targets());
  } else {
    diag::Logf(deps_.logf, "info",
               "MQTT in {}: subscribed to {} on {} ({} topics read, {} writable targets)",
               dev_.name, filter_, url_, byTopic_.size(), wiring_->Targets());
  }
  std::optional<mqtt::Loss> lost = lost_.Receive(ctx);
  if (stopFollowing) stopFollowing();
  if (!lost) {
    client_->Close(kDisconnectGrace);
    return {};
  }
  return base::Fail(LostError(*lost));
}

base::Error SessionState::LostError(const mqtt::Loss& loss) {
  if (loss.takenOver) {
    diag::Logf(deps_.logf, "warning", "MQTT in {}: lost the connection to {}: {}", dev_.name, url_,
               loss.cause);
  }
  base::Error err(loss.cause, &base::kLostConnection);
  return loss.held ? err : NotHeld(std::move(err));
}

template <typename... Args>
void SessionState::Warn(const std::string& topic, fmt::format_string<Args...> format,
                        Args&&... args) {
  const base::Time now = clock_.Now();
  {
    std::lock_guard lock(warnMu_);
    auto it = warned_.find(topic);
    if (it != warned_.end()) {
      if (now.Sub(it->second) < kWarnEvery) return;
      it->second = now;
    } else {
      if (warned_.size() >= kWarnedTopics) {
        std::erase_if(warned_, [&](const auto& e) { return now.Sub(e.second) >= kWarnEvery; });
        if (warned_.size() >= kWarnedTopics) return;
      }
      warned_.emplace(topic, now);
    }
  }
  if (deps_.logf) deps_.logf("warning", fmt::format(format, std::forward<Args>(args)...));
}

void SessionState::OnMessage(const mqtt::IncomingMessage& m) {
  if (!delivering_.load(std::memory_order_acquire)) return;
  if (auto it = byTopic_.find(m.topic); it != byTopic_.end()) {
    for (const Path& p : it->second) {
      auto value = ValueOf(m.payload, p.field);
      if (!value) {
        Warn(m.topic, "MQTT in {}: a message on {} is not a value for {}: {}", dev_.name, m.topic,
             p.String(), value.error().Message());
        continue;
      }
      std::string key = p.String();
      if (!Keep(m.topic, key, *value, true)) continue;
      deliver_(sources::Sample{.key = std::move(key), .value = std::move(*value)});
    }
    return;
  }
  // The gateway's own replies to commands come back under the filter.
  if (m.topic.ends_with(mqtt::kResultSuffix)) return;
  if (!m.topic.starts_with(prefix_)) return;
  if (outcomeTopics_.contains(m.topic)) return;
  if (auto t = wiring_->writes.find(std::string_view(m.topic).substr(prefix_.size()));
      t != wiring_->writes.end()) {
    Dispatch(m, t->second);
    return;
  }
  if (!dynamic_) {
    deliver_(sources::Sample{.key = m.topic});  // counted as a sample for no known tag
    return;
  }
  auto value = ValueOf(m.payload, "");
  if (!value) {
    Warn(m.topic, "MQTT in {}: a message on {} is not a value: {}", dev_.name, m.topic,
         value.error().Message());
    return;
  }
  bool known = false;
  bool full = false;
  {
    std::lock_guard lock(discovered_->mu);
    known = discovered_->topics.contains(m.topic);
    if (!known) {
      full = discovered_->topics.size() >= kMaxDiscovered;
      if (!full) discovered_->topics.insert(m.topic);
    }
  }
  if (full) {
    if (!capWarned_.exchange(true)) {
      diag::Logf(deps_.logf, "warning",
                 "MQTT in {}: {} topics have become tags in this run, the most a device takes; "
                 "new topics such as {} are dropped",
                 dev_.name, kMaxDiscovered, m.topic);
    }
    return;
  }
  if (!Keep(m.topic, m.topic, *value, known)) {
    // Not made a tag: the topic may become one with a later message.
    if (!known) {
      std::lock_guard lock(discovered_->mu);
      discovered_->topics.erase(m.topic);
    }
    return;
  }
  sources::Sample s{.key = m.topic, .value = std::move(*value)};
  if (!known) s.tag = Propose(m.topic, *s.value);
  deliver_(std::move(s));
}

bool SessionState::Keep(const std::string& topic, const std::string& key,
                        const tags::AnyValue& value, bool known) {
  if (!text_) return true;
  const std::string* text = value.Text();
  const std::optional<std::size_t> bytes =
      text != nullptr ? std::optional<std::size_t>(text->size()) : std::nullopt;
  std::string why;
  switch (text_->Take(key, bytes)) {
    case KeptText::Verdict::kKept:
      return true;
    case KeptText::Verdict::kTooLong:
      why = fmt::format("a tag of the device keeps at most {} KiB of text (its {} setting)",
                        text_->Longest() >> 10, kTextKiBKey);
      break;
    case KeptText::Verdict::kDeviceFull:
      why = fmt::format("the device's tags keep at most {} MiB of text together",
                        text_->Limit() >> 20);
      break;
    case KeptText::Verdict::kRunFull:
      why = fmt::format("the mqtt-in devices keep at most {} MiB of text together", kRunText >> 20);
      break;
  }
  Warn(topic, "MQTT in {}: the text on {} ({} bytes) was dropped: {}", dev_.name, topic, *bytes,
       why);
  if (known) {
    deliver_(sources::Sample{
        .key = key,
        .quality = tags::Quality(tags::kBad),
        .error =
            fmt::format("mqtt-in: a text of {} bytes on {} was refused: {}", *bytes, topic, why)});
  }
  return false;
}

std::optional<project::Tag> SessionState::Propose(const std::string& topic,
                                                  const tags::AnyValue& value) {
  project::Tag t;
  t.tagId = dev_.id + ":" + topic;
  std::string_view name = topic;
  if (!prefix_.empty() && topic.starts_with(prefix_) && topic.size() > prefix_.size()) {
    name.remove_prefix(prefix_.size());
  }
  t.name = std::string(name);
  t.enabled = true;
  t.source.deviceId = dev_.id;
  t.source.path = topic;
  t.dataType = value.Text() != nullptr                          ? "ascii"
               : value.GetKind() == tags::AnyValue::Kind::kBool ? "bool"
                                                                : "float64";
  t.scale = 1;
  t.access = "r";
  return t;
}

void SessionState::Dispatch(const mqtt::IncomingMessage& m, const WriteTarget& target) {
  if (m.retained) {
    // A retained command is the broker replaying an old one to this new subscription: taken, it
    // would write a stale value again after every reconnection.
    if (IsLogicNode(target.device)) {
      Warn(m.topic,
           "MQTT in {}: the retained message on {} was not taken as a command to start {}; "
           "publish commands without the retain flag",
           dev_.name, m.topic, target.device.name);
    } else {
      Warn(m.topic,
           "MQTT in {}: the retained message on {} was not taken as a command to write {}.{}; "
           "publish commands without the retain flag",
           dev_.name, m.topic, target.device.name, target.tag.name);
    }
    return;
  }
  const WriteTarget* t = &target;  // the wiring outlives the workers
  // One queue per target tag, not per topic: a tag has two command topics, and a command must not
  // overtake an earlier one to the same tag sent on the other.
  if (workers_ == nullptr ||
      !workers_->Add(t->tag.tagId, [this, topic = m.topic, payload = m.payload,
                                    t](const base::Context&) { Command(topic, payload, *t); })) {
    Warn(m.topic, "MQTT in {}: the command on {} was not taken: {} commands are waiting", dev_.name,
         m.topic, kCommandsWaiting);
  }
}

void SessionState::Command(const std::string& topic, const std::string& payload,
                           const WriteTarget& target) {
  auto value = ValueOf(payload, "");
  const std::string id = RequestID(payload);
  base::Json shown;  // null when the payload gave no value
  std::optional<base::Error> error;
  if (!value) {
    error = base::Error::Wrap("bad value: " + value.error().Message(), value.error(),
                              &adapter::kBadValue);
  } else {
    shown = tags::ToJson(*value);
    if (!deps_.write) {
      error = base::Error("this runtime takes no writes from a subscription");
    } else {
      // Not tied to the session: a write the engine has begun runs to its end or its limit.
      base::Context ctx = base::Context().WithTimeout(kCommandWrite);
      if (!id.empty()) ctx = ctx.WithRequestId(id);
      if (auto st = deps_.write(ctx, target.tag.tagId, shown, "MQTT in " + dev_.name); !st) {
        error = st.error();
      }
    }
  }
  const std::string errorText = error ? error->Message() : std::string();
  if (error) {
    diag::Logf(deps_.logf, "warning", "MQTT in {}: write to {}.{} from {} not done: {}", dev_.name,
               target.device.name, target.tag.name, topic, errorText);
  }
  client_->PublishNoWait(
      topic + std::string(mqtt::kResultSuffix),
      mqtt::CommandReply(target.device.name, target.tag.name, shown, errorText, clock_.Now(), id),
      qos_, false);
}

void SessionState::OnResult(const tags::Value& v) {
  auto it = wiring_->outcomes.find(v.tagId);
  if (it == wiring_->outcomes.end() || !v.quality.Usable()) return;
  const std::string* text = v.value.Text();
  if (text == nullptr || text->empty()) return;
  bool fresh = false;
  {
    std::lock_guard lock(sentMu_);
    auto last = sent_.find(v.tagId);
    if (last == sent_.end()) {
      fresh = true;
      sent_.emplace(v.tagId, v.sourceTimestamp);
    } else if (v.sourceTimestamp.After(last->second)) {
      fresh = true;
      last->second = v.sourceTimestamp;
    }
  }
  // A result made while the broker is away is recorded, never published later.
  if (fresh && client_->Connected()) client_->PublishNoWait(it->second, *text, qos_, false);
}

class Session final : public sources::Listener {
 public:
  explicit Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
  ~Session() override { state_->Close(); }
  void Close() override { state_->Close(); }
  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override {
    return Listen(ctx, std::move(deliver), [] {});
  }
  base::Status Listen(const base::Context& ctx, sources::Deliver deliver,
                      const std::function<void()>& up) override {
    return state_->Run(ctx, std::move(deliver), up, state_);
  }

 private:
  std::shared_ptr<SessionState> state_;
};

struct DeviceSettings {
  DeviceShare share;
};

}  // namespace

std::string BrokerUrl(const project::Device& device) {
  std::int64_t port = device.port >= 1 ? device.port : (device.tls ? 8883 : 1883);
  return fmt::format("{}://{}:{}", device.tls ? "ssl" : "tcp", base::TrimSpace(device.host), port);
}

std::string ClientIdOf(const project::Device& device) {
  std::string_view own = base::TrimSpace(device.clientId);
  return own.empty() ? "tarveloquin-gateway-in-" + device.id : std::string(own);
}

DeviceShare ShareFor(const project::Project& project, const project::Device& device,
                     std::shared_ptr<RunText> run) {
  if (!run) run = std::make_shared<RunText>();
  return {.wiring =
              std::make_shared<const Wiring>(WiringOf(project, device, FixedPrefix(device.topic))),
          .discovered = std::make_shared<Discovered>(),
          .text = std::make_shared<KeptText>(LongestText(device), std::move(run))};
}

base::Result<std::unique_ptr<sources::Listener>> NewSession(const project::Device& device,
                                                            const std::vector<project::Tag>& tags,
                                                            const DeviceShare& share,
                                                            const sources::Deps& deps) {
  auto state = std::make_shared<SessionState>(device, share, deps);
  if (auto st = state->Build(tags); !st) return base::Fail(st.error());
  return std::make_unique<Session>(std::move(state));
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, const std::vector<project::Device>& devices,
    const sources::Deps& deps) {
  sources::PushedSpec<DeviceSettings> spec{
      .name = std::string(kProtocol),
      .bind =
          [deps](const sources::Configured<DeviceSettings>& d,
                 const std::vector<project::Tag>& tags) {
            return NewSession(d.device, tags, d.config.share, deps);
          },
      .key = [](const project::Tag& t) -> base::Result<std::string> {
        auto path = ParsePath(t.source.path);
        if (!path) return base::Fail(path.error());
        return path->String();
      },
      .link =
          [](const sources::Configured<DeviceSettings>& d) {
            return BrokerUrl(d.device) + " " + d.device.topic;
          },
      .takesConnections =
          [](const sources::Configured<DeviceSettings>& d, const base::Context& ctx) {
            return mqtt::TakesConnections(ctx, BrokerUrl(d.device));
          },
      .noWatchdog = true,
  };
  std::vector<sources::Configured<DeviceSettings>> configured;
  configured.reserve(devices.size());
  auto run = std::make_shared<RunText>();
  for (const project::Device& d : devices) {
    configured.push_back({d, DeviceSettings{ShareFor(project, d, run)}});
  }
  return sources::NewPushed(spec, project, configured, deps);
}

}  // namespace tarveloquin::protocols::mqttsub
