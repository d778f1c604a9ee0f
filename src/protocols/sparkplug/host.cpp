#include "protocols/sparkplug/host.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/host.hpp"
#include "protocols/mqtt/client.hpp"
#include "protocols/sparkplug/codec.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

constexpr base::Duration kQuiesce = 250ms;

bool UsesTls(std::string_view broker) {
  return broker.starts_with("ssl://") || broker.starts_with("wss://");
}

Metric RebirthMetric() {
  Metric m;
  m.name = "Node Control/Rebirth";
  m.type = DataType::kBoolean;
  m.value = true;
  return m;
}

}  // namespace

// What the callbacks of one MQTT client know of it.
struct Host::Session {
  mqtt::Client* client = nullptr;      // set before the client connects
  std::atomic<bool> accepting{false};  // subscribed: received messages are handled
  std::atomic<bool> current{false};    // stored as the host's client: reconnections count
  base::Time began;                    // when its Connect began: the time of its will
};

Config WithDefaults(Config c) {
  if (c.broker.empty()) {
    c.broker =
        fmt::format("{}://{}:{}", c.tls ? "ssl" : "tcp", c.host.empty() ? "127.0.0.1" : c.host,
                    c.port != 0 ? c.port : (c.tls ? 8883 : 1883));
  }
  if (c.clientId.empty())
    c.clientId = fmt::format("sparkplug-host-{}-{}", platform::HostName(), ::getpid());
  if (c.timeout <= base::Duration::zero()) c.timeout = 10s;
  if (c.rebirthEvery <= base::Duration::zero()) c.rebirthEvery = 5s;
  if (c.reconnectInterval <= base::Duration::zero()) c.reconnectInterval = 1s;
  if (c.maxBackoff <= base::Duration::zero()) c.maxBackoff = 60s;
  c.limits.prefix = c.name.empty() ? "sparkplug: " : fmt::format("sparkplug {}: ", c.name);
  return c;
}

std::string StateJson(bool online, base::Time at) {
  return fmt::format(R"({{"online":{},"timestamp":{}}})", online ? "true" : "false",
                     at.UnixMilli());
}

DataType TypeOfValue(const Value& value) {
  switch (value.GetKind()) {
    case Value::Kind::kBool:
      return DataType::kBoolean;
    case Value::Kind::kInt:
      return DataType::kInt64;
    case Value::Kind::kUint:
      return DataType::kUInt64;
    case Value::Kind::kFloat:
      return DataType::kFloat;
    case Value::Kind::kDouble:
      return DataType::kDouble;
    case Value::Kind::kText:
      return DataType::kString;
    case Value::Kind::kTime:
      return DataType::kDateTime;
    case Value::Kind::kBytes:
      return DataType::kBytes;
    case Value::Kind::kNone:
      break;
  }
  return DataType::kUnknown;
}

base::Status FitToType(Metric& metric) {
  if (metric.value.IsNone()) return {};
  auto fitted = FitValue(metric.type, metric.value);
  if (!fitted) {
    return base::Failf("sparkplug: {} needs {}, not {}", metric.name, String(metric.type),
                       Describe(metric.value));
  }
  metric.value = std::move(*fitted);
  return {};
}

Host::Host(Config config, diag::LogFn logf, base::Clock& clock)
    : cfg_(WithDefaults(std::move(config))),
      logf_(std::move(logf)),
      clock_(clock),
      nodes_(cfg_.rebirthEvery, cfg_.limits) {
  worker_.emplace(
      "sparkplug rebirths", [this](const base::Context& ctx) { RunRebirths(ctx); }, logf_);
}

Host::~Host() {
  Close();
  rebirths_.Close();
  worker_->Stop();
}

void Host::OnUpdate(UpdateFn fn) {
  std::lock_guard lock(mu_);
  onUpdate_ = std::move(fn);
}

std::string Host::Filter() const {
  return cfg_.group.empty() ? fmt::format("{}/#", kNamespace)
                            : fmt::format("{}/{}/#", kNamespace, cfg_.group);
}

std::string Host::StateTopic() const { return fmt::format("{}/STATE/{}", kNamespace, cfg_.hostId); }

bool Host::Connected() const {
  std::shared_ptr<mqtt::Client> cli;
  {
    std::lock_guard lock(mu_);
    cli = client_;
  }
  return cli && cli->Connected();
}

base::Status Host::Connect() {
  {
    std::shared_ptr<mqtt::Client> cli;
    {
      std::lock_guard lock(mu_);
      cli = client_;
    }
    if (cli) {
      if (cli->Connected()) return {};
      return base::Failf("sparkplug: not connected to {} (reconnecting)", cfg_.broker);
    }
  }
  const std::string filter = Filter();
  const base::Time t0 = clock_.Now();
  const bool tls = UsesTls(cfg_.broker);
  if (tls && cfg_.insecure) {
    diag::Logf(logf_, "warning", "{}connecting to {} without checking the broker's certificate",
               Prefix(), cfg_.broker);
  }

  mqtt::ClientOptions options{.serverUri = cfg_.broker,
                              .clientId = cfg_.clientId,
                              .username = cfg_.username,
                              .password = cfg_.password,
                              .keepAlive = 30s,
                              .cleanSession = true,
                              .connectTimeout = cfg_.timeout,
                              .maxReconnect = cfg_.maxBackoff,
                              .reconnectInterval = cfg_.reconnectInterval};
  if (!cfg_.hostId.empty()) {
    options.will = mqtt::Will{
        .topic = StateTopic(), .payload = StateJson(false, t0), .qos = 1, .retain = true};
  }
  if (tls) options.tls = mqtt::TlsSettings{.insecureSkipVerify = cfg_.insecure};

  auto session = std::make_shared<Session>();
  session->began = t0;
  mqtt::ClientCallbacks callbacks{
      .onConnected =
          [this, session] {
            if (session->current) Reconnected(*session);
          },
      .onLost =
          [this, session](const mqtt::Loss& loss) {
            if (session->current) Lost(loss);
          },
      .onMessage =
          [this, session](const mqtt::IncomingMessage& m) {
            if (session->accepting) Receive(m.topic, m.payload);
          },
  };
  auto made = mqtt::Client::Make(std::move(options), std::move(callbacks), logf_, clock_);
  if (!made)
    return base::Fail(base::Wrapf(made.error(), "sparkplug: connecting to {}", cfg_.broker));
  std::shared_ptr<mqtt::Client> cli(std::move(*made));
  session->client = cli.get();
  {
    std::lock_guard lock(mu_);
    pending_ = cli;
  }
  auto dropPending = [&] {
    std::lock_guard lock(mu_);
    if (pending_ == cli) pending_.reset();
  };
  if (auto st = cli->ConnectNow(cfg_.timeout); !st) {
    dropPending();
    cli->Close();
    if (base::IsTimeout(st.error())) {
      return base::Failf("sparkplug: timed out connecting to {}", cfg_.broker);
    }
    return base::Fail(base::Wrapf(st.error(), "sparkplug: connecting to {}", cfg_.broker));
  }
  session->accepting = true;
  if (auto st = cli->Subscribe(filter, 1, cfg_.timeout); !st) {
    session->accepting = false;
    dropPending();
    cli->Close(kQuiesce);
    return base::Failf("sparkplug: subscribing to {} on {} failed", filter, cfg_.broker);
  }
  if (!cfg_.hostId.empty()) cli->PublishNoWait(StateTopic(), StateJson(true, t0), 1, true);

  bool lostRace = false;
  {
    std::lock_guard lock(mu_);
    if (pending_ == cli) pending_.reset();
    if (client_) {
      lostRace = true;
    } else {
      client_ = cli;
      session->current = true;
    }
  }
  if (lostRace) {
    session->accepting = false;
    cli->Close(kQuiesce);
    return {};
  }
  cli->Start();  // reconnects by itself from now on
  return {};
}

void Host::Reconnected(Session& session) {
  if (cfg_.insecure && UsesTls(cfg_.broker)) {
    diag::Logf(logf_, "warning",
               "{}connected to {} again without checking the broker's certificate", Prefix(),
               cfg_.broker);
  } else {
    diag::Logf(logf_, "info", "{}connected to {} again", Prefix(), cfg_.broker);
  }
  // The session is clean: the subscription is made anew on every connection.
  if (auto st = session.client->Subscribe(Filter(), 1, cfg_.timeout); !st) {
    diag::Logf(logf_, "warning", "{}subscribing to {} on {} failed: {}", Prefix(), Filter(),
               cfg_.broker, st.error().Message());
  }
  if (!cfg_.hostId.empty()) {
    // The will of this client carries the time its Connect began; the online STATE the same.
    session.client->PublishNoWait(StateTopic(), StateJson(true, session.began), 1, true);
  }
}

void Host::Lost(const mqtt::Loss& loss) {
  // Said every time: the tags' quality alone does not tell a lost broker from silent nodes (nor a
  // session taken over, a configuration fault).
  diag::Logf(logf_, "warning", "{}lost the connection to {}: {}", Prefix(), cfg_.broker,
             loss.cause);
  UpdateFn fn;
  {
    std::lock_guard lock(mu_);
    nodes_.Clear();
    warnedLarge_.clear();
    fn = onUpdate_;
  }
  if (!fn) return;
  Update u;
  u.type = std::string(kLost);
  u.received = clock_.Now();
  u.error = fmt::format("sparkplug: lost the connection to {}: {}", cfg_.broker, loss.cause);
  fn(u);
}

void Host::Close() {
  std::shared_ptr<mqtt::Client> cli;
  {
    std::lock_guard lock(mu_);
    cli = std::move(client_);
    client_.reset();
    nodes_.Clear();
  }
  if (!cli) return;
  if (!cfg_.hostId.empty() && cli->Connected()) {
    (void)cli->Publish(StateTopic(), StateJson(false, clock_.Now()), 1, true, cfg_.timeout);
  }
  cli->Close(kQuiesce);
}

base::Status Host::Command(std::string_view group, std::string_view node, std::string_view device,
                           std::vector<Metric> metrics) {
  if (auto st = Connect(); !st) return st;
  std::shared_ptr<mqtt::Client> cli;
  {
    std::lock_guard lock(mu_);
    for (Metric& m : metrics) {
      if (m.type == DataType::kUnknown) m.type = nodes_.TypeOf(group, node, device, m.name);
    }
    cli = client_;
  }
  return Publish(cli, group, node, device, std::move(metrics));
}

base::Status Host::Publish(const std::shared_ptr<mqtt::Client>& cli, std::string_view group,
                           std::string_view node, std::string_view device,
                           std::vector<Metric> metrics) {
  const base::Time now = clock_.Now();
  for (Metric& m : metrics) {
    if (!m.hasTimestamp) {
      m.timestamp = now;
      m.hasTimestamp = true;
    }
    if (m.type == DataType::kUnknown) m.type = TypeOfValue(m.value);
    if (auto st = FitToType(m); !st) return st;
  }
  Payload payload;
  payload.timestamp = now;
  payload.hasTimestamp = true;
  payload.metrics = std::move(metrics);
  Topic topic{.group = std::string(group),
              .type = device.empty() ? "NCMD" : "DCMD",
              .node = std::string(node),
              .device = std::string(device)};
  const std::string text = topic.String();
  if (!cli) return base::Failf("sparkplug: not connected to {} (reconnecting)", cfg_.broker);
  const Bytes bytes = Encode(payload);
  auto st = cli->Publish(
      text, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0, false,
      cfg_.timeout);
  if (!st && base::IsTimeout(st.error())) {
    return base::Fail(
        base::Error(fmt::format("sparkplug: timed out publishing {}", text), &base::kTimeout));
  }
  return st;
}

void Host::Receive(std::string_view topicText, std::string_view data) {
  auto topic = ParseTopic(topicText);
  if (!topic || topic->type == "STATE" || topic->type == "NCMD" || topic->type == "DCMD") return;
  if (data.size() > cfg_.maxPayloadBytes) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (warnedLarge_.size() < cfg_.limits.maxNodes) {
        first = warnedLarge_.insert(topic->group + "/" + topic->node).second;
      }
    }
    if (first) {
      diag::Logf(logf_, "warning",
                 "{}{} on {} carries {} bytes, more than the {} a payload may hold; dropped (said "
                 "once per node)",
                 Prefix(), topic->type, topicText, data.size(), cfg_.maxPayloadBytes);
    }
    return;
  }
  auto payload = Decode(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        cfg_.limits.maxMetrics);
  if (!payload) return;
  const base::Time arrival = clock_.Now();
  const base::Instant now = clock_.Steady();
  Handled handled;
  UpdateFn fn;
  {
    std::lock_guard lock(mu_);
    handled = nodes_.Handle(*topic, *payload, arrival, now);
    fn = onUpdate_;
  }
  for (const std::string& w : handled.warnings) diag::Logf(logf_, "warning", "{}", w);
  // This is the client's receiving thread, which must not wait on the broker.
  if (handled.rebirth) (void)rebirths_.TrySend(RebirthJob{topic->group, topic->node});
  if (!fn) return;
  for (const Update& u : handled.updates) fn(u);
}

void Host::RunRebirths(const base::Context& ctx) {
  while (auto job = rebirths_.Receive(ctx)) {
    std::shared_ptr<mqtt::Client> cli;
    {
      std::lock_guard lock(mu_);
      cli = client_ ? client_ : pending_;
    }
    // The request goes on the connection it is about; none at all means the host was closed.
    if (!cli) continue;
    if (auto st = Publish(cli, job->group, job->node, "", {RebirthMetric()}); !st) {
      diag::Logf(logf_, "debug", "{}rebirth request to {}/{}: {}", Prefix(), job->group, job->node,
                 st.error().Message());
    }
  }
}

std::pair<bool, bool> Host::Online(std::string_view group, std::string_view node,
                                   std::string_view device) const {
  std::lock_guard lock(mu_);
  return nodes_.Online(group, node, device);
}

base::Result<MetricValue> Host::GetMetric(std::string_view group, std::string_view node,
                                          std::string_view device, std::string_view name) const {
  std::lock_guard lock(mu_);
  return nodes_.GetMetric(group, node, device, name);
}

base::Result<std::vector<MetricValue>> Host::GetMetrics(std::string_view group,
                                                        std::string_view node,
                                                        std::string_view device) const {
  std::lock_guard lock(mu_);
  return nodes_.GetMetrics(group, node, device);
}

std::vector<NodeInfo> Host::Nodes() const {
  std::lock_guard lock(mu_);
  return nodes_.Nodes();
}

base::Status Host::Rebirth(std::string_view group, std::string_view node) {
  return Command(group, node, "", {RebirthMetric()});
}

bool Host::AskBirth(std::string_view group, std::string_view node) {
  const base::Instant now = clock_.Steady();
  {
    std::lock_guard lock(mu_);
    if (!nodes_.AskBirthDue(group, node, now)) return false;
  }
  return static_cast<bool>(Rebirth(group, node));
}

}  // namespace tarveloquin::protocols::sparkplug
