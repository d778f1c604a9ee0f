#include "protocols/canopen/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/canopen/codec.hpp"
#include "sources/answered.hpp"
#include "sources/helpers.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kOperational = 5;
// A node whose heartbeats stop for this many of their own intervals is taken as silent.
constexpr int kMissedHeartbeats = 3;

std::string NodeStateName(std::uint8_t state) {
  switch (state) {
    case 0:
      return "boot-up";
    case 4:
      return "stopped";
    case 5:
      return "operational";
    case 127:
      return "pre-operational";
    default:
      return fmt::format("state {}", state);
  }
}

constexpr std::string_view kHeartbeatsStopped = "heartbeats stopped";

// Why the node's transmit PDOs are not current, when its heartbeats say so: a state other than
// operational, or heartbeats that stopped. Nothing for a node that never sent one.
std::optional<std::string> PdoSilence(const Master& m, int node) {
  const auto beat = m.Heartbeat(node);
  if (!beat) return std::nullopt;
  if (beat->interval > base::Duration::zero() &&
      m.Clock().Steady() - beat->steadyAt > kMissedHeartbeats * beat->interval) {
    return std::string(kHeartbeatsStopped);
  }
  if (beat->state != kOperational) return NodeStateName(beat->state);
  return std::nullopt;
}

}  // namespace

DeviceSettings SettingsOf(const project::Device& d) {
  const std::string_view iface = base::TrimSpace(d.interface);
  return DeviceSettings{
      .iface = iface.empty() ? std::string("can0") : std::string(iface),
      .node = d.unitId,
      .timeout = d.limits.timeoutMs > 0
                     ? base::Duration(std::chrono::milliseconds(d.limits.timeoutMs))
                     : base::Duration(2s)};
}

std::string LinkOf(const DeviceSettings& s) { return fmt::format("{} node {}", s.iface, s.node); }

NodeConn::NodeConn(DeviceSettings settings, base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

NodeConn::~NodeConn() { Close(); }

base::Status NodeConn::Connect(const base::Context& ctx) {
  Close();
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto master = MasterFor(settings_.iface, settings_.timeout, clock_);
  if (!master) return base::Fail(std::move(master.error()));
  if (auto probe = (*master)->Upload(ctx, Node(), 0x1000, 0); !probe) {
    (*master)->Release();
    return base::Fail(base::Wrapf(probe.error(), "canopen: node {} on {} does not answer",
                                  settings_.node, settings_.iface));
  }
  master_ = std::move(*master);
  return {};
}

bool NodeConn::Connected() { return master_ != nullptr && !master_->Failed(); }

void NodeConn::Close() {
  if (master_ == nullptr) return;
  master_->Release();
  master_.reset();
}

base::Result<std::unique_ptr<NodeConn>> Dial(const DeviceSettings& s, base::Clock& clock) {
  if (s.node < 1 || s.node > 127) return base::Failf("canopen: node id {} is not 1-127", s.node);
  return std::make_unique<NodeConn>(s, clock);
}

base::Result<sources::Reading> ReadValue(const base::Context& ctx, NodeConn& conn, const Ref& ref) {
  Master* m = conn.Held();
  if (m == nullptr) return base::Failf("canopen: node {} is not connected", conn.Node());
  if (ctx.Done()) return base::Fail(*ctx.Err());
  const int node = conn.Node();
  if (ref.IsPdo()) {
    if (auto silence = PdoSilence(*m, node)) {
      // Heartbeats that stopped are the node's silence; a state other than operational, which
      // its heartbeats tell, is its answer.
      base::Error err =
          base::Errorf("canopen: node {} is not sending TPDO{} ({})", node, ref.pdo, *silence);
      if (*silence == kHeartbeatsStopped) err = err.WithKind(base::kTimeout);
      return base::Fail(std::move(err));
    }
    const auto pdo = m->PDO(node, ref.pdo);
    // A node that answered the connection's SDO probe and is not known to have stopped has
    // answered, though this PDO has not come yet (or is sent on change only): not its silence.
    if (!pdo) {
      return base::Failf(
          "canopen: no TPDO{} from node {} yet (a node sends PDOs in the operational state)",
          ref.pdo, node);
    }
    if (pdo->data.size() <= static_cast<std::size_t>(ref.byte)) {
      return base::Failf("canopen: TPDO{} of node {} has {} bytes, none at {}", ref.pdo, node,
                         pdo->data.size(), ref.byte);
    }
    auto value = Decode(ref.type, std::span<const std::uint8_t>(pdo->data).subspan(
                                      static_cast<std::size_t>(ref.byte)));
    if (!value) return base::Fail(std::move(value.error()));
    return sources::SignedWhereItFits(std::move(*value));
  }
  auto bytes = m->Upload(ctx, node, ref.index, ref.sub);
  if (!bytes && base::Is(bytes.error(), kUnreadSdo)) {
    return base::Fail(std::move(bytes.error()).WithKind(sources::kUnreadAnswer));
  }
  if (!bytes) return base::Fail(std::move(bytes.error()));
  auto value = Decode(ref.type, *bytes);
  if (!value) return base::Fail(std::move(value.error()));
  return sources::SignedWhereItFits(std::move(*value));
}

base::Status WriteValue(const base::Context& ctx, NodeConn& conn, const Ref& ref,
                        const sources::WriteRequest& request) {
  if (ref.IsPdo()) {
    return base::Fail(base::Error::Wrap(
        "read-only: a transmit PDO is what the node sends; write the object by SDO instead",
        sources::ReadOnlyError()));
  }
  auto bytes = Encode(ref.type, tags::AnyValue::FromJson(request.value));
  if (!bytes) return base::Fail(std::move(bytes.error()));
  Master* m = conn.Held();
  if (m == nullptr) return base::Failf("canopen: node {} is not connected", conn.Node());
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return m->Download(ctx, conn.Node(), ref.index, ref.sub, *bytes);
}

sources::PolledSpec<DeviceSettings, Ref> PolledSpecOn(base::Clock& clock) {
  return {
      .name = std::string(kProtocol),
      .dial = sources::DialOn(clock, Dial),
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path, LibType(t.dataType)); },
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<DeviceSettings>& d) { return LinkOf(d.config); },
      .write = sources::WriteAs(WriteValue),
  };
}

sources::DriverKind<DeviceSettings> CanopenKind() {
  sources::DriverKind<DeviceSettings> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = [](const project::Device& d) -> base::Result<DeviceSettings> {
    return SettingsOf(d);
  };
  kind.make = sources::MakePolledOn(PolledSpecOn);
  return kind;
}

}  // namespace tarveloquin::protocols::canopen
