// A Sparkplug B host application on one MQTT broker: it subscribes to the namespace (every group
// or one), announces itself with retained STATE messages when it has a host id, follows edge
// nodes and devices through births, data and deaths (nodes.hpp), asks a node for a rebirth when
// what it knows of it is incomplete, hands every change to one update callback and publishes
// commands (NCMD, DCMD).
//
// Tasks: received messages are handled on the MQTT client's receiving thread, one at a time in
// arrival order, and the update callback runs there after the host's lock is released. That
// thread never waits on the broker: the rebirth requests it decides on go to the host's own worker
// task, and the callback may call the queries but not Connect, Close, Command, Rebirth or
// AskBirth (they wait on the broker; Close would wait for the callback itself); a slow callback
// holds back the messages behind it. Every operation may be called from any other task at any
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "diag/log_fn.hpp"
#include "protocols/sparkplug/nodes.hpp"
#include "protocols/sparkplug/payload.hpp"

namespace tarveloquin::protocols::mqtt {
class Client;
struct Loss;
}  // namespace tarveloquin::protocols::mqtt

namespace tarveloquin::protocols::sparkplug {

using namespace std::chrono_literals;

struct Config {
  // The broker URL; "ssl://" and "wss://" connect with TLS. Empty: built from tls, host, port.
  std::string broker;
  std::string host;       // only used to build broker (127.0.0.1 when empty)
  std::int64_t port = 0;  // only used to build broker (1883, or 8883 with tls, when 0)
  bool tls = false;       // picks "ssl" when broker is built
  bool insecure = false;  // skip the broker certificate check (warned at every connect)
  std::string username;
  std::string password;
  std::string clientId;           // default "sparkplug-host-<host name>-<process id>"
  std::string hostId;             // empty: no STATE messages and no will
  std::string group;              // empty: every group
  base::Duration timeout{};       // connect, subscribe and publish waits; default 10 s
  base::Duration rebirthEvery{};  // least interval between two rebirth requests to a node; 5 s
  // The client's reconnection once connected: the first wait (a connection that lasted it held)
  // and the longest; 1 s and 60 s.
  base::Duration reconnectInterval{};
  base::Duration maxBackoff{};
  // The gateway device this host serves; its warnings say "sparkplug <name>: ".
  std::string name;
  // What the host keeps of births (nodes.hpp): the design's metrics, or everything when empty;
  // and how much it keeps. The limits' prefix is set from `name`.
  TableLimits limits;
  // The largest payload decoded; a larger one is dropped with a warning (once per node).
  std::size_t maxPayloadBytes = 8 << 20;
};

// `config` with the defaults of its empty or zero fields.
Config WithDefaults(Config config);

// The STATE payload: {"online":<flag>,"timestamp":<Unix milliseconds>}.
std::string StateJson(bool online, base::Time at);

// The metric's type when it has none: from its value (bool Boolean, signed Int64, unsigned
// UInt64, float Float, double Double, text String, time DateTime, bytes Bytes; none stays
// Unknown).
DataType TypeOfValue(const Value& value);

// Holds a written value to its metric's type, converting it where the type calls for another
// kind, by the rule received data is read with (FitValue). A value the type cannot hold fails
// with "sparkplug: <metric> needs <type>, not <value>".
base::Status FitToType(Metric& metric);

class Host {
 public:
  // Never fails; nothing is connected. `logf` gets the warnings; `clock` times the rebirth pacing
  // and stamps commands and STATE messages.
  explicit Host(Config config, diag::LogFn logf = {}, base::Clock& clock = base::SystemClock());
  ~Host();  // Close, then the worker ends
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const Config& Settings() const { return cfg_; }

  using UpdateFn = std::function<void(const Update&)>;
  // Installs the one callback, replacing an earlier one. It runs on the MQTT client's receiving
  // thread (see the top of this file for what it may call).
  void OnUpdate(UpdateFn fn);

  // Connects and subscribes when the host has no client; with one, succeeds when its connection
  // is open and otherwise fails ("sparkplug: not connected to <broker> (reconnecting)": the
  // client reconnects by itself). Other errors: "sparkplug: timed out connecting to <broker>",
  // "sparkplug: connecting to <broker>: <cause>", "sparkplug: subscribing to <filter> on
  // <broker> failed".
  base::Status Connect();
  // Publishes the offline STATE (with a host id and an open connection) and disconnects. Twice
  // is harmless; a later Connect makes a new client.
  void Close();
  bool Connected() const;

  // Publishes one NCMD (empty device) or DCMD with `metrics`, connecting first when needed. Each
  // metric without a type takes the type of the stored metric of its name, else the type of its
  // value; without a timestamp it gets now; its value must fit its type (FitToType). QoS 0, not
  // retained; "sparkplug: timed out publishing <topic>" when the publication does not complete
  // within the time-out.
  base::Status Command(std::string_view group, std::string_view node, std::string_view device,
                       std::vector<Metric> metrics);

  // Queries over what the host knows (copies). An empty device means the node itself.
  std::pair<bool, bool> Online(std::string_view group, std::string_view node,
                               std::string_view device) const;
  base::Result<MetricValue> GetMetric(std::string_view group, std::string_view node,
                                      std::string_view device, std::string_view name) const;
  base::Result<std::vector<MetricValue>> GetMetrics(std::string_view group, std::string_view node,
                                                    std::string_view device) const;
  std::vector<NodeInfo> Nodes() const;
  // Sends "Node Control/Rebirth" to the node now, unpaced.
  base::Status Rebirth(std::string_view group, std::string_view node);
  // Asks a node that has not been born for its birth, paced like the host's own requests; true
  // when a command was sent.
  bool AskBirth(std::string_view group, std::string_view node);

  // Handles one received message (the client's message callback). Public for tests.
  void Receive(std::string_view topic, std::string_view payload);

 private:
  struct Session;
  struct RebirthJob {
    std::string group;
    std::string node;
  };

  std::string Filter() const;
  std::string StateTopic() const;
  base::Status Publish(const std::shared_ptr<mqtt::Client>& client, std::string_view group,
                       std::string_view node, std::string_view device, std::vector<Metric> metrics);
  void Reconnected(Session& session);
  void Lost(const mqtt::Loss& loss);
  void RunRebirths(const base::Context& ctx);
  // "sparkplug <name>: " or "sparkplug: ".
  std::string Prefix() const { return cfg_.limits.prefix; }

  // Set at construction.
  const Config cfg_;
  const diag::LogFn logf_;
  base::Clock& clock_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<mqtt::Client> client_;
  std::shared_ptr<mqtt::Client> pending_;  // being connected by Connect, not yet stored
  NodeTable nodes_;
  UpdateFn onUpdate_;
  std::set<std::string, std::less<>> warnedLarge_;  // nodes whose oversized payload was said

  base::Channel<RebirthJob> rebirths_{256};
  std::optional<base::Task> worker_;
};

}  // namespace tarveloquin::protocols::sparkplug
