// The "snmp" source kind: one SNMP client per device polls its tags' OIDs with Gets of several
// bindings, and a device with a trap port receives its agent's notifications beside the polling,
// each binding a sample for the tags of its OID. Read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "protocols/snmp/client.hpp"
#include "protocols/snmp/names.hpp"
#include "protocols/snmp/trap.hpp"
#include "sources/driver.hpp"
#include "sources/faults.hpp"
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

// The most bindings a Get of several tags carries.
inline constexpr std::size_t kMaxBindings = 64;
// Told when a tooBig answer taught a smaller size: the bindings refused, the most asked from now.
using SizeLearnt = std::function<void(std::size_t refused, std::size_t most)>;
// The value of each OID as a Get of it alone gives it, read with Gets of as many bindings as
// `size` holds: an exception is its binding's own error; an error status that names a binding
// (a version 1 agent's noSuchName) is that tag's error as it alone would get it, and the others
// are asked again without it; a tooBig answer to a Get of several is a refusal that `size` learns
// from (`learnt` is told when that is news), and the rest is asked at the size learnt. A Get that
// fails otherwise is the error of its OIDs. The call fails as a whole (the request, not its tags;
// what follows is the poller's) when a Get gets no answer (a time-out: a silent agent, a variable
// it never answers, an answer too big to send), and with kind sources::kManyFailed when an
// answer to a Get of several names no binding in its error status, comes with another number of
// bindings, or does not bind every OID asked. An answer's bindings are matched to the OIDs asked
// by OID (a relay may reorder them).
base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids,
                                                                  sources::LearntSize& size,
                                                                  const SizeLearnt& learnt = {});
// As above, from kMaxBindings, learning for this call only.
base::Result<std::vector<base::Result<tags::AnyValue>>> GetValues(const base::Context& ctx,
                                                                  Client& client,
                                                                  std::span<const OID* const> oids);

// The operations of the polled half ("snmp") and of the trap half ("snmp-trap"), whose receivers
// time notifications and the version 3 time window on `clock` (the system clock when null). The
// polled half learns the agents' Get sizes on `clock` and logs what it learns through `logf`.
sources::PolledSpec<DeviceConfig, OID> PolledSpecFor(base::Clock* clock = nullptr,
                                                     diag::LogFn logf = {});
sources::PushedSpec<DeviceConfig> PushedSpecFor(base::Clock* clock = nullptr);

// The driver over `devices`: polled, and hybrid when any device has a trap port. A version 3
// user's pass phrases are read through `deps.secret` under the device's id.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<DeviceConfig>> devices,
    const sources::Deps& deps);

// The connection of the polled half: the device's client, and the most bindings its agent
// takes in one Get.
class ClientConn final : public sources::Conn {
 public:
  // `prefix` starts the log lines ("snmp Core switch").
  ClientConn(Config cfg, base::Clock& clock, diag::LogFn logf = {}, std::string prefix = {})
      : client_(std::move(cfg)),
        size_(clock, kMaxBindings),
        logf_(std::move(logf)),
        prefix_(std::move(prefix)) {}
  void Close() override { client_.Close(); }
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override { return true; }
  Client& GetClient() { return client_; }
  // GetValues at the size learnt from the agent; what it learns is logged once per size.
  base::Result<std::vector<base::Result<tags::AnyValue>>> GetMany(const base::Context& ctx,
                                                                  std::span<const OID* const> oids);
  // A connection test's read of `oid`: when the agent does not answer it, whether the agent
  // answers at all (a Get of sysUpTime.0 in the time the test has left), so the test tells a
  // variable the agent never answers from a silent agent.
  base::Result<tags::AnyValue> TestGet(const base::Context& ctx, const OID& oid);
  // The most bindings a Get asks for now that the agent refused more; 0 while it refused none.
  std::size_t BindingsLearnt() const { return size_.Learnt(); }

 private:
  Client client_;
  sources::LearntSize size_;
  const diag::LogFn logf_;
  const std::string prefix_;
};

}  // namespace tarveloquin::protocols::snmp
