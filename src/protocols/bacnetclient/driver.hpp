// The "bacnet-client" driver's operations on the generic poller: one client per device, a tag's
// property read as a number or a text (a round's properties with ReadPropertyMultiple), and writes
// in the property's own type at priority 8.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "project/device.hpp"
#include "protocols/bacnet/value.hpp"
#include "protocols/bacnetclient/address.hpp"
#include "protocols/bacnetclient/client.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::bacnetclient {

inline constexpr std::string_view kProtocol = "bacnet-client";
// The priority every write of a tag commands.
inline constexpr std::uint8_t kWritePriority = 8;

// The most a ReadPropertyMultiple request holds: a device on an MS/TP network behind a router
// takes no more, and every BACnet/IP device takes at least as much.
inline constexpr std::size_t kMaxRequestApdu = 480;

// A device's connection: its client, which opens its socket on the first exchange.
class Conn final : public sources::Conn {
 public:
  explicit Conn(Config config) : client_(std::move(config)) {}
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override { return true; }
  void Close() override { client_.Close(); }
  Client& Inner() { return client_; }
  // The most octets of a ReadPropertyMultiple the device's acknowledgements left room for.
  std::size_t& RpmOctets() { return rpmOctets_; }

 private:
  Client client_;
  std::size_t rpmOctets_ = kMaxRequestApdu;
};

// A device's own instance: 0 to one below the wildcard 4194303, which every device answers to.
base::Status CheckInstance(std::int64_t instance);
// The client settings of a device: its host, its port (47808 when 0), 5 s per send, three sends.
Config ConfigOf(const project::Device& d);
// "host:port".
std::string LinkOf(const project::Device& d);

// A property's value for the tag table: numbers (booleans, integers, reals) as a float, every
// other value as its printed text.
base::Result<sources::Reading> ReadValue(const base::Context& ctx, Client& client,
                                         const PropertyRef& ref);
// Each property as ReadValue gives it alone, read with ReadPropertyMultiple requests of at most
// `octets` (at most kMaxRequestApdu): a property's error in the acknowledgement is that tag's
// own; an Abort for want of room (segmentation-not-supported, buffer-overflow, apdu-too-long) asks
// again in halves, and `octets` becomes the most of a request answered then (less than the
// smallest aborted when none was: its tags are then read one by one); a Reject, or an Error of
// class services, is of kind sources::kManyRefused; no answer stands for every tag and sets
// `octets` back to kMaxRequestApdu.
base::Result<std::vector<base::Result<sources::Reading>>> ReadValues(
    const base::Context& ctx, Client& client, std::span<const PropertyRef* const> refs,
    std::size_t& octets);
// As above, from kMaxRequestApdu.
base::Result<std::vector<base::Result<sources::Reading>>> ReadValues(
    const base::Context& ctx, Client& client, std::span<const PropertyRef* const> refs);
// Reads the property to learn its type, converts the value to it and writes it at priority 8.
base::Status Write(const base::Context& ctx, Client& client, const PropertyRef& ref,
                   const base::Json& value);
// `v` (a boolean, a number or, for a character string, anything) as a value of `tag`.
base::Result<bacnet::Value> ValueAs(bacnet::AppTag tag, const base::Json& v);

// The connection test's request without a tag: a ReadProperty of the object identifier of the
// device object with the device's instance (its unitId). An Error-PDU counts as an answer.
base::Result<std::string> Probe(const base::Context& ctx, Client& client, const project::Device& d);

sources::PolledKind<Config, PropertyRef> PolledBacnet();

}  // namespace tarveloquin::protocols::bacnetclient
