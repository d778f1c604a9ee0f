#include "protocols/mqtt/destination.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

constexpr std::string_view kProtocol = "mqtt";
constexpr int kCommandTasks = 4;
constexpr std::size_t kCommandsWaiting = 1000;
// Publications on their way at once. A broker keeps an incoming QoS 2 message until its release,
// and takes only a few at a time from one client (mosquitto: 20 by default); MQTT 3.1.1 cannot
// refuse the others, so mosquitto drops them and still answers them as received. QoS 1 messages
// are taken as they come, but the library looks each publication and acknowledgement up in lists
// of those on their way (per message, a walk over all of them): with 200 it spends less than half
// the processor time per message it spends with 1,000, and 200 still keep a loopback broker busy.
constexpr int kInflightQos1 = 200;
constexpr int kInflightQos2 = 10;

// The connection test's message: {"source":"tarveloquin-gateway","test":true,"timestamp":…}.
std::string TestMessage(base::Time now) {
  base::Json j = base::Json::object();
  j["source"] = "tarveloquin-gateway";
  j["test"] = true;
  j["timestamp"] = base::FormatRfc3339Nano(now.Utc());
  return base::WriteJson(j);
}

}  // namespace

int Destination::InflightFor(int qos) { return qos >= 2 ? kInflightQos2 : kInflightQos1; }

base::Result<std::unique_ptr<Destination>> Destination::Make(Config cfg, const adapter::Deps& deps,
                                                             base::Clock& clock) {
  auto url = NormalizeUrl(cfg.brokerUrl);
  if (!url) return base::Fail(url.error());
  std::unique_ptr<Destination> d(new Destination(std::move(cfg), deps, *url, clock));
  const Config& c = d->cfg_;

  // Credentials written into the URL sign in when no user name is configured.
  UserInfo inUrl = TakeUserInfo(url->url);
  ClientOptions opts{
      .serverUri = inUrl.url,
      .clientId = c.clientId,
      .username = c.username,
      .password = deps.secret ? deps.secret("password") : std::string(),
      // MQTT carries the keep-alive in two bytes.
      .keepAlive = std::chrono::seconds(std::clamp<std::int64_t>(c.keepAliveSec, 5, 65535)),
      .connectTimeout = kConnectTimeout,
      .maxInflight = InflightFor(static_cast<int>(c.qos)),
      .coalesce = c.qos >= 1,
  };
  if (opts.username.empty() && !inUrl.user.empty()) {
    opts.username = inUrl.user;
    if (opts.password.empty()) opts.password = inUrl.password;
  }
  if (url->tls) {
    TlsSettings tls{
        .caPem = c.caCert,
        .certPem = c.clientCert,
        .keyPem = c.clientCert.empty() || !deps.secret ? std::string() : deps.secret("clientKey"),
        .insecureSkipVerify = c.tlsInsecureSkipVerify};
    if (auto st = CheckTls(tls); !st) return base::Fail(st.error());
    opts.tls = std::move(tls);
    if (!deps.dataDir.empty()) opts.tlsDir = std::filesystem::path(deps.dataDir) / "mqtt-tls";
  }
  Destination* self = d.get();
  ClientCallbacks callbacks{
      .onConnected = [self] { self->OnConnected(); },
      .onConnectFailed =
          [self](const std::string& error) { self->SetStatus(adapter::kStateError, error); },
      .onLost =
          [self](const Loss& loss) {
            self->SetStatus(adapter::kStateError, loss.cause, loss.takenOver);
          },
      .onReconnecting = [self] { self->SetState(adapter::kStateConnecting); },
      .onMessage = [self](const IncomingMessage& m) { self->OnMessage(m); },
  };
  auto client = Client::Make(std::move(opts), std::move(callbacks), deps.logf, clock);
  if (!client) return base::Fail(client.error());
  d->client_ = std::move(*client);
  return d;
}

Destination::Destination(Config cfg, adapter::Deps deps, BrokerUrl url, base::Clock& clock)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      url_(std::move(url)),
      shownUrl_(RedactUrl(cfg_.brokerUrl)),
      filter_(CommandFilter(cfg_.baseTopic, cfg_.commandPrefix)),
      clock_(clock) {
  status_ = {.state = std::string(adapter::kStateDisconnected), .since = clock_.Now()};
}

Destination::~Destination() { Close(); }

void Destination::Start(const base::Context& /*ctx*/) {
  std::lock_guard start(startMu_);
  bool wantCommands = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    wantCommands = writableTopics_ > 0;
  }
  SetState(adapter::kStateConnecting);
  if (wantCommands && !workers_) {
    workers_ = std::make_unique<OrderedWorkers>(kCommandTasks, kCommandsWaiting, deps_.logf);
  }
  if (wantCommands && !subscriber_) {
    subscriber_.emplace(
        "mqtt subscriptions",
        [this](const base::Context& ctx) {
          for (;;) {
            base::Wake w = clock_.Sleep(ctx, 1h, &subscribeWanted_);
            if (w == base::Wake::kStopped) return;
            if (w == base::Wake::kSignalled) Subscribe();
          }
        },
        deps_.logf);
  }
  if (wantCommands && !replier_) {
    replier_.emplace(
        "mqtt replies",
        [this](const base::Context& ctx) {
          while (clock_.Sleep(ctx, 1h, &repliesWaiting_) != base::Wake::kStopped) {
            std::deque<std::pair<std::string, std::string>> replies;
            {
              std::lock_guard lock(mu_);
              replies.swap(refusedReplies_);
            }
            for (const auto& [topic, payload] : replies) {
              client_->PublishNoWait(topic, payload, static_cast<int>(cfg_.qos), false);
            }
          }
        },
        deps_.logf);
  }
  client_->Start();
}

void Destination::Close() {
  std::lock_guard start(startMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (subscriber_) subscriber_->Stop();
  if (replier_) replier_->Stop();
  if (client_) client_->Close(250ms);
  if (workers_) workers_->Stop();
}

adapter::Status Destination::Status() {
  adapter::Status s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  if (s.state == adapter::kStateConnected && !client_->Connected()) {
    s.state = adapter::kStateConnecting;
  }
  return s;
}

void Destination::SetStatus(std::string_view state, std::string lastError, bool takenOver) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (status_.state != state) {
      status_.since = clock_.Now();
      changed = true;
    }
    status_.state = state;
    status_.lastError = lastError;
  }
  if (!changed) return;
  if (state == adapter::kStateError && takenOver) {
    // The broker is there; the address hint would mislead.
    diag::Logf(deps_.logf, "warning", "MQTT {}: lost the connection to {}: {}", deps_.name,
               shownUrl_, lastError);
  } else if (state == adapter::kStateError) {
    diag::Logf(deps_.logf, "warning", "MQTT {}: cannot reach the broker {}: {}{}", deps_.name,
               shownUrl_, lastError, LoopbackHint(cfg_.brokerUrl));
  } else if (state == adapter::kStateConnected) {
    diag::Logf(deps_.logf, "info", "MQTT {}: connected to {}", deps_.name, shownUrl_);
  }
}

void Destination::SetState(std::string_view state) {
  std::lock_guard lock(mu_);
  if (status_.state == state) return;
  status_.state = state;
  status_.since = clock_.Now();
}

void Destination::OnConnected() {
  SetStatus(adapter::kStateConnected, "");
  // The session is clean: every connection needs the command subscription again.
  subscribeWanted_.Notify();
}

double Destination::MillisSince(base::Instant start) const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Steady() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

void Destination::Traffic(adapter::TrafficEvent ev) {
  if (!deps_.traffic) return;
  ev.protocol = kProtocol;
  ev.destination = deps_.name;
  deps_.traffic(ev);
}

base::Status Destination::Send(const base::Context& /*ctx*/, const adapter::Message& message) {
  const base::Time startTime = clock_.Now();
  const base::Instant start = clock_.Steady();
  const std::string topic = Topic(message.topic);
  const std::string& payload = message.payload;  // published as the producer wrote it
  base::Status result;
  if (topic.empty() || topic.find_first_of("#+") != std::string::npos) {
    result = base::Failf("invalid publish topic {}", base::Quote(topic));
  } else {
    // The caller's context does not shorten the wait: a message the broker may already hold is
    // reported as it ends.
    result = client_->Publish(topic, payload, static_cast<int>(cfg_.qos), cfg_.retain, kAckWait);
  }
  Traffic({.time = startTime,
           .action = "publish",
           .target = topic,
           .qos = cfg_.qos,
           .bytes = static_cast<std::int64_t>(payload.size()),
           .durationMs = MillisSince(start),
           .status = result ? "ok" : "error",
           .note = result ? std::string() : result.error().Message()});
  return result;
}

adapter::RunResult Destination::SendRun(const base::Context& ctx,
                                        std::span<const adapter::Message> messages) {
  if (messages.size() == 1) {
    base::Status st = Send(ctx, messages.front());
    return {.delivered = st ? 1u : 0u, .status = std::move(st)};
  }
  const base::Time startTime = clock_.Now();
  const base::Instant start = clock_.Steady();
  std::vector<std::string> topics;
  topics.reserve(messages.size());
  base::Status topicCheck;  // fails on a topic that ends the run early
  for (const adapter::Message& m : messages) {
    std::string topic = Topic(m.topic);
    if (topic.empty() || topic.find_first_of("#+") != std::string::npos) {
      topicCheck = base::Failf("invalid publish topic {}", base::Quote(topic));
      topics.push_back(std::move(topic));
      break;
    }
    topics.push_back(std::move(topic));
  }
  const std::size_t publishable = topicCheck ? topics.size() : topics.size() - 1;
  std::vector<Publication> run;
  run.reserve(publishable);
  for (std::size_t i = 0; i < publishable; ++i) {
    run.push_back({.topic = topics[i], .payload = messages[i].payload});
  }
  RunOutcome out = client_->PublishRun(ctx, run, static_cast<int>(cfg_.qos), cfg_.retain, kAckWait);
  adapter::RunResult result{.delivered = out.completed};
  if (out.completed < publishable) {
    result.status = std::move(out.status);
  } else if (publishable < messages.size()) {
    result.status = std::move(topicCheck);
  }
  if (deps_.traffic) {
    // One event per message that completed and one for the message that stopped the run.
    const double took = MillisSince(start);
    const std::size_t events = std::min(messages.size(), result.delivered + 1);
    for (std::size_t i = 0; i < events; ++i) {
      const bool ok = i < result.delivered;
      Traffic({.time = startTime,
               .action = "publish",
               .target = topics[i],
               .qos = cfg_.qos,
               .bytes = static_cast<std::int64_t>(messages[i].payload.size()),
               .durationMs = took,
               .status = ok ? "ok" : "error",
               .note = ok ? std::string() : result.status.error().Message()});
    }
  }
  return result;
}

adapter::TestResult Destination::Test(const base::Context& ctx) {
  const base::Instant start = clock_.Steady();
  auto done = [&](bool ok, std::string message) {
    return adapter::TestResult{
        .ok = ok, .message = std::move(message), .durationMs = MillisSince(start)};
  };
  if (!client_->Connected()) {
    auto st = client_->ConnectNow(kAckWait);
    if (!st) {
      if (base::IsTimeout(st.error())) return done(false, "timed out connecting to " + shownUrl_);
      return done(false, st.error().Message());
    }
  }
  adapter::Message m{.topic = std::string(kTestTopic),
                     .payload = TestMessage(clock_.Now()),
                     .contentType = "text/plain"};
  if (auto st = Send(ctx, m); !st) return done(false, st.error().Message());
  return done(true, "Connected and published a test message to " + Topic(kTestTopic));
}

void Destination::ConfigureWrites(const std::vector<adapter::TagInfo>& tags) {
  std::vector<CommandTag> table;
  std::vector<std::string> ids;
  std::vector<std::string> devices;
  std::set<std::string> writableTopics;
  if (cfg_.CommandsOn() && deps_.write) {
    std::unordered_map<std::string, std::uint32_t> deviceIndex;
    table.reserve(tags.size());
    for (const adapter::TagInfo& t : tags) {
      auto [d, added] =
          deviceIndex.try_emplace(t.device, static_cast<std::uint32_t>(devices.size()));
      if (added) devices.push_back(t.device);
      std::string topic = CommandTopic(cfg_.baseTopic, cfg_.commandPrefix, t.device, t.name);
      CommandTag entry{
          .topicHash = std::hash<std::string_view>{}(topic), .name = t.name, .device = d->second};
      if (t.writable) {
        entry.writable = static_cast<std::uint32_t>(ids.size());
        ids.push_back(t.id);
        writableTopics.insert(std::move(topic));
      }
      table.push_back(std::move(entry));
    }
    // Stable: tags of one topic keep their order, so the last of them can be told.
    std::stable_sort(table.begin(), table.end(), [](const CommandTag& a, const CommandTag& b) {
      return a.topicHash < b.topicHash;
    });
    table.shrink_to_fit();
  }
  std::lock_guard lock(mu_);
  commandTags_ = std::move(table);
  commandIds_ = std::move(ids);
  commandDevices_ = std::move(devices);
  writableTopics_ = writableTopics.size();
}

std::string Destination::TopicOf(const CommandTag& tag) const {
  return CommandTopic(cfg_.baseTopic, cfg_.commandPrefix, commandDevices_[tag.device], tag.name);
}

std::optional<Destination::Commanded> Destination::FindCommandLocked(std::string_view topic) const {
  const std::size_t hash = std::hash<std::string_view>{}(topic);
  auto [first, last] = std::equal_range(
      commandTags_.begin(), commandTags_.end(), CommandTag{.topicHash = hash},
      [](const CommandTag& a, const CommandTag& b) { return a.topicHash < b.topicHash; });
  const CommandTag* writable = nullptr;
  const CommandTag* readOnly = nullptr;
  for (auto it = first; it != last; ++it) {
    if (TopicOf(*it) != topic) continue;  // another topic of the same hash
    (it->writable != kReadOnlyTag ? writable : readOnly) = &*it;
  }
  const CommandTag* found = writable != nullptr ? writable : readOnly;
  if (found == nullptr) return std::nullopt;
  return Commanded{.id = writable != nullptr ? commandIds_[writable->writable] : std::string(),
                   .device = commandDevices_[found->device],
                   .name = found->name,
                   .writable = writable != nullptr};
}

std::vector<std::string> Destination::CommandTopics() {
  std::lock_guard lock(mu_);
  std::set<std::string> topics;
  for (const CommandTag& t : commandTags_) {
    if (t.writable != kReadOnlyTag) topics.insert(TopicOf(t));
  }
  return {topics.begin(), topics.end()};
}

void Destination::Subscribe() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = writableTopics_;
  }
  if (n == 0) return;
  const base::Time startTime = clock_.Now();
  const base::Instant start = clock_.Steady();
  base::Status st = client_->Subscribe(filter_, static_cast<int>(cfg_.qos), kAckWait);
  if (!st) {
    diag::Logf(deps_.logf, "warning", "MQTT {}: command subscriptions failed: {}", deps_.name,
               st.error().Message());
  } else {
    diag::Logf(deps_.logf, "info", "MQTT {}: listening for writes on {} command topics under {}",
               deps_.name, n, filter_);
  }
  Traffic({.time = startTime,
           .action = "subscribe",
           .target = fmt::format("{} command topics", n),
           .qos = cfg_.qos,
           .bytes = 0,
           .durationMs = MillisSince(start),
           .status = st ? "ok" : "error",
           .note = st ? std::string() : st.error().Message()});
}

void Destination::OnMessage(const IncomingMessage& m) {
  // The gateway's own replies fall under the filter too.
  if (m.topic.ends_with(kResultSuffix)) return;
  if (m.retained) {
    // A retained message is the broker replaying an old command to a new subscription: writing
    // it would repeat a stale write after every reconnection and restart.
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = retainedSeen_.insert(m.topic).second;
    }
    if (first) {
      diag::Logf(deps_.logf, "warning",
                 "MQTT {}: ignored the retained message on {}; a retained command is never "
                 "written (publish commands without the retain flag)",
                 deps_.name, m.topic);
    }
    return;
  }
  const base::Time received = clock_.Now();
  const base::Instant receivedAt = clock_.Steady();
  OrderedWorkers* workers = workers_.get();
  if (workers == nullptr ||
      !workers->Add(m.topic, [this, m, received, receivedAt](const base::Context& ctx) {
        HandleCommand(ctx, m, received, receivedAt);
      })) {
    // Refused like any other command: the sender gets its answer on the result topic.
    auto [device, tag] = CommandTarget(m.topic, filter_);
    {
      std::lock_guard lock(mu_);
      if (auto found = FindCommandLocked(m.topic)) {
        device = std::move(found->device);
        tag = std::move(found->name);
      }
    }
    Answer(m, device, tag, base::Json(),
           base::Error("write refused: too many writes waiting", &adapter::kWriteRefused), false,
           received, receivedAt, true);
  }
}

void Destination::HandleCommand(const base::Context& ctx, const IncomingMessage& m,
                                base::Time received, base::Instant receivedAt) {
  std::optional<Commanded> writable;
  std::optional<Commanded> readOnly;
  {
    std::lock_guard lock(mu_);
    if (auto found = FindCommandLocked(m.topic)) {
      (found->writable ? writable : readOnly) = std::move(found);
    }
  }
  base::Json value;  // null unless a value was decoded
  std::optional<base::Error> error;
  std::string device;
  std::string tag;
  if (writable) {
    device = writable->device;
    tag = writable->name;
    auto parsed = ParseCommand(m.payload);
    if (!parsed) {
      error = base::Error::Wrap("bad value: " + parsed.error().Message(), parsed.error(),
                                &adapter::kBadValue);
    } else {
      value = std::move(*parsed);
      base::Status st =
          deps_.write(ctx.WithTimeout(kWriteTimeout), writable->id, value, "mqtt client");
      if (!st) error = st.error();
    }
  } else if (readOnly) {
    device = readOnly->device;
    tag = readOnly->name;
    error = base::Error(fmt::format("write refused: tag {} of {} is read-only; set its access to "
                                    "read/write in the editor to allow writes",
                                    readOnly->name, readOnly->device),
                        &adapter::kWriteRefused);
  } else {
    std::tie(device, tag) = CommandTarget(m.topic, filter_);
    error = base::Error(
        fmt::format("write refused: no tag {}/{} is routed to this output; a command topic is "
                    "<prefix>/<Device>/<Tag> for a tag with read/write access",
                    device, tag),
        &adapter::kWriteRefused);
  }
  Answer(m, device, tag, value, error, writable.has_value(), received, receivedAt);
}

void Destination::Answer(const IncomingMessage& m, const std::string& device,
                         const std::string& tag, const base::Json& value,
                         const std::optional<base::Error>& error, bool writable,
                         base::Time received, base::Instant receivedAt, bool onClientThread) {
  const std::string errorText = error ? error->Message() : std::string();
  if (error && (!writable || base::Is(*error, adapter::kBadValue))) {
    diag::Logf(deps_.logf, "warning", "MQTT {}: write on {} not done: {}", deps_.name, m.topic,
               errorText);
  }
  Traffic({.time = received,
           .action = "write",
           .target = m.topic,
           .qos = m.qos,
           .bytes = static_cast<std::int64_t>(m.payload.size()),
           .durationMs = MillisSince(receivedAt),
           .status = error ? "error" : "ok",
           .note = errorText});
  std::string reply = CommandReply(device, tag, value, errorText, clock_.Now());
  if (onClientThread) {
    {
      std::lock_guard lock(mu_);
      if (refusedReplies_.size() >= kCommandsWaiting) return;  // lost, as when the link is down
      refusedReplies_.emplace_back(m.topic + std::string(kResultSuffix), std::move(reply));
    }
    repliesWaiting_.Notify();
    return;
  }
  client_->PublishNoWait(m.topic + std::string(kResultSuffix), reply, static_cast<int>(cfg_.qos),
                         false);
}

}  // namespace tarveloquin::protocols::mqtt
