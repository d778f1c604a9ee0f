// The "snmp" source kind: one SNMP client per device polls its tags' OIDs with Gets of several
// bindings, and a device with a trap port receives its agent's notifications beside the polling,
// each binding a sample for the tags of its OID. Read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "protocols/snmp/client.hpp"
#include "protocols/snmp/names.hpp"
#include "protocols/snmp/trap.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"
#include "sources/pushed.hpp"

namespace tarveloquin::protocols::snmp {

// A device's settings: the client's, and its trap reception.
struct DeviceConfig {
  Config client;
  std::int64_t trapPort = 0;
  std::string trapCommunity;
};

// The settings of a device, pass phrases left empty (they come from the credential store when
// the driver is made). The time-out in whole seconds, 3 below one second.
base::Result<DeviceConfig> ConfigOf(const project::Device& d);

// The value of a binding as a tag takes it: numbers for "integer" and the unsigned types (a
// Counter64 as an integer with every digit), text for the rest; an exception binding is the error
// "snmp: <type>".
base::Result<tags::AnyValue> ValueOf(const VarBind& vb);

// The operations of the polled half ("snmp") and of the trap half ("snmp-trap"), whose receivers
// time notifications and the version 3 time window on `clock` (the system clock when null).
// The most bindings a Get of several tags carries.
inline constexpr std::size_t kMaxBindings = 64;
// The value of each OID as a Get of it alone gives it, read with Gets of up to `bindings`
// bindings (at most kMaxBindings): an exception is its binding's own error; an error status that
// names a binding (a version 1 agent's noSuchName) is that tag's error as it alone would get it,
// and the others are asked again without it; tooBig, and no answer to a Get of several (an agent
// drops an answer that does not fit a datagram), ask again in halves, and `bindings` becomes the
// most a Get that was answered then held. A Get that fails otherwise is the error of the OIDs of
// its batch not read; an agent that answers no Get (not even of one binding) fails every OID not
// read and sets `bindings` back to kMaxBindings. An answer's bindings are matched to the OIDs
// asked by OID (a relay may reorder them); an agent that answers a Get of several with another
// number of bindings, or without binding every OID asked, fails the call with kind
// sources::kManyFailed.
base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids,
                                                                  std::size_t& bindings);
// As above, starting from kMaxBindings.
base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids);

sources::PolledSpec<DeviceConfig, OID> PolledSpecFor();
sources::PushedSpec<DeviceConfig> PushedSpecFor(base::Clock* clock = nullptr);

// The driver over `devices`: polled, and hybrid when any device has a trap port. A version 3
// user's pass phrases are read through `deps.secret` under the device's id.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceConfig>> devices,
    const sources::Deps& deps);

// The connection of the polled half: the device's client.
class ClientConn final : public sources::Conn {
 public:
  explicit ClientConn(Config cfg) : client_(std::move(cfg)) {}
  void Close() override { client_.Close(); }
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override { return true; }
  Client& GetClient() { return client_; }
  // The most bindings of a Get of several tags that the agent answered (see GetValues).
  std::size_t& Bindings() { return bindings_; }

 private:
  Client client_;
  std::size_t bindings_ = kMaxBindings;
};

}  // namespace tarveloquin::protocols::snmp
