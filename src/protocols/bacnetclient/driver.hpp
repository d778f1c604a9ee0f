// The "bacnet-client" driver's operations on the generic poller: one client per device, a tag's
// property read as a number or a text (a round's properties with ReadPropertyMultiple, reader.hpp),
// and writes in the property's own type at priority 8.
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
#include "protocols/bacnetclient/reader.hpp"
#include "sources/driver.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::bacnetclient {

inline constexpr std::string_view kProtocol = "bacnet-client";
// The priority every write of a tag commands.
inline constexpr std::uint8_t kWritePriority = 8;

// A device's connection: its client, which opens its socket on the first exchange, and the
// reader of its rounds' properties.
class Conn final : public sources::Conn, public Properties {
 public:
  Conn(Config config, base::Clock& clock, diag::LogFn logf, std::string prefix)
      : client_(std::move(config)), many_(clock, std::move(logf), std::move(prefix)) {}
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override { return true; }
  void Close() override { client_.Close(); }
  base::Status ReadMultiple(const base::Context& ctx, const std::vector<PropertyRef>& refs,
                            std::vector<PropertyResult>& out, Refusal& refusal) override {
    return client_.ReadPropertyMultiple(ctx, refs, out, &refusal);
  }
  Client& Inner() { return client_; }
  ManyReader& Many() { return many_; }

 private:
  Client client_;
  ManyReader many_;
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
// Reads the property to learn its type, converts the value to it and writes it at priority 8.
base::Status Write(const base::Context& ctx, Client& client, const PropertyRef& ref,
                   const base::Json& value);
// `v` (a boolean, a number or, for a character string, anything) as a value of `tag`.
base::Result<bacnet::Value> ValueAs(bacnet::AppTag tag, const base::Json& v);

// The connection test's request without a tag: a ReadProperty of the object identifier of the
// device object with the device's instance (its unitId). An Error-PDU counts as an answer.
base::Result<std::string> Probe(const base::Context& ctx, Client& client, const project::Device& d);

// The driver's operations, its connections' sizes timed by `clock` and logged to `logf`.
sources::PolledSpec<Config, PropertyRef> PolledSpecOn(base::Clock& clock, diag::LogFn logf = {});
// The registry entry: PolledSpecOn the run's clock and log.
sources::DriverKind<Config> BacnetKind();

}  // namespace tarveloquin::protocols::bacnetclient
