// What a host application knows of the edge nodes and devices on its broker: the node table that
// births, data and deaths keep, with the last value of every metric, the sequence test, alias
// resolution and the pacing of rebirth requests, and the read-only queries over it.
//
// The table is plain data with no lock and no I/O: the host guards it with its own mutex, sends
// the rebirth requests the table asks for and hands the updates to its callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "protocols/sparkplug/payload.hpp"
#include "protocols/sparkplug/topic.hpp"

namespace tarveloquin::protocols::sparkplug {

// The last known value of one metric.
struct MetricValue {
  std::string group;
  std::string node;
  std::string device;  // empty for a node metric
  Metric metric;       // name resolved from its alias, type completed from the birth
  bool online = false;
  // The metric's own timestamp, else the payload's, else the arrival time; for the status
  // updates of births and deaths the arrival time.
  base::Time received;
};

// The update type of a lost broker connection (the others are the message type words).
inline constexpr std::string_view kLost = "LOST";

// What the update callback receives: one metric of a birth or data message, a status notice of a
// birth or death (empty metric name), or the loss of the broker connection (type "LOST", `error`
// saying why; no group or node).
//
// A birth's notice comes after the updates of its metrics and says what the birth left of its
// table: `declared` names the metrics it declared that the table keeps (sorted), and `error` is
// set when it declared more metrics than a birth may hold, saying so; the metrics it cut are not
// known by name. Any other metric of that table (and, for an NBIRTH, of every device of the node)
// is gone.
struct Update : MetricValue {
  std::string type;  // "NBIRTH", "NDATA", "NDEATH", "DBIRTH", "DDATA", "DDEATH", "LOST"
  std::string error;
  std::vector<std::string> declared;
};

// One known (born) edge node.
struct NodeInfo {
  std::string group;
  std::string node;
  bool online = false;
  std::uint64_t bdSeq = 0;           // from the node's last NBIRTH
  std::vector<std::string> devices;  // every device announced, online or not
  std::int64_t metrics = 0;          // the node's own metrics
};

// The JSON forms: {"group","node","device" (left out when empty),"online","received"} (the
// metric itself is not written), and {"group","node","online","bdSeq","devices","metrics"}.
base::Json ToJson(const MetricValue& v);
base::Json ToJson(const NodeInfo& n);

// What one message did: the updates in the order they were made, whether a rebirth request is
// to be sent to the node now (pacing already applied), and the warnings to log.
struct Handled {
  std::vector<Update> updates;
  bool rebirth = false;
  std::vector<std::string> warnings;
};

// The metrics a table keeps: every metric of every node (the default), or only those added, of
// the nodes and devices named with them (an empty device is the node's own table).
class Interest {
 public:
  // Keeps nothing until metrics are added.
  static Interest Only() {
    Interest i;
    i.all_ = false;
    return i;
  }
  void Add(std::string_view group, std::string_view node, std::string_view device,
           std::string_view metric);
  bool All() const { return all_; }
  bool Node(std::string_view group, std::string_view node) const;
  bool Device(std::string_view group, std::string_view node, std::string_view device) const;
  bool Metric(std::string_view group, std::string_view node, std::string_view device,
              std::string_view metric) const;

 private:
  using Names = std::set<std::string, std::less<>>;
  using Devices = std::map<std::string, Names, std::less<>>;
  const Devices* Find(std::string_view group, std::string_view node) const;
  bool all_ = true;
  std::map<std::string, Devices, std::less<>> nodes_;  // by group + "/" + node
};

// What a table holds at most: anyone who may publish under the group can send births, so these
// bound what they can make the gateway keep.
struct TableLimits {
  // Born nodes, and devices of one node; a birth of one more is dropped with a warning. Entries
  // made only to pace birth requests to nodes never born are held to as many again.
  std::size_t maxNodes = 1000;
  // Metrics one birth declares; those beyond are dropped with a warning, once per node (the
  // decoder stops reading them: see Payload::skippedMetrics). Data by an alias the table does not
  // hold, after a birth so cut, is taken for a metric the cut dropped: ignored, with no rebirth
  // request (a new birth would be cut the same way).
  std::size_t maxMetrics = 10000;
  Interest keep;
  // Starts every warning: "sparkplug <device>: ", or "sparkplug: " without a device name.
  std::string prefix = "sparkplug: ";
};

class NodeTable {
 public:
  explicit NodeTable(base::Duration rebirthEvery, TableLimits limits = {})
      : rebirthEvery_(rebirthEvery), limits_(std::move(limits)) {}

  // Handles one decoded birth, data or death message (commands and STATE are the caller's to
  // drop). `arrival` is the wall-clock time of arrival, `now` the clock's steady reading that
  // paces rebirth requests.
  //
  // A birth declares the metrics of its table (the node's own or a device's) and their types,
  // and replaces what the table held (an NBIRTH: the node's devices too). Data is read by those
  // types, whatever datatype a metric carries or leaves out. Data metrics the birth did not declare
  // are dropped with one warning per birth: anyone who may publish on the broker could otherwise
  // fill the table without end. A value its type cannot hold is kept as none with its `valueError`,
  // with one warning per birth of the table.
  Handled Handle(const Topic& topic, const Payload& payload, base::Time arrival, base::Instant now);
  // Forgets everything (the connection was lost or closed).
  void Clear() {
    nodes_.clear();
    warnedNodes_ = false;
  }

  // The type of the metric of that name in the device's table (the node's own when `device` is
  // empty or unknown), or Unknown.
  DataType TypeOf(std::string_view group, std::string_view node, std::string_view device,
                  std::string_view metric) const;

  // Online, and whether the node (and the device, when one is named) is known.
  std::pair<bool, bool> Online(std::string_view group, std::string_view node,
                               std::string_view device) const;
  base::Result<MetricValue> GetMetric(std::string_view group, std::string_view node,
                                      std::string_view device, std::string_view name) const;
  base::Result<std::vector<MetricValue>> GetMetrics(std::string_view group, std::string_view node,
                                                    std::string_view device) const;
  std::vector<NodeInfo> Nodes() const;
  // Files an unborn entry for a node never seen; true when a birth request to a node that is not
  // born is due (and marks it sent).
  bool AskBirthDue(std::string_view group, std::string_view node, base::Instant now);
  // The entries of the table, those made only to pace requests to nodes not born included.
  std::size_t Entries() const { return nodes_.size(); }

 private:
  struct DeviceState {
    bool online = false;
    bool warnedUndeclared = false;  // since this table's birth
    bool warnedUnfit = false;       // a value its type cannot hold, since this table's birth
    std::map<std::uint64_t, std::string> aliases;
    // Aliases of metrics the birth declared and the table does not keep, sorted: data carrying
    // them is dropped without asking for a rebirth.
    std::vector<std::uint64_t> ignoredAliases;
    // The birth declared more metrics than the table takes: any alias not held is one of those.
    bool cut = false;
    std::map<std::string, MetricValue, std::less<>> metrics;
  };
  struct NodeState {
    DeviceState own;
    bool born = false;
    std::uint64_t bdSeq = 0;
    std::uint64_t seq = 0;
    bool hasSeq = false;
    std::map<std::string, DeviceState, std::less<>> devices;
    // Kept over a new birth of the node: the pacing of rebirth requests, and whether a birth of
    // the node or of a device of it declared more metrics than one may hold (said once).
    std::optional<base::Instant> lastRebirth;
    bool warnedCut = false;
  };

  static std::string KeyOf(std::string_view group, std::string_view node);
  const NodeState* Born(std::string_view group, std::string_view node) const;
  // The table a query reads, or the error of Metric and Metrics.
  base::Result<std::pair<const NodeState*, const DeviceState*>> Lookup(
      std::string_view group, std::string_view node, std::string_view device) const;
  // True when a request is due now, which then counts as sent.
  bool Due(NodeState& node, base::Instant now);
  // The entry of a node not in the table, made only to pace requests to it. Anyone on the broker
  // can name new nodes, so entries of nodes never born whose pacing has run out (they behave as
  // no entry) are dropped first, whenever the table has doubled since the last look.
  // None when the table holds as many such entries as it may.
  NodeState* FileUnborn(const std::string& key, base::Instant now);
  // Whether the table keeps the metric of that name of the device ("" for the node's own).
  bool Keeps(const Topic& topic, std::string_view metric) const;
  // The birth's metrics into `state`, as many as the table keeps, and what the birth declared
  // into its `notice`; the bdSeq is read by the caller. A cut is warned of once for `node`.
  void Born(const Topic& topic, const Payload& payload, NodeState& node, DeviceState& state,
            Update& notice, Handled& out, const std::function<void(DeviceState&, Metric)>& record);
  std::size_t BornNodes() const;

  const base::Duration rebirthEvery_;
  const TableLimits limits_;
  bool warnedNodes_ = false;  // the warning of a birth beyond maxNodes was given
  std::map<std::string, NodeState, std::less<>> nodes_;  // by group + "/" + node
  std::size_t sweepAt_ = 64;                             // size at which FileUnborn looks
};

}  // namespace tarveloquin::protocols::sparkplug
