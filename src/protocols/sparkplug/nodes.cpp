#include "protocols/sparkplug/nodes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/sparkplug/codec.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

// The bdSeq metric of a birth or death payload, when it carries one.
std::optional<std::uint64_t> BdSeqOf(const Payload& payload) {
  for (const Metric& m : payload.metrics) {
    if (m.name == "bdSeq") return ToUint64(m.value);
  }
  return std::nullopt;
}

// The node or device a message came from, as warnings name it.
std::string Sender(const Topic& topic) {
  if (topic.device.empty()) return fmt::format("node {}/{}", topic.group, topic.node);
  return fmt::format("device {}/{}/{}", topic.group, topic.node, topic.device);
}

Update StatusUpdate(const Topic& topic, bool online, base::Time arrival) {
  Update u;
  u.group = topic.group;
  u.node = topic.node;
  u.device = topic.device;
  u.online = online;
  u.received = arrival;
  u.type = topic.type;
  return u;
}

}  // namespace

base::Json ToJson(const MetricValue& v) {
  base::Json j = base::Json::object();
  j["group"] = v.group;
  j["node"] = v.node;
  if (!v.device.empty()) j["device"] = v.device;
  j["online"] = v.online;
  j["received"] = base::FormatRfc3339Nano(v.received);
  return j;
}

base::Json ToJson(const NodeInfo& n) {
  base::Json j = base::Json::object();
  j["group"] = n.group;
  j["node"] = n.node;
  j["online"] = n.online;
  j["bdSeq"] = n.bdSeq;
  j["devices"] = n.devices;
  j["metrics"] = n.metrics;
  return j;
}

void Interest::Add(std::string_view group, std::string_view node, std::string_view device,
                   std::string_view metric) {
  all_ = false;
  std::string key;
  key.append(group).append("/").append(node);
  auto& devices = nodes_[key];
  auto d = devices.find(device);
  if (d == devices.end()) d = devices.emplace(std::string(device), Names{}).first;
  d->second.emplace(metric);
}

const Interest::Devices* Interest::Find(std::string_view group, std::string_view node) const {
  std::string key;
  key.reserve(group.size() + node.size() + 1);
  key.append(group).append("/").append(node);
  auto n = nodes_.find(key);
  return n == nodes_.end() ? nullptr : &n->second;
}

bool Interest::Node(std::string_view group, std::string_view node) const {
  return Find(group, node) != nullptr;
}

bool Interest::Device(std::string_view group, std::string_view node,
                      std::string_view device) const {
  const Devices* devices = Find(group, node);
  return devices != nullptr && devices->contains(device);
}

bool Interest::Metric(std::string_view group, std::string_view node, std::string_view device,
                      std::string_view metric) const {
  const Devices* devices = Find(group, node);
  if (devices == nullptr) return false;
  auto d = devices->find(device);
  return d != devices->end() && d->second.contains(metric);
}

std::string NodeTable::KeyOf(std::string_view group, std::string_view node) {
  std::string key;
  key.reserve(group.size() + node.size() + 1);
  key.append(group).append("/").append(node);
  return key;
}

bool NodeTable::Keeps(const Topic& topic, std::string_view metric) const {
  return limits_.keep.All() || limits_.keep.Metric(topic.group, topic.node, topic.device, metric);
}

void NodeTable::Born(const Topic& topic, const Payload& payload, NodeState& node,
                     DeviceState& state, Update& notice, Handled& out,
                     const std::function<void(DeviceState&, Metric)>& record) {
  const std::size_t declared = payload.metrics.size() + payload.skippedMetrics;
  if (declared > limits_.maxMetrics) {
    state.cut = true;
    notice.error = fmt::format(
        "{} declared {} metrics in its birth, more than the {} a birth may hold; the rest are "
        "dropped",
        Sender(topic), declared, limits_.maxMetrics);
    if (!node.warnedCut) {
      node.warnedCut = true;
      out.warnings.push_back(
          fmt::format("{}{} (said once per node)", limits_.prefix, notice.error));
    }
  }
  std::size_t taken = 0;
  for (const Metric& m : payload.metrics) {
    if (taken++ == limits_.maxMetrics) break;
    if (!Keeps(topic, m.name)) {
      if (m.hasAlias) state.ignoredAliases.push_back(m.alias);
      continue;
    }
    if (m.hasAlias && !m.name.empty()) state.aliases.insert_or_assign(m.alias, m.name);
    notice.declared.push_back(m.name);
    record(state, m);
  }
  std::ranges::sort(state.ignoredAliases);
  state.ignoredAliases.shrink_to_fit();
  std::ranges::sort(notice.declared);
}

bool NodeTable::Due(NodeState& node, base::Instant now) {
  if (node.lastRebirth && now - *node.lastRebirth < rebirthEvery_) return false;
  node.lastRebirth = now;
  return true;
}

Handled NodeTable::Handle(const Topic& topic, const Payload& payload, base::Time arrival,
                          base::Instant now) {
  Handled out;
  // Messages of nodes the table keeps nothing of are not looked at: not even a rebirth request.
  if (!limits_.keep.All() && !limits_.keep.Node(topic.group, topic.node)) return out;
  const std::string key = KeyOf(topic.group, topic.node);
  auto found = nodes_.find(key);
  NodeState* node = found == nodes_.end() ? nullptr : &found->second;
  bool wanted = false;

  auto record = [&](DeviceState& state, Metric metric) {
    if (!metric.valueError.empty() && !state.warnedUnfit) {
      state.warnedUnfit = true;
      out.warnings.push_back(
          fmt::format("{}{} sent metric {} a value its type cannot hold ({}); such values make the "
                      "tag BAD (said once per birth)",
                      limits_.prefix, Sender(topic), base::Quote(metric.name), metric.valueError));
    }
    Update u;
    u.group = topic.group;
    u.node = topic.node;
    u.device = topic.device;
    u.online = true;
    u.received = metric.hasTimestamp    ? metric.timestamp
                 : payload.hasTimestamp ? payload.timestamp
                                        : arrival;
    u.type = topic.type;
    u.metric = std::move(metric);
    state.metrics.insert_or_assign(u.metric.name, static_cast<const MetricValue&>(u));
    out.updates.push_back(std::move(u));
  };
  // The node's sequence number: a gap asks for a rebirth, the message is handled all the same.
  auto sequence = [&](NodeState& n) {
    if (!payload.hasSeq) return;
    if (n.hasSeq && payload.seq != (n.seq + 1) % 256) wanted = true;
    n.seq = payload.seq;
    n.hasSeq = true;
  };

  // A birth past the cap on nodes (or on devices of a node) is not taken; said once.
  auto overNodeCap = [&] {
    if (warnedNodes_) return;
    warnedNodes_ = true;
    out.warnings.push_back(
        fmt::format("{}{} was not taken: the gateway follows at most {} nodes on a broker, and as "
                    "many devices of a node (said once)",
                    limits_.prefix, Sender(topic), limits_.maxNodes));
  };

  if (topic.type == "NBIRTH") {
    if ((node == nullptr || !node->born) && BornNodes() >= limits_.maxNodes) {
      overNodeCap();
      return out;
    }
    NodeState fresh;
    fresh.born = true;
    fresh.own.online = true;
    fresh.seq = payload.seq;
    fresh.hasSeq = payload.hasSeq;
    if (node != nullptr) {
      // A node that answers each request with a birth is still asked no more often.
      fresh.lastRebirth = node->lastRebirth;
      fresh.warnedCut = node->warnedCut;
    }
    if (auto bdSeq = BdSeqOf(payload)) fresh.bdSeq = *bdSeq;
    Update notice = StatusUpdate(topic, true, arrival);
    Born(topic, payload, fresh, fresh.own, notice, out, record);
    nodes_.insert_or_assign(key, std::move(fresh));
    out.updates.push_back(std::move(notice));
    return out;
  }
  if (topic.type == "NDEATH") {
    if (node == nullptr) return out;
    // A will left over from an earlier session of the node names the bdSeq of that session's
    // birth: it says nothing about the node as it is now.
    if (auto bdSeq = BdSeqOf(payload); node->born && bdSeq && *bdSeq != node->bdSeq) return out;
    node->own.online = false;
    for (auto& [id, d] : node->devices) d.online = false;
    out.updates.push_back(StatusUpdate(topic, false, arrival));
    return out;
  }
  if (topic.type == "DDEATH") {
    if (node == nullptr) return out;
    if (auto d = node->devices.find(topic.device); d != node->devices.end()) {
      d->second.online = false;
      out.updates.push_back(StatusUpdate(topic, false, arrival));
    }
    if (payload.hasSeq) {
      node->seq = payload.seq;
      node->hasSeq = true;
    }
    return out;
  }

  const bool known = node != nullptr && node->born && node->own.online;
  // A device of a kept node that the table keeps nothing of: only its sequence numbers count.
  const bool ignored = topic.type[0] == 'D' && !limits_.keep.All() &&
                       !limits_.keep.Device(topic.group, topic.node, topic.device);
  if (known && ignored) {
    sequence(*node);
  } else if (topic.type == "DBIRTH") {
    if (!known) {
      wanted = true;
    } else if (!node->devices.contains(topic.device) && node->devices.size() >= limits_.maxNodes) {
      sequence(*node);
      overNodeCap();
    } else {
      DeviceState fresh;
      fresh.online = true;
      sequence(*node);
      Update notice = StatusUpdate(topic, true, arrival);
      Born(topic, payload, *node, fresh, notice, out, record);
      node->devices.insert_or_assign(topic.device, std::move(fresh));
      out.updates.push_back(std::move(notice));
    }
  } else if (topic.type == "NDATA" || topic.type == "DDATA") {
    DeviceState* state = nullptr;
    if (known) {
      if (topic.type == "NDATA") {
        state = &node->own;
      } else if (auto d = node->devices.find(topic.device);
                 d != node->devices.end() && d->second.online) {
        state = &d->second;
      }
    }
    if (state == nullptr) {
      wanted = true;
    } else {
      sequence(*node);
      for (Metric m : payload.metrics) {
        if (m.name.empty()) {
          auto alias = state->aliases.find(m.alias);
          if (alias == state->aliases.end()) {
            if (!state->cut && !std::ranges::binary_search(state->ignoredAliases, m.alias)) {
              wanted = true;
            }
            continue;
          }
          m.name = alias->second;
        }
        if (!Keeps(topic, m.name)) continue;
        auto declared = state->metrics.find(m.name);
        if (declared == state->metrics.end()) {
          if (!state->warnedUndeclared) {
            state->warnedUndeclared = true;
            out.warnings.push_back(
                fmt::format("{}{} sent metric {}, which its birth did not declare; undeclared "
                            "metrics are dropped (said once per birth)",
                            limits_.prefix, Sender(topic), base::Quote(m.name)));
          }
          continue;
        }
        // The birth's type governs: a node may leave the datatype out after the birth, and the
        // value field alone does not tell a signed integer from an unsigned one.
        if (const DataType born = declared->second.metric.type;
            born != DataType::kUnknown && m.type != born) {
          if (auto v = Reread(m.type, m.value, born)) {
            m.value = std::move(*v);
          } else {
            m.value = Value();
            m.valueError = v.error().Message();
          }
          m.type = born;
        }
        record(*state, std::move(m));
      }
    }
  } else {
    return out;
  }

  if (wanted) {
    if (node == nullptr) node = FileUnborn(key, now);
    out.rebirth = node != nullptr && Due(*node, now);
  }
  return out;
}

DataType NodeTable::TypeOf(std::string_view group, std::string_view node, std::string_view device,
                           std::string_view metric) const {
  auto n = nodes_.find(KeyOf(group, node));
  if (n == nodes_.end()) return DataType::kUnknown;
  const DeviceState* state = &n->second.own;
  if (!device.empty()) {
    if (auto d = n->second.devices.find(device); d != n->second.devices.end()) state = &d->second;
  }
  auto m = state->metrics.find(metric);
  return m == state->metrics.end() ? DataType::kUnknown : m->second.metric.type;
}

const NodeTable::NodeState* NodeTable::Born(std::string_view group, std::string_view node) const {
  auto n = nodes_.find(KeyOf(group, node));
  return n == nodes_.end() || !n->second.born ? nullptr : &n->second;
}

std::pair<bool, bool> NodeTable::Online(std::string_view group, std::string_view node,
                                        std::string_view device) const {
  const NodeState* n = Born(group, node);
  if (n == nullptr) return {false, false};
  if (device.empty()) return {n->own.online, true};
  auto d = n->devices.find(device);
  if (d == n->devices.end()) return {false, false};
  return {n->own.online && d->second.online, true};
}

base::Result<std::pair<const NodeTable::NodeState*, const NodeTable::DeviceState*>>
NodeTable::Lookup(std::string_view group, std::string_view node, std::string_view device) const {
  const NodeState* n = Born(group, node);
  if (n == nullptr) {
    return base::Failf("sparkplug: no birth certificate from node {}/{} has arrived", group, node);
  }
  if (device.empty()) return std::pair{n, &n->own};
  auto d = n->devices.find(device);
  if (d == n->devices.end()) {
    return base::Failf("sparkplug: node {}/{} has announced no device {}", group, node,
                       base::Quote(device));
  }
  return std::pair{n, &d->second};
}

base::Result<MetricValue> NodeTable::GetMetric(std::string_view group, std::string_view node,
                                               std::string_view device,
                                               std::string_view name) const {
  auto tables = Lookup(group, node, device);
  if (!tables) return base::Fail(std::move(tables.error()));
  auto [n, state] = *tables;
  auto m = state->metrics.find(name);
  if (m == state->metrics.end()) {
    std::string where = device.empty() ? fmt::format("node {}/{}", group, node)
                                       : fmt::format("device {}/{}/{}", group, node, device);
    return base::Failf("sparkplug: {} has no metric {}", where, base::Quote(name));
  }
  MetricValue v = m->second;
  v.online = n->own.online && state->online;
  return v;
}

base::Result<std::vector<MetricValue>> NodeTable::GetMetrics(std::string_view group,
                                                             std::string_view node,
                                                             std::string_view device) const {
  auto tables = Lookup(group, node, device);
  if (!tables) return base::Fail(std::move(tables.error()));
  auto [n, state] = *tables;
  std::vector<MetricValue> out;
  out.reserve(state->metrics.size());
  for (const auto& [name, v] : state->metrics) {
    out.push_back(v);
    out.back().online = n->own.online && state->online;
  }
  return out;
}

std::vector<NodeInfo> NodeTable::Nodes() const {
  std::vector<NodeInfo> out;
  for (const auto& [key, n] : nodes_) {
    if (!n.born) continue;
    NodeInfo info;
    const std::size_t slash = key.find('/');
    info.group = key.substr(0, slash);
    info.node = key.substr(slash + 1);
    info.online = n.own.online;
    info.bdSeq = n.bdSeq;
    for (const auto& [id, d] : n.devices) info.devices.push_back(id);
    info.metrics = static_cast<std::int64_t>(n.own.metrics.size());
    out.push_back(std::move(info));
  }
  return out;
}

bool NodeTable::AskBirthDue(std::string_view group, std::string_view node, base::Instant now) {
  const std::string key = KeyOf(group, node);
  auto found = nodes_.find(key);
  NodeState* n = found != nodes_.end() ? &found->second : FileUnborn(key, now);
  if (n == nullptr || n->born) return false;
  return Due(*n, now);
}

NodeTable::NodeState* NodeTable::FileUnborn(const std::string& key, base::Instant now) {
  auto sweep = [&] {
    std::erase_if(nodes_, [&](const auto& entry) {
      const NodeState& n = entry.second;
      return !n.born && (!n.lastRebirth || now - *n.lastRebirth >= rebirthEvery_);
    });
    sweepAt_ = std::max<std::size_t>(64, 2 * nodes_.size());
  };
  if (nodes_.size() >= sweepAt_) sweep();
  if (nodes_.size() - BornNodes() >= limits_.maxNodes) {
    sweep();
    if (nodes_.size() - BornNodes() >= limits_.maxNodes) return nullptr;
  }
  return &nodes_[key];  // unborn, offline, no request sent yet
}

std::size_t NodeTable::BornNodes() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(nodes_, [](const auto& entry) { return entry.second.born; }));
}

}  // namespace tarveloquin::protocols::sparkplug
